#include "trace.h"

namespace qvd::device {

// Placeholder until the trace's decoder lands.
std::string TraceLine(const proto::RegisterMap&, double, const char* transport, const uint8_t*,
                      size_t request_size, const uint8_t*, size_t reply_size) {
  return std::string(transport) + " request of " + std::to_string(request_size) + " bytes, reply of " +
         std::to_string(reply_size);
}

}  // namespace qvd::device
