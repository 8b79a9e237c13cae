// Write-only settings (the WiFi password) are kept as salted SHA-256
// digests, never as the text itself, in memory or in the state file.
#pragma once

#include <string>

namespace qvd::device {

struct Secret {
  std::string salt;    // 16 random bytes, hex
  std::string sha256;  // of salt bytes then the text, hex
};

Secret MakeSecret(const std::string& text);
bool SecretMatches(const Secret& secret, const std::string& text);
bool IsHex(const std::string& s, size_t digits);

}  // namespace qvd::device
