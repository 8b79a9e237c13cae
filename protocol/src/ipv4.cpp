#include "qvd/protocol/ipv4.h"

#include <cctype>

namespace qvd::proto {

bool ParseIPv4(const char* text, uint32_t* number) {
  uint32_t value = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != '.') return false;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    unsigned octet = 0;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      octet = octet * 10 + static_cast<unsigned>(*p++ - '0');
      // Checked at each digit, so octet cannot overflow; "256" and "0001" both fail, while "010"
      // reads as decimal 10.
      if (++digits > 3 || octet > 255) return false;
    }
    value = value << 8 | octet;
  }
  if (*p != '\0') return false;
  *number = value;
  return true;
}

std::string FormatIPv4(uint32_t n) {
  return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 255) + "." +
         std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

}  // namespace qvd::proto
