// Feeds arbitrary bytes to the trace as one request and its reply. Input:
// a mode byte (bit 0 set: the reply is the device's own answer to the
// request, bit 1 picking the reply room, a USB packet or a whole ADU;
// clear: the rest of the input is the reply), the request's size (2 bytes),
// the request, then the reply. Whatever comes in, the decoder reads only
// the bytes it was given (ASan) and writes one line of printable text
// with the parts the format promises; the device's own replies it always
// places.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qvd/device/device.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/register_map.h"
#include "trace.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

bool StartsWith(const std::string& s, const std::string& head) {
  return s.compare(0, head.size(), head) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvd;
  static const std::unique_ptr<device::Device> dev = [] {
    device::DeviceOptions o;
    o.model = device::Model::kN6Net;
    std::string message;
    return device::Device::Create(o, &message);
  }();
  if (size < 3) return 0;
  const bool from_device = data[0] & 1;
  const size_t request_size = std::min<size_t>(proto::Get16(data + 1), size - 3);
  // Buffers of their exact sizes, so that a read past either is caught.
  const std::vector<uint8_t> request(data + 3, data + 3 + request_size);
  std::vector<uint8_t> reply(data + 3 + request_size, data + size);
  if (from_device) {
    reply.assign(data[0] & 2 ? proto::kUsbPacketSize : proto::kMaxAdu, 0);
    reply.resize(dev->Process(request.data(), request.size(), reply.data(), reply.size()));
  }
  const std::string line =
      device::TraceLine(proto::RegisterMap::Builtin(), 0, "usb", request.data(), request.size(),
                        reply.empty() ? nullptr : reply.data(), reply.size());

  for (char c : line) Require(c >= 0x20 && c < 0x7F);
  Require(StartsWith(line, "0.000000 usb "));
  const size_t arrow = line.rfind(" -> ");
  Require(arrow != std::string::npos);
  const std::string result = line.substr(arrow + 4);
  const bool placed = result == "ok" || result == "no reply" || StartsWith(result, "exception ");
  Require(placed || StartsWith(result, "unexpected reply of "));
  if (from_device) Require(placed);
  return 0;
}
