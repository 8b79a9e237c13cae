// IPv4 addresses as numbers (first octet most significant) and dotted text.
#pragma once

#include <cstdint>
#include <string>

namespace qvd::proto {

// Exactly four decimal octets 0..255 separated by dots, nothing else.
bool ParseIPv4(const char* text, uint32_t* number);
std::string FormatIPv4(uint32_t number);

}  // namespace qvd::proto
