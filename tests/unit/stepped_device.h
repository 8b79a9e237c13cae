// Devices for the tests of behaviour in time: a clock that moves only when
// the test moves it, and a device made on it from a bench file's text.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "bench.h"
#include "device_test_client.h"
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

}  // namespace qvd::device::testing
