// The one entry of the demo device module: the device engine behind a C
// boundary, so that no C++ exception or type crosses into the library.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "qvd/device/device.h"
#include "qvd/protocol/demo_module.h"
#include "qvd/protocol/stream_frame.h"

namespace {

using qvd::device::Device;

size_t Process(void* device, const uint8_t* request, size_t size, uint8_t* reply, size_t cap) {
  try {
    return static_cast<Device*>(device)->Process(request, size, reply, cap);
  } catch (...) {
    return 0;  // as a device does with what it cannot answer: drop the connection
  }
}

size_t StreamTake(void* device, uint8_t* out, size_t cap, uint64_t* next_ns) {
  auto* d = static_cast<Device*>(device);
  try {
    const size_t n = d->TakeStream(out, cap);
    const auto due = d->NextStreamDue();
    if (n + qvd::proto::kMaxStreamFrame > cap && n > 0) {
      *next_ns = 0;  // out was full: more may wait already
    } else if (due == qvd::device::DeviceClock::time_point::max()) {
      *next_ns = UINT64_MAX;
    } else {
      const auto wait = due - d->options().clock->Now();
      *next_ns = wait.count() > 0
                     ? static_cast<uint64_t>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count())
                     : 0;
    }
    return n;
  } catch (...) {
    *next_ns = UINT64_MAX;
    return 0;
  }
}

void Destroy(void* device) { delete static_cast<Device*>(device); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int qvd_demo_device_create(
    uint32_t serial, struct qvd_demo_device* out) {
  if (!out) return -1;
  try {
    qvd::device::DeviceOptions o;
    o.model = qvd::device::Model::kN6;
    o.serial = serial;
    // For benchmarks only, as qvd-device's --unlimited-stream-rate.
    const char* unlimited = std::getenv("QVD_DEMO_UNLIMITED_STREAM_RATE");
    o.unlimited_stream_rate = unlimited && std::string(unlimited) == "1";
    std::string message;
    std::unique_ptr<Device> d = Device::Create(o, &message);
    if (!d) return -1;
    out->serial = d->options().serial;  // the engine fills in the default
    out->process = Process;
    out->destroy = Destroy;
    out->stream_take = StreamTake;
    out->device = d.release();
    return 0;
  } catch (...) {
    return -1;
  }
}
