// The high-speed counter on a clock the tests step: it counts the rising
// edges of its net from the waveforms' timing and the bench's events, not
// per read; features a line lacks are refused. And AIN14, the device's own
// temperature.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "QuvaneM.h"
#include "device_test_client.h"
#include "lines.h"
#include "qvd/device/bench.h"
#include "stepped_device.h"

namespace qvd::device::testing {
namespace {

class Rig : public SteppedRig {
 public:
  explicit Rig(Model m = Model::kN6, const std::string& bench = "") : SteppedRig(m, bench) {}

  void Set(const std::vector<std::pair<std::string, double>>& frame) {
    for (const auto& [name, value] : frame) ASSERT_EQ(cl_->Set(name.c_str(), value), -1) << name;
  }
  // The result code of a refused write, 0 when it is taken.
  int Refusal(const std::string& name, double value) {
    const int ex = cl_->Set(name.c_str(), value);
    return ex < 0 ? 0 : static_cast<int>(cl_->Get("LAST_ERR_DETAIL"));
  }
  double Count() { return cl_->Get("DIO18_EF_READ_A"); }
};

// pwm_counter_demo's frame: clock 0 at 80 MHz / divisor / roll, PWM on
// `line` at a quarter of the roll, the counter on DIO18.
void StartPwmAndCounter(Rig& rig, int line, int divisor = 1, int roll = 8000) {
  const std::string p = "DIO" + std::to_string(line) + "_EF_";
  rig.Set({{"DIO_EF_CLOCK0_DIVISOR", divisor},
           {"DIO_EF_CLOCK0_ROLL_VALUE", roll},
           {"DIO_EF_CLOCK0_ENABLE", 1},
           {p + "INDEX", 0},
           {p + "CONFIG_A", roll / 4},
           {p + "ENABLE", 1},
           {"DIO18_EF_INDEX", 7},
           {"DIO18_EF_ENABLE", 1}});
}

TEST(DeviceCounter, CountsTheEdgesDrivenFromOutside) {
  Rig rig;
  rig.Set({{"DIO18_EF_INDEX", 7}, {"DIO18_EF_ENABLE", 1}});
  // From the pulled-up level: rising at the second, fourth and last drive.
  for (int level : {0, 1, 0, 1, 1, 0, 1}) {
    rig.Step(0.001);
    std::string error;
    ASSERT_TRUE(rig.device().DriveLine("DIO18", level, &error)) << error;
  }
  EXPECT_EQ(rig.Count(), 3);
}

TEST(DeviceCounter, CountsTheRisingEdgesOfATenKilohertzPwmOnItsNet) {
  // The default bench wires DIO0 (on the N2 DIO6) to DIO18.
  for (const auto& [model, line] : {std::pair{Model::kN6, 0}, std::pair{Model::kN2, 6}}) {
    SCOPED_TRACE(line);
    Rig rig(model);
    rig.Step(0.3);
    StartPwmAndCounter(rig, line);
    EXPECT_EQ(rig.Count(), 0);
    // The PWM starts high, as the pulled-up net was: its first rising
    // edge is one period on.
    rig.Step(99e-6);
    EXPECT_EQ(rig.Count(), 0);
    rig.Step(1e-6);
    EXPECT_EQ(rig.Count(), 1);
    rig.Step(1 - 100e-6);
    EXPECT_EQ(rig.Count(), 10000);
    EXPECT_EQ(rig.Count(), 10000);  // a read counts nothing itself
    rig.Set({{"DIO_EF_CLOCK0_ENABLE", 0}, {"DIO" + std::to_string(line) + "_EF_ENABLE", 0}});
    rig.Step(5);
    EXPECT_EQ(rig.Count(), 10000);
    EXPECT_EQ(rig.cl().Get("DIO18_EF_ENABLE"), 1);
  }
}

TEST(DeviceCounter, AnOutputHoldingTheNetLowStopsTheEdges) {
  Rig rig;
  StartPwmAndCounter(rig, 0);
  rig.Step(0.5);
  rig.Set({{"DIO1", 0}});  // FIO1 is on the net: low wins
  rig.Step(0.1);
  EXPECT_EQ(rig.Count(), 5000);
  // Let go at a rising edge of the PWM: the net rises with it.
  rig.Set({{"DIO1", 1}});
  EXPECT_EQ(rig.Count(), 5001);
  rig.Step(0.4);
  EXPECT_EQ(rig.Count(), 9001);
}

TEST(DeviceCounter, CountsAFastPwmOverALongTimeExactly) {
  Rig rig;
  StartPwmAndCounter(rig, 0, 1, 4);  // 20 MHz
  rig.Step(50);
  rig.Set({{"DIO5", 1}});  // a change of the outputs elsewhere moves the counter too
  rig.Step(50);
  EXPECT_EQ(rig.Count(), 2e9);
}

TEST(DeviceCounter, CountsTheBenchsEdgesFromItsEnable) {
  Rig rig(Model::kN6, R"({"wires": [], "events": [
      {"at_ms": 100, "line": "DIO18", "level": 0}, {"at_ms": 200, "line": "DIO18", "level": 1},
      {"at_ms": 300, "line": "DIO18", "level": 0}, {"at_ms": 400, "line": "DIO18", "level": 1},
      {"at_ms": 500, "line": "DIO18", "level": 0}, {"at_ms": 600, "line": "DIO18", "level": 1}]})");
  rig.Step(0.25);  // after the first rising edge
  rig.Set({{"DIO18_EF_INDEX", 7}, {"DIO18_EF_ENABLE", 1}});
  rig.Step(0.149);
  EXPECT_EQ(rig.Count(), 0);
  rig.Step(0.001);  // 400 ms
  EXPECT_EQ(rig.Count(), 1);
  rig.Step(1);
  EXPECT_EQ(rig.Count(), 2);
  // Enabled again from off, it starts from zero.
  rig.Set({{"DIO18_EF_ENABLE", 0}, {"DIO18_EF_ENABLE", 1}});
  EXPECT_EQ(rig.Count(), 0);
}

// A counting watch, which skips over a waveform's stretches, counts what
// walking the net edge by edge finds.
TEST(DeviceCounter, CountsWhatWalkingTheEdgesFinds) {
  std::string error;
  const auto bench = Bench::FromJson(
      R"({"wires": [["DIO0", "DIO18"]], "events": [{"at_ms": 0.4, "line": "DIO18", "level": 0},
                                                  {"at_ms": 0.5, "line": "DIO18", "level": 1}]})",
      &error);
  ASSERT_NE(bench, nullptr) << error;
  struct Case {
    const char* what;
    Waveform wave;
  } cases[] = {
      {"PWM", {0, 0, 30, 100, 0}},
      {"pulses after a delay", {0, 25, 10, 100, 7}},
      {"high for good after a delay", {0, 40, 100, 100, 0}},
      {"no pulses", {0, 10, 0, 100, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines lines(*bench, Model::kN6);
    Waveform w = c.wave;
    w.start = 1000;
    lines.SetWaveform(0, &w, 1000);
    Lines::Watch counting, walking;
    counting.counting = true;
    lines.Attach(&counting, 18, 1000);
    lines.Attach(&walking, 18, 1000);
    uint64_t walked = 0;
    for (Tick t : {1000, 1024, 1025, 1130, 20000, 31999, 32000, 40000, 40001, 90000}) {
      Tick at;
      while (lines.NextEdge(&walking, t, true, &at)) ++walked;
      EXPECT_EQ(lines.Rising(&counting, t), walked) << t;
    }
  }
}

TEST(DeviceExtendedFeatures, AFeatureTheLineLacksIsRefused) {
  struct Case {
    Model model;
    int line;
    int index;
    int code;  // 0: taken
  } cases[] = {
      {Model::kN6, 0, 0, 0},
      {Model::kN6, 7, 2, 0},
      {Model::kN6, 8, 0, QVDE_EF_OUTPUT_NOT_ON_LINE},
      {Model::kN6, 18, 2, QVDE_EF_OUTPUT_NOT_ON_LINE},
      {Model::kN2, 0, 0, QVDE_EF_OUTPUT_NOT_ON_LINE},  // analog only on the N2
      {Model::kN2, 6, 0, 0},
      {Model::kN6, 18, 7, 0},
      {Model::kN2, 18, 7, 0},
      {Model::kN6, 17, 7, QVDE_EF_COUNTER_NOT_ON_LINE},
      {Model::kN6, 0, 7, QVDE_EF_COUNTER_NOT_ON_LINE},
      {Model::kN6, 0, 5, 0},  // other features are kept as written
  };
  for (const Case& c : cases) {
    const std::string p = "DIO" + std::to_string(c.line) + "_EF_";
    SCOPED_TRACE(p + std::to_string(c.index));
    Rig rig(c.model);
    EXPECT_EQ(rig.Refusal(p + "INDEX", c.index), c.code);
    EXPECT_EQ(rig.cl().Get((p + "INDEX").c_str()), c.code ? 0 : c.index);
  }
  // A line's power-up index is PWM: enabling it where there is none is refused.
  Rig n2(Model::kN2);
  EXPECT_EQ(n2.Refusal("DIO0_EF_ENABLE", 1), QVDE_EF_OUTPUT_NOT_ON_LINE);
  EXPECT_EQ(n2.cl().Get("DIO0_EF_ENABLE"), 0);
  EXPECT_EQ(n2.Refusal("DIO18_EF_ENABLE", 1), QVDE_EF_OUTPUT_NOT_ON_LINE);
  EXPECT_EQ(n2.Refusal("DIO0_EF_ENABLE", 0), 0);
}

TEST(DeviceAin14, ReadsTheDevicesTemperatureInKelvin) {
  EXPECT_EQ(Rig(Model::kN6, R"({"inputs": {"AIN14": {"kelvin": 295.0}}})").cl().Get("AIN14"),
            295.0);
  // The default is a room's temperature, without noise.
  Rig plain(Model::kN2);
  const double k = plain.cl().Get("AIN14");
  EXPECT_GT(k, 288.0);
  EXPECT_LT(k, 303.0);
  EXPECT_EQ(plain.cl().Get("AIN14"), k);
  Rig noisy(Model::kN6, R"({"inputs": {"AIN14": {"kelvin": 300.0, "noise": 0.5}}})");
  const double a = noisy.cl().Get("AIN14"), b = noisy.cl().Get("AIN14");
  EXPECT_NE(a, b);
  EXPECT_LE(std::fabs(a - 300.0), 0.5);
  EXPECT_LE(std::fabs(b - 300.0), 0.5);
}

TEST(DeviceAin14, AThermocouplesMillivoltsReadBackOnTheSmallRange) {
  Rig rig(Model::kN6, R"({"wires": [], "inputs": {"AIN0": {"volts": 0.004096, "noise": 0},
                                                 "AIN1": {"volts": 0.2, "noise": 0}}})");
  rig.Set({{"AIN0_RANGE", 0.1}, {"AIN1_RANGE", 0.1}});
  EXPECT_EQ(rig.cl().Get("AIN0"), static_cast<double>(0.004096f));
  EXPECT_FLOAT_EQ(rig.cl().Get("AIN1"), 0.1f);  // beyond the range
}

}  // namespace
}  // namespace qvd::device::testing
