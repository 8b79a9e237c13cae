// Devices whose WiFi is up from the start: a factory N6-Net has joined no
// network, and an interface with no address serves nothing.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "qvd/device/bench.h"
#include "qvd/device/host.h"

namespace qvd::device::testing {

// The N6-Nets of o join an open network of their bench at power-up, so
// that both interfaces hold addresses (leases) and serve from the start.
// Their state files go in state_dir.
inline bool JoinWifi(HostOptions* o, const std::filesystem::path& state_dir) {
  std::string error;
  o->device.bench = Bench::FromJson(
      R"({"wifi": {"networks": [{"ssid": "Open", "password": "", "rssi": -50}]}})", &error);
  std::filesystem::create_directories(state_dir);
  o->state_dir = state_dir.string();
  const uint32_t first = o->device.serial ? o->device.serial : DefaultSerial(o->device.model);
  for (int i = 0; i < o->count; ++i)
    std::ofstream(state_dir / (std::to_string(first + i) + ".json"))
        << R"({"format": 1, "settings": {"WIFI_SSID_DEFAULT": "Open"}})";
  return o->device.bench != nullptr;
}

}  // namespace qvd::device::testing
