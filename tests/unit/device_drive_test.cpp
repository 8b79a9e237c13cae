// Driving a digital line from outside, on a clock the tests step: the level
// holds from the drive's time on, for everything that watches the net.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_test_client.h"
#include "qvd/device/bench.h"
#include "qvd/protocol/stream_frame.h"
#include "stepped_device.h"

namespace qvd::device::testing {
namespace {

class Rig : public SteppedRig {
 public:
  explicit Rig(Model m = Model::kN6, const std::string& bench = "") : SteppedRig(m, bench) {}

  void Drive(const char* line, int level) {
    std::string error;
    ASSERT_TRUE(d_->DriveLine(line, level, &error)) << line << ": " << error;
  }
  void Set(const char* name, double v) { ASSERT_EQ(cl_->Set(name, v), -1) << name; }
  // A stream of FIO_STATE and SYSTEM_TIMER_20HZ, so that each scan shows
  // the lines and its time.
  void StartStream(double rate) {
    Set("STREAM_NUM_ADDRESSES", 2);
    Set("STREAM_SCANLIST_ADDRESS0", R("FIO_STATE").address);
    Set("STREAM_SCANLIST_ADDRESS1", R("SYSTEM_TIMER_20HZ").address);
    Set("STREAM_SCANRATE_HZ", rate);
    Set("STREAM_ENABLE", 1);
  }
  // The scans the device gives now, as {FIO_STATE, SYSTEM_TIMER_20HZ}.
  std::vector<std::vector<uint16_t>> Scans() {
    std::vector<uint8_t> buf(1 << 20);
    const size_t n = d_->TakeStream(buf.data(), buf.size());
    std::vector<std::vector<uint16_t>> scans;
    for (size_t at = 0; at < n;) {
      proto::StreamFrameHeader h;
      const uint8_t* payload;
      size_t size;
      EXPECT_EQ(proto::DecodeStreamFrame(buf.data() + at, n - at, &h, &payload, &size),
                proto::StreamDecode::kFrame);
      if (size == 0) break;
      for (size_t s = 0; s < h.scans; ++s)
        scans.push_back(
            {proto::StreamSample(payload, 2 * s), proto::StreamSample(payload, 2 * s + 1)});
      at += size;
    }
    return scans;
  }
};

TEST(DeviceDrive, ALevelHoldsFromTheDriveOnOnEveryLineOfTheNet) {
  // The default N6 bench joins FIO0, FIO1, CIO2 and CIO3; EIO5 is alone.
  Rig rig;
  EXPECT_EQ(rig.cl().Get("FIO1"), 1);  // pulled up
  rig.Step(1);
  rig.Drive("CIO3", 0);
  for (const char* line : {"FIO0", "FIO1", "CIO2", "CIO3", "DIO19"})
    EXPECT_EQ(rig.cl().Get(line), 0) << line;
  EXPECT_EQ(rig.cl().Get("FIO_STATE"), 0xFC);
  rig.Step(5);
  EXPECT_EQ(rig.cl().Get("FIO1"), 0);  // still driven
  rig.Drive("DIO13", 0);
  EXPECT_EQ(rig.cl().Get("EIO5"), 0);
  EXPECT_EQ(rig.cl().Get("EIO4"), 1);
  rig.Drive("FIO0", 1);
  EXPECT_EQ(rig.cl().Get("FIO1"), 1);
  EXPECT_EQ(rig.cl().Get("EIO5"), 0);
}

TEST(DeviceDrive, TheDriveTakesOverABenchInputAndLaterEventsStillCome) {
  Rig rig(Model::kN6,
          R"({"inputs": {"EIO0": {"level": 0}},
              "events": [{"at_ms": 3000, "line": "EIO1", "level": 0}]})");
  EXPECT_EQ(rig.cl().Get("EIO0"), 0);
  rig.Step(1);
  rig.Drive("EIO0", 1);
  rig.Drive("EIO1", 1);
  EXPECT_EQ(rig.cl().Get("EIO0"), 1);
  EXPECT_EQ(rig.cl().Get("EIO1"), 1);
  rig.Step(2);  // the bench's event at 3 s
  EXPECT_EQ(rig.cl().Get("EIO0"), 1);
  EXPECT_EQ(rig.cl().Get("EIO1"), 0);
}

TEST(DeviceDrive, OnlyDigitalLinesOfTheModelAndLevelsZeroOrOneAreDriven) {
  const struct {
    Model model;
    const char* line;
    int level;
    const char* error;
  } cases[] = {
      {Model::kN6, "AIN0", 1,
       "\"AIN0\" is not a digital line (FIO0-7, EIO0-7, CIO0-3, MIO0-2 or DIO0-22)"},
      {Model::kN6, "FIO8", 1,
       "\"FIO8\" is not a digital line (FIO0-7, EIO0-7, CIO0-3, MIO0-2 or DIO0-22)"},
      {Model::kN6, "DIO23", 1,
       "\"DIO23\" is not a digital line (FIO0-7, EIO0-7, CIO0-3, MIO0-2 or DIO0-22)"},
      {Model::kN6, "fio1", 1,
       "\"fio1\" is not a digital line (FIO0-7, EIO0-7, CIO0-3, MIO0-2 or DIO0-22)"},
      {Model::kN6, "", 1, "\"\" is not a digital line (FIO0-7, EIO0-7, CIO0-3, MIO0-2 or DIO0-22)"},
      {Model::kN2, "FIO3", 0, "FIO3 is an analog input on the N2, not a digital line"},
      {Model::kN6, "FIO2", 2, "the level must be 0 or 1, not 2"},
      {Model::kN6, "FIO2", -1, "the level must be 0 or 1, not -1"},
  };
  for (const auto& c : cases) {
    Rig rig(c.model);
    const double before = rig.cl().Get("DIO_STATE");
    std::string error;
    EXPECT_FALSE(rig.device().DriveLine(c.line, c.level, &error)) << c.line;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(rig.cl().Get("DIO_STATE"), before) << c.line;  // nothing driven
  }
  Rig n2(Model::kN2);
  n2.Drive("FIO4", 0);
  EXPECT_EQ(n2.cl().Get("FIO4"), 0);
}

TEST(DeviceDrive, ATriggeredStreamBeginsAtTheDrivenEdge) {
  Rig rig;
  rig.Set("STREAM_TRIGGER_INDEX", R("DIO0").address);
  rig.StartStream(1000);
  rig.Step(2);
  EXPECT_TRUE(rig.Scans().empty());
  rig.Drive("FIO0", 0);
  rig.Step(0.5);
  const auto scans = rig.Scans();
  ASSERT_EQ(scans.size(), 501u);  // at the edge, then every millisecond
  EXPECT_EQ(scans[0][1], 40);     // 2 s at 20 Hz
  EXPECT_EQ(scans[0][0], 0xFC);   // FIO0 and FIO1 low
}

TEST(DeviceDrive, TheExternalClockTakesAScanAtEachDrivenRisingEdge) {
  Rig rig;
  rig.Set("STREAM_CLOCK_SOURCE", 2);
  rig.Set("STREAM_EXTERNAL_CLOCK_DIVISOR", 1);
  rig.StartStream(100);
  // CIO3, the clock input, is pulled up: driven low, then pulses that rise
  // at 1 s, 1.5 s and 2.25 s; falling edges take no scan.
  rig.Drive("CIO3", 0);
  for (double wait : {1.0, 0.4, 0.65}) {
    rig.Step(wait);
    rig.Drive("CIO3", 1);
    rig.Step(0.1);
    rig.Drive("CIO3", 0);
  }
  const auto scans = rig.Scans();
  ASSERT_EQ(scans.size(), 3u);
  const uint16_t timers[] = {20, 30, 45};
  for (size_t k = 0; k < scans.size(); ++k) {
    EXPECT_EQ(scans[k][1], timers[k]) << k;
    EXPECT_EQ(scans[k][0] & 3, 3) << k;  // each scan sees the net high
  }
}

// Fault control drives lines from its own thread while connections make
// requests (run under TSan).
TEST(DeviceDrive, DrivesAndRequestsMeetSafely) {
  Rig rig;
  std::thread driver([&] {
    for (int i = 0; i < 500; ++i) rig.Drive("EIO2", i & 1);
  });
  Client other(rig.device());
  for (int i = 0; i < 500; ++i) {
    const double level = other.Get("EIO2");
    EXPECT_TRUE(level == 0 || level == 1) << level;
  }
  driver.join();
  EXPECT_EQ(rig.cl().Get("EIO2"), 1);  // the last drive
}

}  // namespace
}  // namespace qvd::device::testing
