// The register-access trace: one line per request, so that a user sees
// exactly what a program did to the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvd::proto {
class RegisterMap;
}

namespace qvd::device {

// The line (without its line end) for one request ADU and the reply ADU
// sent for it (reply_size 0: none was sent), seconds after the trace began,
// on transport "usb", "ethernet" or "wifi".
std::string TraceLine(const proto::RegisterMap& map, double seconds, const char* transport,
                      const uint8_t* request, size_t request_size, const uint8_t* reply,
                      size_t reply_size);

}  // namespace qvd::device
