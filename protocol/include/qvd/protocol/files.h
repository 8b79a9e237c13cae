// Files that both sides keep or read: power-up settings, discovery records,
// bench and map files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qvd::proto {

// Whose file a read accepts: anyone's, or only a plain file of this user's
// reached without a link (what another user put there must not steer us).
enum class FileOwner { kAnyone, kOwn };

// Reads a regular file of at most max_bytes whole. Anything else (a FIFO, a
// device, a directory) is refused without waiting on it, and a larger file
// without reading it, so that no input can hang the reader or exhaust its
// memory. On failure error says why, without the path, and errno is set
// (ENOENT: no such file; EFBIG: too large; EINVAL: not a regular file).
bool ReadWholeFile(const std::string& path, size_t max_bytes, std::string* text, std::string* error,
                   FileOwner owner = FileOwner::kAnyone);
// "16 MiB", "64 KiB" or "100 bytes", as limits are written in messages.
std::string SizeText(size_t bytes);
// What a file of this st_mode is, for messages: "a directory", "a FIFO", ...
const char* FileKind(mode_t mode);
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
