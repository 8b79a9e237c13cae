// What `qvd-device control status` and the front panel show of a served
// device: one snapshot (Host::Status), as JSON, and its text form.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "qvd/device/device.h"
#include "qvd/protocol/register_map.h"

namespace qvd::device {

// The register's value as the device reads it now (Device::Peek), never
// a side door: false when the model lacks it or refuses the read.
bool PeekValue(Device& d, const proto::Register& r, double* value);
bool PeekValue(Device& d, const std::string& name, double* value);

// The lines `control status` prints for one device: the faults first, as
// they have always been, then the rest indented.
std::string StatusText(const nlohmann::ordered_json& status);

}  // namespace qvd::device
