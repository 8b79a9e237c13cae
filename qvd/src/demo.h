// The in-process demo device (QVD_dtDEMO). Its engine is a module of its own
// (libqvd_demo_device.so) that the library loads on first use, so that the
// library neither carries the engine nor links what the engine needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvd/protocol/demo_module.h"
#include "session.h"

namespace qvd {

// Where the module is looked for, in order: beside the library, in ../lib
// beside the executable (when the library is linked into it), then by plain
// name through the loader's search path.
std::vector<std::string> DemoModuleCandidates();

// The create entry of the first candidate that loads; null, with a log line,
// when none does.
qvd_demo_device_create_fn LoadDemoEntry(const std::vector<std::string>& candidates);

// Opens a session on the demo device of this serial number (0: the default),
// created through create on first use and kept for the rest of the process,
// so that handles to one serial number see one device.
// QVDE_DEVICE_NOT_FOUND when create is null or fails.
int OpenDemo(qvd_demo_device_create_fn create, uint32_t serial, std::shared_ptr<Session>* out);

// The module's entry, loaded once from DemoModuleCandidates().
qvd_demo_device_create_fn DemoEntry();

}  // namespace qvd
