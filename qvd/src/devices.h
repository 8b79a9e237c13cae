// Finding devices: the emulated devices' discovery records, and the
// in-process demo device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "session.h"

namespace qvd {

// Devices whose FIRMWARE_VERSION is below this are not opened while
// QVD_OLD_FIRMWARE_CHECK is 1.
constexpr float kMinimumFirmware = 1.0000f;

struct OpenRequest {
  int device_type = 0;
  int connection_type = 0;
  std::string identifier;
};

int OpenDevice(const OpenRequest& request, std::shared_ptr<Session>* session);

// One reachable connection of one device.
struct Listing {
  HandleInfo info;
  std::vector<uint8_t> bytes;  // the requested registers
};

struct ListRequest {
  int device_type = 0;
  int connection_type = 0;
  std::vector<int> addresses;
  std::vector<int> registers;  // per address
  int max_found = 0;
};

// The interfaces that answer, probed side by side: each must connect and
// give the requested registers within its kind's open timeout (over USB,
// whose connect does not wait, its send/receive timeout) from the call on.
int ListDevices(const ListRequest& request, std::vector<Listing>* found);

bool ParseDeviceType(const char* text, int* type);
bool ParseConnectionType(const char* text, int* type);

}  // namespace qvd
