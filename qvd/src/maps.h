// The register map and the error constants in force: the embedded map, or
// the files the configuration names (both are register map files).
#pragma once

#include <string>

#include "qvd/protocol/register_map.h"

namespace qvd {

constexpr const char* kEmbeddedMapName = "(built in)";

const proto::RegisterMap& Registers();
// The map whose error codes and texts are in force (QVD_ERROR_CONSTANTS_FILE).
const proto::RegisterMap& ErrorConstantsMap();
// Loads path (or the embedded map for kEmbeddedMapName) as the register map
// or the error constants; the one in force stays on failure.
int LoadMapFile(const std::string& path, bool errors);
// The result code a device exception stands for.
int ExceptionToCode(int exception);

}  // namespace qvd
