// 1-Wire ROM codes and the Dallas/Maxim CRC-8 (x^8 + x^5 + x^4 + 1, bits
// taken low first) that ROMs and scratchpads end with: the bench checks
// its sensors' ROMs with them, the sensors send the CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvd::device {

uint8_t OneWireCrc8(const uint8_t* data, size_t n);

// A DS1822's ROM from hex text ("0x" and 16 digits, the CRC byte first as
// the number reads, the family code 0x22 last); false with the reason.
bool ParseDs1822Rom(const std::string& text, uint64_t* rom, std::string* problem);

}  // namespace qvd::device
