/*
 * Packs register reads and writes into one feedback packet, sends it, and decodes the reply. The
 * steps meet in the caller's command buffer: BuildCommand fills it, ExchangeCommand overwrites it
 * with the reply, and ReadReply takes the values out, guided by the same frame description.
 * Request and reply both count against the packet limit, since a short read request can bring a
 * long reply. Each step returns 0 or a result code.
 */
#include "feedback.h"

#include <cstring>

#include "QuvaneM.h"
#include "frames.h"
#include "qvd/protocol/values.h"

namespace qvd {

using namespace proto;

// Only direction and register count are known here, so address 0 and null data fill the rest.
// registers must not exceed 255, as the cast keeps just the low byte.
bool PacketFill::Take(bool write, int registers) {
  const FeedbackFrame f{write, 0, static_cast<uint8_t>(registers), nullptr};
  const size_t request = request_ + FeedbackRequestBytes(f), reply = reply_ + FeedbackReplyBytes(f);
  if (frames_ == kMaxFramesPerPacket || request > max_ || reply > max_) return false;
  request_ = request;
  reply_ = reply;
  ++frames_;
  return true;
}

namespace {

// Registers of frame i, or the result code that refuses it.
int CheckedRegisters(const CommandFrames& frames, int i, int* registers) {
  if (frames.num_values[i] < 1) return QVDE_INVALID_COUNT;
  *registers = FrameRegisters(frames.types[i], frames.num_values[i]);
  // With the count known to be positive, zero registers means a type that has none, such as a
  // string.
  return *registers > 0 ? 0 : QVDE_INVALID_DATA_TYPE;
}

}  // namespace

// Checking stops at the first frame that does not fit, so a bad frame further back is not reported
// by this call.
int BuildCommand(const CommandFrames& frames, const double* values, size_t max_bytes, int* taken,
                 uint8_t* command) {
  const size_t max = max_bytes < kMaxAdu ? max_bytes : kMaxAdu;
  PacketFill fill(max);
  PacketFrames packet;
  uint8_t data[kMaxAdu];  // the write frames' bytes
  size_t used = 0, value = 0;
  for (int i = 0; i < frames.count; ++i) {
    int regs = 0;
    if (int rc = CheckedRegisters(frames, i, &regs)) return rc;
    if (regs > 255 || frames.addresses[i] < 0 || frames.addresses[i] > 0xFFFF)
      return QVDE_INVALID_ADDRESS;
    const bool write = frames.writes[i] != 0;
    if (!fill.Take(write, regs)) break;  // the frames from here on do not fit
    FeedbackFrame f{write, static_cast<uint16_t>(frames.addresses[i]), static_cast<uint8_t>(regs),
                    nullptr};
    if (write) {
      // What fits the packet fits data.
      const size_t step = ValueBytes(frames.types[i]);
      // Clears the pad of an odd byte count: three kByte values take 2 registers, so the fourth
      // byte stays 0.
      std::memset(data + used, 0, 2u * regs);
      for (int k = 0; k < frames.num_values[i]; ++k)
        if (!EncodeValue(frames.types[i], values[value + k], data + used + k * step))
          return QVDE_INVALID_VALUE;
      f.data = data + used;
      used += 2u * regs;
    }
    packet.Set(fill.frames() - 1, f);
    // Read frames advance this too, since their places in values are kept for ReadReply.
    value += frames.num_values[i];
  }
  if (fill.frames() == 0 || !BuildFeedbackRequest(command, max, 0, 1, packet.data(), fill.frames()))
    return QVDE_BUFFER_TOO_SMALL;
  *taken = static_cast<int>(fill.frames());
  return 0;
}

int ExchangeCommand(Session& s, uint8_t unit, uint8_t* command, int* error_address) {
  Mbap h;
  ParseMbap(command, kMbapSize, &h);
  const size_t size = AduSize(h);
  if (h.length < 2 || size > s.max_packet() || command[kFunctionOffset] != kFnFeedback)
    return QVDE_INVALID_COUNT;
  PacketFrames packet;
  const int n = ParseFeedbackFrames(command + kHeaderSize, size - kHeaderSize, packet.data(),
                                    kMaxFramesPerPacket);
  if (n < 0) return QVDE_INVALID_COUNT;
  size_t expected = 0;
  for (int i = 0; i < n; ++i) expected += FeedbackReplyBytes(packet.data()[i]);
  if (kHeaderSize + expected > s.max_packet()) return QVDE_BUFFER_TOO_SMALL;
  // The frames point into the command, which the reply replaces.
  int addresses[kMaxFramesPerPacket];
  for (int i = 0; i < n; ++i) addresses[i] = packet.data()[i].address;
  command[kUnitOffset] = unit;
  uint8_t reply[kMaxAdu];
  size_t got = 0;
  int frame = -1;
  if (int rc = s.Exchange(command, size, kFnFeedback, expected, reply, &got, &frame)) {
    // frame stays -1 unless the exchange names one; *error_address is then left untouched.
    if (error_address && frame >= 0 && frame < n) *error_address = addresses[frame];
    return rc;
  }
  // The caller's buffer must have room for the reply as well as for the command.
  std::memcpy(command, reply, got);
  return 0;
}

// frames must describe just what the packet held: after BuildCommand took only some, count has to
// be that number. Nothing is stored in values until the header checks pass.
int ReadReply(const uint8_t* reply, const CommandFrames& frames, double* values) {
  size_t needed = 0;
  for (int i = 0; i < frames.count; ++i) {
    int regs = 0;
    if (CheckedRegisters(frames, i, &regs)) return QVDE_INVALID_DATA_TYPE;
    if (!frames.writes[i]) needed += 2u * regs;
  }
  Mbap h;
  ParseMbap(reply, kMbapSize, &h);
  if (reply[kFunctionOffset] != kFnFeedback) return QVDE_FUNCTION_MISMATCH;
  // The length field also counts the unit id and function code: one read of 2 registers needs 4
  // data bytes and a length of 6.
  if (h.length != needed + 2) return QVDE_LENGTH_MISMATCH;
  const uint8_t* p = reply + kHeaderSize;
  size_t value = 0;
  for (int i = 0; i < frames.count; ++i) {
    if (!frames.writes[i]) {
      const size_t step = ValueBytes(frames.types[i]);
      for (int k = 0; k < frames.num_values[i]; ++k)
        values[value + k] = DecodeValue(frames.types[i], p + k * step);
      p += 2u * FrameRegisters(frames.types[i], frames.num_values[i]);
    }
    value += frames.num_values[i];
  }
  return 0;
}

}  // namespace qvd
