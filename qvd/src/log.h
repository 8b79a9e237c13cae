// The debug log: off unless QVD_DEBUG_LOG_MODE asks for it. It records
// operations and result codes, never register values or packet bytes, so
// that no secret written to a device lands in a file.
#pragma once

namespace qvd {

void Log(int level, const char* text);

}  // namespace qvd
