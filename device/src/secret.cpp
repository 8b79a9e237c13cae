/*
 * Turns a text into a random salt and a SHA-256 digest, both as lowercase hex, and checks a later
 * text by digesting it again under the stored salt. Both paths share one digest helper, which
 * takes the salt as raw bytes, so the stored hex is decoded first.
 */
#include "secret.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <random>
#include <vector>

namespace qvd::device {

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::vector<unsigned char> Unhex(const std::string& s) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Digest(const std::vector<unsigned char>& salt, const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 &&
                  EVP_DigestUpdate(ctx, text.data(), text.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  // Empty when OpenSSL fails; SecretMatches refuses an empty stored digest.
  return ok ? Hex(md, len) : std::string();
}

}  // namespace

Secret MakeSecret(const std::string& text) {
  std::vector<unsigned char> salt(16);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    std::random_device rd;
    for (auto& b : salt) b = static_cast<unsigned char>(rd());
  }
  return {Hex(salt.data(), salt.size()), Digest(salt, text)};
}

bool SecretMatches(const Secret& secret, const std::string& text) {
  // The order matters: IsHex must pass before Unhex, whose stoi throws on non-hex text, and the
  // empty check keeps one failed digest from matching another.
  return IsHex(secret.salt, 32) && !secret.sha256.empty() &&
         Digest(Unhex(secret.salt), text) == secret.sha256;
}

bool IsHex(const std::string& s, size_t digits) {
  if (s.size() != digits) return false;
  // Lowercase only, as Hex writes it: with digits 2, "0a" passes and "0A" does not.
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) ||
        std::isupper(static_cast<unsigned char>(c)))
      return false;
  return true;
}

}  // namespace qvd::device
