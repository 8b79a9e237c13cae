// File helpers for the power-up settings (the rest is in Engine).
#pragma once

#include <string>

namespace qvd::device {

// On failure errno tells why (ENOENT: no such file).
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error);
// Temporary file, fsync, rename: a reader sees the old file or the new one.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error);

}  // namespace qvd::device
