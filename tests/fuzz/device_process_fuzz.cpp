// Feeds arbitrary bytes to the device as one request ADU. Whatever comes
// in, the reply fits the buffer given and is framed as the head says.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "qvd/device/device.h"
#include "qvd/protocol/modbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvd;
  static const std::unique_ptr<device::Device> dev = [] {
    device::DeviceOptions o;
    o.model = device::Model::kN6Net;
    std::string message;
    return device::Device::Create(o, &message);
  }();
  if (size < 1) return 0;
  // The first byte picks the reply room: a USB packet or a whole ADU.
  const size_t cap = data[0] & 1 ? 64 : proto::kMaxAdu;
  uint8_t reply[proto::kMaxAdu];
  const size_t n = dev->Process(data + 1, size - 1, reply, cap);
  if (n > cap) std::abort();
  if (n > 0) {
    proto::Mbap h;
    if (!proto::ParseMbap(reply, n, &h) || proto::AduSize(h) != n || n < proto::kHeaderSize)
      std::abort();
  }
  return 0;
}
