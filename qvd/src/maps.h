// The register map and error table in force: the embedded one, or a file
// the configuration names.
#pragma once

#include <string>

#include "qvd/protocol/register_map.h"

namespace qvd {

constexpr const char* kEmbeddedMapName = "(built in)";

const proto::RegisterMap& Registers();
const proto::RegisterMap& ErrorTable();
// Loads path (or the embedded map for kEmbeddedMapName) as the register map
// or the error table; the one in force stays on failure.
int LoadMapFile(const std::string& path, bool errors);
// The result code a device exception stands for.
int ExceptionToCode(int exception);

}  // namespace qvd
