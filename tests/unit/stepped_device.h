// Devices for the tests of behaviour in time: a clock that moves only when
// the test moves it, and a device made on it from a bench file's text.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "device_test_client.h"
#include "qvd/device/bench.h"
#include "qvd/device/device.h"

namespace qvd::device::testing {

struct ManualClock : DeviceClock {
  time_point t = time_point(std::chrono::hours(1));
  time_point Now() const override { return t; }
};

// The device of options o on clock; bench: a bench file's text, "" for the
// default bench. A bench or a device that cannot be made fails the test.
inline std::unique_ptr<Device> MakeDevice(DeviceOptions o, std::shared_ptr<const DeviceClock> clock,
                                          const std::string& bench = "") {
  o.clock = std::move(clock);
  if (!bench.empty()) {
    std::string error;
    o.bench = Bench::FromJson(bench, &error);
    EXPECT_NE(o.bench, nullptr) << error;
  }
  std::string message;
  std::unique_ptr<Device> d = Device::Create(o, &message);
  EXPECT_NE(d, nullptr) << message;
  return d;
}

inline DeviceOptions ModelOptions(Model m) {
  DeviceOptions o;
  o.model = m;
  return o;
}

// A device of its own clock and a client of it: the base of the rigs that
// the tests of behaviour in time build on.
class SteppedRig {
 public:
  explicit SteppedRig(const DeviceOptions& o, const std::string& bench = "")
      : clock_(std::make_shared<ManualClock>()),
        d_(MakeDevice(o, clock_, bench)),
        cl_(std::make_unique<Client>(*d_)) {}
  explicit SteppedRig(Model m, const std::string& bench = "")
      : SteppedRig(ModelOptions(m), bench) {}

  Device& device() { return *d_; }
  Client& cl() { return *cl_; }
  void Step(double seconds) { clock_->t += std::chrono::nanoseconds(std::llround(seconds * 1e9)); }

 protected:
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<Device> d_;
  std::unique_ptr<Client> cl_;
};

}  // namespace qvd::device::testing
