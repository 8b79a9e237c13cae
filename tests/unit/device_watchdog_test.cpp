// The device's watchdog, on a clock the tests step: when it fires, what
// feeds it, its actions, and its settings across a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "device_test_client.h"
#include "qvd/protocol/stream_frame.h"
#include "stepped_device.h"

namespace qvd::device::testing {
namespace {

using Settings = std::vector<std::pair<const char*, double>>;

constexpr double kMarker = 77;  // in TEST_UINT16 until the device restarts

class Rig : public SteppedRig {
 public:
  explicit Rig(const std::string& state_file = "")
      : SteppedRig([&] {
          DeviceOptions o;
          o.model = Model::kN6;
          o.state_file = state_file;
          return o;
        }()) {}

  void Set(const char* name, double v) { ASSERT_EQ(cl_->Set(name, v), -1) << name; }
  void Reboot() {
    Set("SYSTEM_REBOOT", *proto::RegisterMap::Builtin().ConstantValue("SYSTEM_REBOOT", "GUARD"));
  }
  // The settings, then a restart that puts them in force; the marker is
  // set as the device comes up.
  void Start(const Settings& settings) {
    for (const auto& [name, v] : settings) Set(name, v);
    Reboot();
    Set("TEST_UINT16", kMarker);
  }
  // Whether the device has restarted since the marker was set (a command).
  bool Restarted() { return cl_->Get("TEST_UINT16") != kMarker; }
};

Settings Resetting(double timeout, Settings more = {}) {
  more.insert(more.begin(), {{"WATCHDOG_ENABLE_DEFAULT", 1},
                             {"WATCHDOG_TIMEOUT_S_DEFAULT", timeout},
                             {"WATCHDOG_RESET_ENABLE_DEFAULT", 1}});
  return more;
}

TEST(DeviceWatchdog, FiresWhenTheSilenceReachesItsTimeoutAfterTheStartupDelay) {
  struct Case {
    const char* what;
    Settings settings;
    double silence;
    bool fires;
  } cases[] = {
      {"just before the timeout", Resetting(20), 19.999, false},
      {"at the timeout", Resetting(20), 20, true},
      {"long after", Resetting(20), 1000, true},
      {"within delay and timeout", Resetting(5, {{"WATCHDOG_STARTUP_DELAY_S_DEFAULT", 10}}), 14.999,
       false},
      {"after delay and timeout", Resetting(5, {{"WATCHDOG_STARTUP_DELAY_S_DEFAULT", 10}}), 15,
       true},
      {"disabled", Resetting(20, {{"WATCHDOG_ENABLE_DEFAULT", 0}}), 1000, false},
      {"timeout 0", Resetting(0), 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.Start(c.settings);
    rig.Step(c.silence);
    EXPECT_EQ(rig.Restarted(), c.fires);
  }
}

TEST(DeviceWatchdog, SettingsTakeEffectAtTheNextStartOnly) {
  Rig rig;
  for (const auto& [name, v] : Resetting(1)) rig.Set(name, v);
  rig.Set("TEST_UINT16", kMarker);
  rig.Step(100);
  EXPECT_FALSE(rig.Restarted());
  rig.Reboot();
  rig.Set("TEST_UINT16", kMarker);
  rig.Step(1);
  EXPECT_TRUE(rig.Restarted());
}

// A command at 15 s into a 20 s timeout, then silence: fed, the watchdog
// fires at 35 s; not fed, at 20 s. In strict mode only the key feeds it.
TEST(DeviceWatchdog, ACommandFeedsItAndInStrictModeOnlyTheKey) {
  constexpr double kKey = 4242;
  const Settings strict =
      Resetting(20, {{"WATCHDOG_STRICT_ENABLE_DEFAULT", 1}, {"WATCHDOG_STRICT_KEY_DEFAULT", kKey}});
  struct Case {
    const char* what;
    Settings settings;
    const char* command;
    double value;
    bool fed;
  } cases[] = {
      {"a read", Resetting(20), "SERIAL_NUMBER", -1, true},
      {"a write", Resetting(20), "DAC0", 1, true},
      {"strict: a read", strict, "SERIAL_NUMBER", -1, false},
      {"strict: a write", strict, "DAC0", 1, false},
      {"strict: a wrong key", strict, "WATCHDOG_STRICT_KEY", kKey + 1, false},
      {"strict: the key", strict, "WATCHDOG_STRICT_KEY", kKey, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.Start(c.settings);
    rig.Step(15);
    if (c.value < 0)
      rig.cl().Get(c.command);
    else
      rig.Set(c.command, c.value);
    rig.Step(5);
    // Fed at 15 s, it has not fired by 34.999 s, and then fires (in normal
    // mode 20 s after that read); not fed, it fired at 20 s.
    if (c.fed) {
      rig.Step(14.999);
      EXPECT_FALSE(rig.Restarted());
      rig.Step(20);
    }
    EXPECT_TRUE(rig.Restarted());
  }
}

// Strict mode, where commands do not feed it, shows when it fired: with
// nobody there it restarts the device every timeout.
TEST(DeviceWatchdog, WithNobodyThereItRestartsTheDeviceEveryTimeout) {
  Rig rig;
  rig.Start(Resetting(
      20, {{"WATCHDOG_STRICT_ENABLE_DEFAULT", 1}, {"WATCHDOG_STARTUP_DELAY_S_DEFAULT", 5}}));
  rig.Step(110);  // restarts at 25, 50, 75, 100
  rig.Set("TEST_UINT16", kMarker);
  rig.Step(14.999);
  EXPECT_FALSE(rig.Restarted());
  rig.Step(0.001);
  EXPECT_TRUE(rig.Restarted());
}

TEST(DeviceWatchdog, ItsActionsTakePlace) {
  struct Case {
    const char* what;
    Settings settings;
    bool restarts;
    std::vector<std::pair<const char*, double>> after;
  } cases[] = {
      {"reset", {{"WATCHDOG_RESET_ENABLE_DEFAULT", 1}}, true, {{"DAC1", 0}, {"FIO_DIRECTION", 0}}},
      {"digital lines, one inhibited",
       {{"WATCHDOG_DIO_ENABLE_DEFAULT", 1},
        {"WATCHDOG_DIO_STATE_DEFAULT", 0b001},
        {"WATCHDOG_DIO_DIRECTION_DEFAULT", 0b111},
        {"WATCHDOG_DIO_INHIBIT_DEFAULT", 0b010}},
       false,
       {{"FIO_DIRECTION", 0b101}, {"FIO0", 1}, {"FIO2", 0}, {"DAC1", 1}}},
      {"DAC0",
       {{"WATCHDOG_DAC0_ENABLE_DEFAULT", 1}, {"WATCHDOG_DAC0_DEFAULT", 2.5}},
       false,
       {{"DAC0", 2.5}, {"DAC1", 1}}},
      {"DAC1",
       {{"WATCHDOG_DAC1_ENABLE_DEFAULT", 1}, {"WATCHDOG_DAC1_DEFAULT", 3.25}},
       false,
       {{"DAC0", 0}, {"DAC1", 3.25}}},
      {"values set as it was when the device restarts",
       {{"WATCHDOG_RESET_ENABLE_DEFAULT", 1},
        {"WATCHDOG_DAC0_ENABLE_DEFAULT", 1},
        {"WATCHDOG_DAC0_DEFAULT", 4},
        {"WATCHDOG_DIO_ENABLE_DEFAULT", 1},
        {"WATCHDOG_DIO_STATE_DEFAULT", 0b100},
        {"WATCHDOG_DIO_DIRECTION_DEFAULT", 0b100}},
       true,
       {{"DAC0", 4}, {"DAC1", 0}, {"FIO_DIRECTION", 0b100}, {"FIO2", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    Settings settings = {{"WATCHDOG_ENABLE_DEFAULT", 1}, {"WATCHDOG_TIMEOUT_S_DEFAULT", 10}};
    settings.insert(settings.end(), c.settings.begin(), c.settings.end());
    rig.Start(settings);
    rig.Set("DAC1", 1);  // the last command before the silence
    rig.Step(10);
    EXPECT_EQ(rig.Restarted(), c.restarts);
    for (const auto& [name, v] : c.after) EXPECT_EQ(rig.cl().Get(name), v) << name;
  }
}

// Found out late, the restart still happens at its time: a stream that ran
// ends at the restart, with the scans made until then.
TEST(DeviceWatchdog, ARestartFoundOutLateHappensAtItsTime) {
  Rig rig;
  rig.Start(Resetting(1));
  rig.Set("STREAM_NUM_ADDRESSES", 1);
  rig.Set("STREAM_SCANLIST_ADDRESS0", R("AIN0").address);
  rig.Set("STREAM_SCANRATE_HZ", 100);
  rig.Set("STREAM_ENABLE", 1);  // the last command: scans every 10 ms from now
  rig.Step(1.5);
  std::vector<uint8_t> buf(1 << 16);
  const size_t n = rig.device().TakeStream(buf.data(), buf.size());
  uint64_t scans = 0;
  proto::StreamFrameHeader h;
  for (size_t at = 0, size = 0; at < n; at += size) {
    const uint8_t* payload;
    ASSERT_EQ(proto::DecodeStreamFrame(buf.data() + at, n - at, &h, &payload, &size),
              proto::StreamDecode::kFrame);
    scans += h.scans + h.skipped;
  }
  EXPECT_EQ(h.status, proto::StreamStatus::kReset);
  EXPECT_EQ(scans, 101u);  // 0 ms to 1000 ms
  EXPECT_EQ(rig.cl().Get("STREAM_ENABLE"), 0);
}

TEST(DeviceWatchdog, ItsSettingsSurviveARestartAndItRunsFromThem) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("qvd-watchdog-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "device.json").string();
  const Settings settings = {
      {"WATCHDOG_ENABLE_DEFAULT", 1},
      {"WATCHDOG_ADVANCED_DEFAULT", 1},
      {"WATCHDOG_TIMEOUT_S_DEFAULT", 7},
      {"WATCHDOG_STARTUP_DELAY_S_DEFAULT", 3},
      {"WATCHDOG_STRICT_ENABLE_DEFAULT", 0},
      {"WATCHDOG_STRICT_KEY_DEFAULT", 4000000000.0},  // any 32-bit key, as given
      {"WATCHDOG_RESET_ENABLE_DEFAULT", 1},
      {"WATCHDOG_DIO_ENABLE_DEFAULT", 1},
      {"WATCHDOG_DIO_STATE_DEFAULT", 0x5A5A},
      {"WATCHDOG_DIO_DIRECTION_DEFAULT", 0x00FF},
      {"WATCHDOG_DIO_INHIBIT_DEFAULT", 0x0F00},
      {"WATCHDOG_DAC0_ENABLE_DEFAULT", 1},
      {"WATCHDOG_DAC0_DEFAULT", 1.5},
      {"WATCHDOG_DAC1_ENABLE_DEFAULT", 1},
      {"WATCHDOG_DAC1_DEFAULT", 4.75},
  };
  {
    Rig rig(path);
    for (const auto& [name, v] : settings) rig.Set(name, v);
  }
  Rig rig(path);
  for (const auto& [name, v] : settings) EXPECT_EQ(rig.cl().Get(name), v) << name;
  rig.Set("TEST_UINT16", kMarker);
  rig.Step(9.999);  // start-up delay 3 s, then 7 s of silence
  EXPECT_FALSE(rig.Restarted());
  rig.Step(7);
  EXPECT_TRUE(rig.Restarted());
  EXPECT_EQ(rig.cl().Get("DAC1"), 4.75);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qvd::device::testing
