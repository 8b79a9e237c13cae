/*
 * Converts register values between doubles and big-endian bytes. Encoding rounds and range-checks
 * the integer types, while decoding only widens, since a double holds each of these types exactly.
 * Neither direction takes a length, so the buffer must already have room for the whole value.
 */
#include "qvd/protocol/values.h"

#include <cmath>
#include <cstring>

#include "qvd/protocol/register_map.h"

namespace qvd::proto {

size_t ValueBytes(int type) {
  // A byte is half a register, so it cannot be counted in whole ones.
  if (type == kByte) return 1;
  return static_cast<size_t>(RegistersPerValue(type)) * 2;
}

float Float32FromBytes(const uint8_t* in) {
  const uint32_t bits = static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
                        static_cast<uint32_t>(in[2]) << 8 | in[3];
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

static void Put32(uint8_t* out, uint32_t bits) {
  out[0] = static_cast<uint8_t>(bits >> 24);
  out[1] = static_cast<uint8_t>(bits >> 16);
  out[2] = static_cast<uint8_t>(bits >> 8);
  out[3] = static_cast<uint8_t>(bits);
}

void Float32ToBytes(float v, uint8_t* out) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  Put32(out, bits);
}

bool EncodeValue(int type, double value, uint8_t* out) {
  if (type == kFloat32) {
    Float32ToBytes(static_cast<float>(value), out);
    return true;
  }
  // NaN compares false with both bounds and would pass the range tests below, and its cast to an
  // integer is undefined.
  if (std::isnan(value)) return false;
  // Rounding comes before the range test: in the default mode 65535.4 becomes 65535 and fits a
  // kUInt16, while 65535.5 becomes 65536 and is refused.
  const double r = std::nearbyint(value);
  switch (type) {
    case kUInt16:
      if (r < 0 || r > 65535) return false;
      out[0] = static_cast<uint8_t>(static_cast<uint32_t>(r) >> 8);
      out[1] = static_cast<uint8_t>(static_cast<uint32_t>(r));
      return true;
    case kUInt32:
      if (r < 0 || r > 4294967295.0) return false;
      Put32(out, static_cast<uint32_t>(r));
      return true;
    case kInt32:
      if (r < -2147483648.0 || r > 2147483647.0) return false;
      // Goes through int32_t because casting a negative double straight to unsigned is undefined;
      // -1 is stored as four 0xFF bytes.
      Put32(out, static_cast<uint32_t>(static_cast<int32_t>(r)));
      return true;
    case kByte:
      if (r < 0 || r > 255) return false;
      out[0] = static_cast<uint8_t>(r);
      return true;
    default: return false;
  }
}

static uint32_t Get32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
         static_cast<uint32_t>(in[2]) << 8 | in[3];
}

double DecodeValue(int type, const uint8_t* in) {
  switch (type) {
    case kUInt16: return static_cast<uint16_t>(in[0] << 8 | in[1]);
    case kUInt32: return Get32(in);
    case kInt32: return static_cast<int32_t>(Get32(in));
    case kFloat32: return Float32FromBytes(in);
    case kByte: return in[0];
    default: return 0;
  }
}

}  // namespace qvd::proto
