// The Dallas/Maxim CRC-8 (x^8 + x^5 + x^4 + 1, bits taken low first) that
// 1-Wire ROM codes and scratchpads end with; the bench checks ROMs with it,
// the sensors send it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvd::device {

inline uint8_t OneWireCrc8(const uint8_t* data, size_t n) {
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

}  // namespace qvd::device
