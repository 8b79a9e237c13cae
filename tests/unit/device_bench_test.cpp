#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../device/src/bench.h"
#include "device_test_client.h"

namespace qvd::device::testing {
namespace {

namespace fs = std::filesystem;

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
      {R"({"noise": 11})", "bench: noise must be between 0 and 10 volts"},
      {R"({"inputs": {"AIN2": {"noise": 10.5}}})",
       "bench: input AIN2: noise must be between 0 and 10 volts"},
      {R"({"noise": "low"})", "bench: noise: expected a number"},
      {R"({"seed": "x"})", "seed"},
      {R"({)", "parse"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(Bench::FromJson(c.json, &error), nullptr) << c.json;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.json << " -> " << error;
  }
}

// Without "wires" the default wiring stays; seed and noise change the rest.
TEST(DeviceBench, AFileWithoutWiresKeepsTheDefaultWiring) {
  auto d = WithBench(Model::kN6, R"({"seed": 5, "noise": 0, "inputs": {"AIN3": {"volts": 2.5}}})");
  Client cl(*d);
  ASSERT_EQ(cl.Set("DAC0", 1.5), -1);
  ASSERT_EQ(cl.Set("DAC1", 0.75), -1);
  EXPECT_EQ(cl.Get("AIN0"), 1.5);
  EXPECT_EQ(cl.Get("AIN1"), 0.75);
  EXPECT_EQ(cl.Get("AIN3"), 2.5);
  EXPECT_EQ(cl.Get("AIN5"), 0);  // no noise at all
  ASSERT_EQ(cl.Set("FIO0", 0), -1);
  EXPECT_EQ(cl.Get("FIO1"), 0);
}

TEST(DeviceBench, TheSeedPicksTheNoise) {
  auto noise = [](const char* json) {
    auto d = WithBench(Model::kN2, json);
    Client cl(*d);
    std::vector<double> v;
    for (int i = 0; i < 4; ++i) v.push_back(cl.Get("AIN5"));
    return v;
  };
  const auto a = noise(R"({"seed": 7})");
  EXPECT_EQ(noise(R"({"seed": 7})"), a);
  EXPECT_NE(noise(R"({"seed": 8})"), a);
  for (double v : a) {
    EXPECT_NE(v, 0);
    EXPECT_LE(std::fabs(v), Bench::kDefaultNoise);
  }
}

TEST(DeviceBench, FilesThatAreNoBenchSaySo) {
  const fs::path dir = fs::temp_directory_path() / ("qvd-bench-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string deep = (dir / "deep.json").string();
  {
    std::ofstream out(deep);
    out << std::string(100000, '[') << std::string(100000, ']');
  }
  struct Case {
    std::string path;
    std::string says;
  } cases[] = {
      {dir.string(), dir.string() + " is a directory, not a bench file"},
      {(dir / "none.json").string(),
       "cannot read bench file " + (dir / "none.json").string() + ": No such file or directory"},
      {deep, deep + ": nested deeper than 16 levels"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(Bench::FromFile(c.path, &error), nullptr) << c.path;
    EXPECT_EQ(error, c.says);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qvd::device::testing
