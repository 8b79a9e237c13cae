// Files that both sides keep: power-up settings and discovery records.
#pragma once

#include <string>

namespace qvd::proto {

// On failure errno tells why (ENOENT: no such file).
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error);
// A temporary beside path (created with O_EXCL|O_NOFOLLOW, so a planted
// link is never written through), fsync, rename, fsync of the directory: a
// reader sees the old file or the new one, and the new one survives a crash.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error);
// Removes the temporaries that WriteFileAtomically calls of processes that
// are gone (a kill -9 between create and rename leaves one behind).
void RemoveStaleTemporaries(const std::string& dir);

}  // namespace qvd::proto
