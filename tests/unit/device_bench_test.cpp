#include <gtest/gtest.h>

#include <string>

#include "../../device/src/bench.h"
#include "device_test_client.h"

namespace qvd::device::testing {
namespace {

std::unique_ptr<Device> WithBench(Model m, const std::string& json) {
  std::string error;
  DeviceOptions o;
  o.model = m;
  o.bench = Bench::FromJson(json, &error);
  EXPECT_NE(o.bench, nullptr) << error;
  std::string message;
  return Device::Create(o, &message);
}

TEST(DeviceBench, FixedInputsReadExactly) {
  auto d = WithBench(Model::kN6, R"({
    "seed": 9,
    "wires": [["DAC1", "AIN4"], ["EIO0", "CIO1"]],
    "inputs": {"AIN0": {"volts": 1.25, "noise": 0}, "AIN2": {"volts": -0.5, "noise": 0},
               "FIO3": {"level": 0}}
  })");
  Client cl(*d);
  EXPECT_EQ(cl.Get("AIN0"), 1.25);
  EXPECT_EQ(cl.Get("AIN2"), -0.5);
  ASSERT_EQ(cl.Set("DAC1", 2.0), -1);
  EXPECT_EQ(cl.Get("AIN4"), 2.0);
  EXPECT_LT(std::fabs(cl.Get("AIN1")), 0.001);
  EXPECT_EQ(cl.Get("FIO3"), 0);
  ASSERT_EQ(cl.Set("EIO0", 0), -1);
  EXPECT_EQ(cl.Get("CIO1"), 0);
  ASSERT_EQ(cl.Set("FIO0", 0), -1);
  EXPECT_EQ(cl.Get("FIO1"), 1);  // the default wires are replaced
}

TEST(DeviceBench, LoadingIsStrict) {
  struct Case {
    const char* json;
    const char* says;
  } cases[] = {
      {R"({"sead": 1})", "unknown key \"sead\""},
      {R"({"inputs": {"AIN0": {"volt": 1}}})", "unknown key \"volt\""},
      {R"({"inputs": {"AIN99": {"volts": 1}}})", "AIN99"},
      {R"({"inputs": {"DAC0": {"volts": 1}}})", "output"},
      {R"({"inputs": {"AIN0": {"volts": 1}}})", "wired"},
      {R"({"inputs": {"FIO2": {"level": 2}}})", "level"},
      {R"({"wires": [["FIO0", "FIO1"], ["FIO1", "FIO2"]]})", "one wire"},
      {R"({"wires": [["DAC0", "FIO2"]]})", "joins"},
      {R"({"noise": -1})", "noise"},
      {R"({"seed": "x"})", "seed"},
      {R"({)", "parse"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(Bench::FromJson(c.json, &error), nullptr) << c.json;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.json << " -> " << error;
  }
}

}  // namespace
}  // namespace qvd::device::testing
