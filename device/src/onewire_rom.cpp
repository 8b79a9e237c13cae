/*
 * Turns ROM text into a number and accepts it only if its form, family byte and CRC pass, in that
 * order; the first failure sets the message.
 */
#include "onewire_rom.h"

namespace qvd::device {

namespace {

std::string Hex(uint8_t b) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

}  // namespace

uint8_t OneWireCrc8(const uint8_t* data, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = data[i];
    for (int bit = 0; bit < 8; ++bit, b >>= 1) {
      const bool mix = (crc ^ b) & 1u;
      crc >>= 1;
      if (mix) crc ^= 0x8C;  // the polynomial, reflected
    }
  }
  return crc;
}

bool ParseDs1822Rom(const std::string& text, uint64_t* rom, std::string* problem) {
  // The exact length and the digit check keep stoull from throwing: 16 hex digits just fill 64
  // bits.
  if (text.size() != 18 || text.compare(0, 2, "0x") != 0 ||
      text.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) {
    *problem = "rom must be 16 hex digits after 0x";
    return false;
  }
  *rom = std::stoull(text.substr(2), nullptr, 16);
  uint8_t bytes[8];
  // Low byte first: the text's last two digits land in bytes[0], its first two in bytes[7].
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(*rom >> (8 * i));
  if (bytes[0] != 0x22) {
    *problem = "ROM " + text + " has family code " + Hex(bytes[0]) + ", not the DS1822's 0x22";
    return false;
  }
  const uint8_t crc = OneWireCrc8(bytes, 7);
  if (bytes[7] != crc) {
    *problem = "ROM " + text + " has a wrong CRC: " + Hex(bytes[7]) +
               " where its other seven bytes give " + Hex(crc);
    return false;
  }
  return true;
}

}  // namespace qvd::device
