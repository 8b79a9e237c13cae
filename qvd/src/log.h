// The debug log: off unless QVD_DEBUG_LOG_MODE asks for it. It records
// operations and result codes, never register values or packet bytes, so
// that no secret written to a device lands in a file. Entries are written
// by a thread of the log's own, so that a call never waits for the disk.
#pragma once

namespace qvd {

// Levels: an entry below QVD_DEBUG_LOG_LEVEL is not kept.
constexpr int kLogLevelMin = 1;
constexpr int kLogDebug = 2;   // each library call and its result
constexpr int kLogError = 10;  // failures; shown at the default level
constexpr int kLogLevelMax = 10;

void Log(int level, const char* text);
// A library call ended with an error: continuous mode logs it as any entry;
// mode 3 writes the entries held in memory, then this one.
void LogFailure(const char* call, int code);
// Writes what is pending now (config changes and the writer's interval).
void FlushLog();

}  // namespace qvd
