// Files that both sides keep: power-up settings and discovery records.
#pragma once

#include <string>

namespace qvd::proto {

// On failure errno tells why (ENOENT: no such file).
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error);
// A temporary beside path (created with O_EXCL|O_NOFOLLOW, so a planted
// link is never written through), then rename: a reader sees the old file
// or the new one. kDurable adds fsync of the file and of the directory, so
// that the new one survives a crash; runtime files (discovery records) do
// not need that, and removing an fsynced file costs more.
enum class Durability { kDurable, kRuntime };
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error,
                         Durability durability = Durability::kDurable);
// Removes the temporaries that WriteFileAtomically calls of processes that
// are gone (a kill -9 between create and rename leaves one behind).
void RemoveStaleTemporaries(const std::string& dir);

}  // namespace qvd::proto
