// The device's stream engine, on a clock the tests step: scan times,
// refusals, overflow and its accounting, bursts, stream-out, the external
// clock, the trigger and the transfer timing, all exact.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "QuvaneM.h"
#include "device_test_client.h"
#include "qvd/device/bench.h"
#include "qvd/protocol/calibration.h"
#include "qvd/protocol/stream_frame.h"
#include "stepped_device.h"
#include "stream_pump.h"

namespace qvd::device::testing {
namespace {

using proto::StreamStatus;
using std::chrono::nanoseconds;

std::vector<uint8_t> F32s(const std::vector<float>& values) {
  std::vector<uint8_t> bytes;
  for (float v : values) {
    const std::vector<uint8_t> b = F32(v);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  return bytes;
}

struct Frame {
  proto::StreamFrameHeader h;
  std::vector<uint16_t> samples;
};

// What a host has taken of one stream.
struct Taken {
  std::vector<Frame> frames;
  uint64_t scans = 0, skipped = 0;
  uint32_t backlog = 0;

  uint64_t Accounted() const { return scans + skipped + backlog; }
  // Every sample of entry c, in scan order.
  std::vector<uint16_t> Entry(size_t c) const {
    std::vector<uint16_t> v;
    for (const Frame& f : frames)
      for (size_t s = 0; s < f.h.scans; ++s) v.push_back(f.samples[s * f.h.samples_per_scan + c]);
    return v;
  }
};

class Rig : public SteppedRig {
 public:
  explicit Rig(Model m = Model::kN6, const std::string& bench = "", bool unlimited = false)
      : SteppedRig(
            [&] {
              DeviceOptions o;
              o.model = m;
              o.unlimited_stream_rate = unlimited;
              return o;
            }(),
            bench) {}

  DeviceClock::time_point now() const { return clock_->t; }

  void Set(const char* name, double v) { ASSERT_EQ(cl_->Set(name, v), -1) << name; }
  // The scan list by names and the rate; other settings before.
  void Configure(const std::vector<std::string>& names, double rate) {
    Set("STREAM_NUM_ADDRESSES", static_cast<double>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string reg = "STREAM_SCANLIST_ADDRESS" + std::to_string(i);
      Set(reg.c_str(), R(names[i].c_str()).address);
    }
    Set("STREAM_SCANRATE_HZ", rate);
  }
  // 0 when the stream starts, else the refusal's code.
  int Start() {
    if (cl_->Set("STREAM_ENABLE", 1) < 0) return 0;
    return static_cast<int>(cl_->Get("LAST_ERR_DETAIL"));
  }
  int Stop() {
    if (cl_->Set("STREAM_ENABLE", 0) < 0) return 0;
    return static_cast<int>(cl_->Get("LAST_ERR_DETAIL"));
  }

  // Takes what the device gives, checking that the frames follow each other.
  std::vector<Frame> Take(size_t cap = 1 << 22) {
    std::vector<uint8_t> buf(cap);
    const size_t n = d_->TakeStream(buf.data(), cap);
    std::vector<Frame> out;
    size_t at = 0;
    while (at < n) {
      Frame f;
      const uint8_t* payload;
      size_t size;
      EXPECT_EQ(proto::DecodeStreamFrame(buf.data() + at, n - at, &f.h, &payload, &size),
                proto::StreamDecode::kFrame);
      if (at + size > n || size == 0) break;
      for (size_t i = 0; i < size_t{f.h.scans} * f.h.samples_per_scan; ++i)
        f.samples.push_back(proto::StreamSample(payload, i));
      if (!sequence_) sequence_ = std::make_unique<proto::StreamSequence>(f.h.samples_per_scan);
      EXPECT_EQ(sequence_->Accept(f.h), proto::StreamSequence::Fault::kNone)
          << "frame " << f.h.sequence;
      taken_.scans += f.h.scans;
      taken_.skipped += f.h.skipped;
      taken_.backlog = f.h.device_backlog;
      taken_.frames.push_back(f);
      out.push_back(std::move(f));
      at += size;
    }
    return out;
  }
  const Taken& taken() const { return taken_; }

  // Counts to volts as the host does: with the constants of calibration memory.
  proto::AinCalibration Calibration(int ain, double range, bool n2 = false) {
    const size_t floats = n2 ? proto::kN2CalibrationFloats : proto::kN6CalibrationFloats;
    std::vector<float> record;
    for (size_t at = 0; at < floats; at += 13) {
      const int n = static_cast<int>(std::min<size_t>(13, floats - at));
      Set("CAL_MEMORY_READ_ADDRESS", proto::kCalibrationAddress + 4.0 * at);
      const Reply rep = cl_->Read(R("CAL_MEMORY_READ_DATA").address, 2 * n);
      for (size_t i = 0; i + 4 <= rep.data.size(); i += 4)
        record.push_back(proto::Float32FromBytes(rep.data.data() + i));
    }
    return proto::AinCalibrationFor(record.data(), n2, ain, range, 0);
  }

  std::unique_ptr<proto::StreamSequence> sequence_;
  Taken taken_;
};

TEST(DeviceStream, TheRateIsTheNearestTheCoreClockDivides) {
  Rig rig;
  rig.Configure({"AIN0"}, 3000);
  ASSERT_EQ(rig.Start(), 0);
  // 80 MHz / 3000 = 26666.67 core ticks: 26667.
  EXPECT_EQ(rig.cl().Get("STREAM_SCANRATE_HZ"),
            static_cast<double>(static_cast<float>(80e6 / 26667)));
  EXPECT_EQ(rig.cl().Get("STREAM_ENABLE"), 1);
}

TEST(DeviceStream, AStartIsRefusedWithTheFirstReasonThatApplies) {
  struct Case {
    const char* what;
    Model model;
    std::vector<std::string> scan;
    double rate;
    std::vector<std::pair<const char*, double>> settings;
    int code;
    double channel_limit = 0;
  } cases[] = {
      {"no addresses", Model::kN6, {}, 1000, {}, QVDE_STREAM_ADDRESS_NOT_STREAMABLE},
      {"an analog output",
       Model::kN6,
       {"AIN0", "DAC0"},
       1000,
       {},
       QVDE_STREAM_ADDRESS_NOT_STREAMABLE},
      {"a stream-out channel not enabled",
       Model::kN6,
       {"STREAM_OUT0"},
       1000,
       {},
       QVDE_STREAM_ADDRESS_NOT_STREAMABLE},
      {"a stream-out target that is no register (any 32-bit value)",
       Model::kN6,
       {"STREAM_OUT0"},
       1000,
       {{"STREAM_OUT0_TARGET", 3000000000.0},
        {"STREAM_OUT0_ENABLE", 1},
        {"STREAM_OUT0_BUFFER_F32", 1.5}},
       QVDE_STREAM_ADDRESS_NOT_STREAMABLE},
      {"rate 0", Model::kN6, {"AIN0"}, 0, {}, QVDE_VALUE_OUT_OF_RANGE},
      {"the rate before the N2's clock",
       Model::kN2,
       {"AIN0"},
       0,
       {{"STREAM_CLOCK_SOURCE", 2}},
       QVDE_VALUE_OUT_OF_RANGE},
      {"the N2's external clock",
       Model::kN2,
       {"AIN0"},
       1000,
       {{"STREAM_CLOCK_SOURCE", 2}},
       QVDE_STREAM_EXTERNAL_CLOCK_NOT_SUPPORTED},
      {"the N2's trigger",
       Model::kN2,
       {"AIN0"},
       1000,
       {{"STREAM_TRIGGER_INDEX", 2000}},
       QVDE_STREAM_TRIGGER_NOT_SUPPORTED},
      {"clock source 1",
       Model::kN6,
       {"AIN0"},
       1000,
       {{"STREAM_CLOCK_SOURCE", 1}},
       QVDE_VALUE_OUT_OF_RANGE},
      {"a trigger that is no line",
       Model::kN6,
       {"AIN0"},
       1000,
       {{"STREAM_TRIGGER_INDEX", 2500}},
       QVDE_VALUE_OUT_OF_RANGE},
      {"N6: 2 x 50000 samples", Model::kN6, {"AIN0", "AIN1"}, 50000, {}, 0},
      {"N6: 2 x 50100 samples",
       Model::kN6,
       {"AIN0", "AIN1"},
       50100,
       {},
       QVDE_STREAM_SCAN_RATE_TOO_HIGH},
      {"N6: resolution 1 keeps 100 k",
       Model::kN6,
       {"AIN0"},
       100000,
       {{"STREAM_RESOLUTION_INDEX", 1}},
       0},
      {"N6: resolution 2 makes 48 k",
       Model::kN6,
       {"AIN0"},
       48100,
       {{"STREAM_RESOLUTION_INDEX", 2}},
       QVDE_STREAM_SCAN_RATE_TOO_HIGH},
      {"N6: 10 us settling halves the rate",
       Model::kN6,
       {"AIN0"},
       50100,
       {{"STREAM_SETTLING_US", 10}},
       QVDE_STREAM_SCAN_RATE_TOO_HIGH},
      {"N2: 50000 samples", Model::kN2, {"AIN0"}, 50000, {}, 0},
      {"N2: 50100 samples", Model::kN2, {"AIN0"}, 50100, {}, QVDE_STREAM_SCAN_RATE_TOO_HIGH},
      {"N2: resolution 9",
       Model::kN2,
       {"AIN0"},
       10,
       {{"STREAM_RESOLUTION_INDEX", 9}},
       QVDE_VALUE_OUT_OF_RANGE},
      {"a slower channel",
       Model::kN6,
       {"AIN0", "AIN1"},
       6000,
       {},
       QVDE_STREAM_SCAN_RATE_TOO_HIGH,
       10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.model);
    if (c.channel_limit) rig.device().SetStreamChannelLimit(c.channel_limit);
    for (const auto& [name, value] : c.settings) rig.Set(name, value);
    rig.Configure(c.scan, c.rate);
    EXPECT_EQ(rig.Start(), c.code);
    EXPECT_EQ(rig.cl().Get("STREAM_ENABLE"), c.code ? 0 : 1);
  }
}

// A scan-list entry holds any 32-bit value: one beyond the register space
// is refused like any other address that cannot be streamed.
TEST(DeviceStream, AScanListEntryBeyondTheRegisterSpaceIsNotStreamable) {
  Rig rig;
  rig.Configure({"AIN0"}, 1000);
  rig.Set("STREAM_SCANLIST_ADDRESS0", 3000000000.0);
  EXPECT_EQ(rig.Start(), QVDE_STREAM_ADDRESS_NOT_STREAMABLE);
}

TEST(DeviceStream, ASecondStartAndSettingsLeaveTheRunningStreamAlone) {
  Rig rig;
  rig.Configure({"AIN0"}, 1000);
  ASSERT_EQ(rig.Start(), 0);
  EXPECT_EQ(rig.Start(), QVDE_STREAM_ALREADY_RUNNING);
  EXPECT_EQ(rig.cl().Set("STREAM_SCANRATE_HZ", 10), Ex(QVDE_STREAM_IS_ACTIVE));
  EXPECT_EQ(rig.cl().Set("STREAM_SCANLIST_ADDRESS0", 2), Ex(QVDE_STREAM_IS_ACTIVE));
  EXPECT_EQ(rig.cl().Set("STREAM_SCANLIST_ADDRESS127", 2), Ex(QVDE_STREAM_IS_ACTIVE));
  rig.Step(0.0095);
  rig.Take();
  EXPECT_EQ(rig.taken().scans, 10u);
  EXPECT_EQ(rig.cl().Get("STREAM_SCANRATE_HZ"), 1000);
}

TEST(DeviceStream, ScansSampleTheBenchAtTheirOwnTimes) {
  Rig rig;
  rig.Step(3300);  // the 20 Hz timer has passed 65536: its high half is 1
  rig.Configure({"FIO_STATE", "SYSTEM_TIMER_20HZ", "STREAM_DATA_CAPTURE_16"}, 10);
  ASSERT_EQ(rig.Start(), 0);
  rig.Step(0.55);
  rig.Set("FIO0", 0);  // after scan 5, before scan 6
  rig.Step(0.45);
  rig.Take();
  const std::vector<uint16_t> fio = rig.taken().Entry(0), low = rig.taken().Entry(1),
                              high = rig.taken().Entry(2);
  ASSERT_EQ(fio.size(), 11u);
  for (size_t k = 0; k < 11; ++k) {
    SCOPED_TRACE(k);
    // FIO0 low pulls FIO1, on its net, low too.
    EXPECT_EQ(fio[k], k <= 5 ? 0xFF : 0xFC);
    const uint32_t timer = 66000 + 2 * static_cast<uint32_t>(k);  // 20 Hz at 3300 s + k/10 s
    EXPECT_EQ(low[k], timer & 0xFFFF);
    EXPECT_EQ(high[k], timer >> 16);
  }
}

// The N2's +-10 V inputs span negative volts too, in the counts it streams.
TEST(DeviceStream, AnN2InputStreamsNegativeVolts) {
  Rig rig(Model::kN2, R"({"inputs": {"AIN2": {"volts": -5, "noise": 0}}})");
  rig.Configure({"AIN2"}, 1000);
  ASSERT_EQ(rig.Start(), 0);
  rig.Step(0.0105);
  rig.Take();
  const proto::AinCalibration cal = rig.Calibration(2, 10, true);
  const std::vector<uint16_t> counts = rig.taken().Entry(0);
  ASSERT_FALSE(counts.empty());
  for (uint16_t c : counts) EXPECT_NEAR(proto::CountsToVolts(cal, c), -5, 3.2e-4);
}

TEST(DeviceStream, AFullBufferDropsScansAndSaysWhere) {
  Rig rig;
  rig.Set("STREAM_BUFFER_SIZE_BYTES", 256);  // 128 one-sample scans
  rig.Configure({"AIN0"}, 1000);
  ASSERT_EQ(rig.Start(), 0);
  rig.Step(1.0);  // scans 0..1000 are due: 128 fit, 873 are dropped
  // A host that has taken nothing yet is behind by all of them.
  EXPECT_EQ(rig.cl().Get("STREAM_SCANS_MADE"), 1001);
  // A host that takes one frame of 64 scans only.
  std::vector<Frame> f = rig.Take(proto::kStreamHeaderSize + 2 * 64);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].h.first_scan, 0u);
  EXPECT_EQ(f[0].h.scans, 64);
  // Made and not yet received: the 64 still buffered and the 873 dropped.
  EXPECT_EQ(f[0].h.device_backlog, 64u + 873u);
  rig.Step(0.01);  // scans 1001..1010 find room again
  f = rig.Take();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].h.first_scan, 64u);
  EXPECT_EQ(f[0].h.scans, 64);
  EXPECT_EQ(f[0].h.skipped, 0u);
  EXPECT_EQ(f[1].h.first_scan, 1001u);
  EXPECT_EQ(f[1].h.skipped, 873u);
  EXPECT_EQ(f[1].h.scans, 10);
  EXPECT_EQ(f[1].h.device_backlog, 0u);
  EXPECT_EQ(rig.taken().Accounted(), 1011u);

  // Dropped scans with nothing after them are said at the next take.
  rig.Step(0.5);  // 1011..1510: 128 fit
  f = rig.Take();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(rig.taken().scans, 138u + 128u);
  EXPECT_EQ(f.back().h.scans, 0);
  EXPECT_EQ(f.back().h.first_scan, 1511u);
  EXPECT_EQ(f.back().h.skipped, 500u - 128u);
  EXPECT_EQ(f.back().h.status, StreamStatus::kRunning);
  EXPECT_EQ(rig.taken().Accounted(), 1511u);

  // The stream carries on.
  rig.Step(0.1);
  rig.Take();
  EXPECT_EQ(rig.taken().Accounted(), 1611u);
  EXPECT_EQ(rig.taken().skipped, 873u + 372u);
}

TEST(DeviceStream, ALongGapCostsOnlyTheScansThatFit) {
  // A year at 100 kHz is 3e12 scans: a cost that grew with the gap would
  // never end.
  Rig rig;
  rig.Set("STREAM_BUFFER_SIZE_BYTES", 256);
  rig.Set("STREAM_OUT0_TARGET", R("DAC0").address);
  rig.Set("STREAM_OUT0_ENABLE", 1);
  rig.Set("STREAM_OUT0_LOOP_SIZE", 3);
  ASSERT_EQ(rig.cl().Write(R("STREAM_OUT0_BUFFER_F32").address, F32s({1, 2, 3})).exception, -1);
  rig.Set("STREAM_OUT0_SET_LOOP", 1);
  rig.Configure({"AIN0", "STREAM_OUT0"}, 50000);
  ASSERT_EQ(rig.Start(), 0);
  const uint64_t year = 365ull * 86400;
  rig.Step(static_cast<double>(year));
  const uint64_t made = year * 50000 + 1;
  EXPECT_EQ(rig.cl().Get("STREAM_SCANS_MADE"), static_cast<double>(made % (uint64_t{1} << 32)));
  rig.Take();
  EXPECT_EQ(rig.taken().scans, 128u);
  EXPECT_EQ(rig.taken().skipped, made - 128);
  EXPECT_EQ(rig.taken().Accounted(), made);
  // The loop played on through the gap: DAC0 holds the value of the last scan.
  EXPECT_EQ(rig.cl().Get("DAC0"), static_cast<double>((made - 1) % 3 + 1));
}

TEST(DeviceStream, ABurstEndsAfterItsScansCountingTheDroppedOnes) {
  Rig rig;
  rig.Set("STREAM_BUFFER_SIZE_BYTES", 256);
  rig.Set("STREAM_NUM_SCANS", 200);
  rig.Configure({"AIN0"}, 1000);
  ASSERT_EQ(rig.Start(), 0);
  rig.Step(0.1985);
  EXPECT_EQ(rig.cl().Get("STREAM_ENABLE"), 1);  // scan 199, at 199 ms, is not yet due
  rig.Step(0.001);
  EXPECT_EQ(rig.cl().Get("STREAM_ENABLE"), 0);
  rig.Step(5);
  const std::vector<Frame> f = rig.Take();
  ASSERT_FALSE(f.empty());
  const Frame& last = f.back();
  EXPECT_EQ(last.h.status, StreamStatus::kBurstComplete);
  EXPECT_EQ(last.h.scans, 0);
  EXPECT_EQ(last.h.first_scan, 200u);
  EXPECT_EQ(last.h.skipped, 72u);
  EXPECT_EQ(rig.taken().scans, 128u);
  EXPECT_EQ(rig.Stop(), QVDE_STREAM_NOT_RUNNING);
  EXPECT_TRUE(rig.Take().empty());
  EXPECT_EQ(rig.device().NextStreamDue(), DeviceClock::time_point::max());
}

TEST(DeviceStream, AStopOrARebootEndsTheStreamAndSaysSo) {
  struct Case {
    const char* what;
    StreamStatus status;
  } cases[] = {{"stop", StreamStatus::kStopped}, {"reboot", StreamStatus::kReset}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.Configure({"AIN0", "AIN1"}, 1000);
    ASSERT_EQ(rig.Start(), 0);
    rig.Step(0.0105);
    rig.Take();
    rig.Step(0.005);  // 5 scans nobody takes
    if (c.status == StreamStatus::kStopped)
      ASSERT_EQ(rig.Stop(), 0);
    else
      rig.Set("SYSTEM_REBOOT",
              *proto::RegisterMap::Builtin().ConstantValue("SYSTEM_REBOOT", "GUARD"));
    EXPECT_EQ(rig.cl().Get("STREAM_ENABLE"), 0);
    rig.Step(1);
    const std::vector<Frame> f = rig.Take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].h.status, c.status);
    // The untaken scans are dropped and counted.
    EXPECT_EQ(f[0].h.skipped, 5u);
    EXPECT_EQ(rig.taken().Accounted(), 16u);
    EXPECT_EQ(rig.Stop(), QVDE_STREAM_NOT_RUNNING);
  }
}

// The stream channel a new program attaches must not begin with the end
// of the stream before it: it would never be in sequence.
TEST(DeviceStream, ANewTakerGetsNothingOfAnEndedStream) {
  Rig rig;
  rig.Configure({"AIN0"}, 1000);
  ASSERT_EQ(rig.Start(), 0);
  rig.Step(0.01);
  ASSERT_EQ(rig.Stop(), 0);
  rig.device().SetStreamChannelLimit(0);
  uint8_t buf[4096];
  EXPECT_EQ(rig.device().TakeStream(buf, sizeof buf), 0u);
  EXPECT_EQ(rig.device().NextStreamDue(), DeviceClock::time_point::max());
}

class StreamOut : public ::testing::Test {
 protected:
  void Load(int channel, const char* target, const std::vector<float>& values, int when = 1) {
    const std::string p = "STREAM_OUT" + std::to_string(channel) + "_";
    if (target) {
      rig_.Set((p + "TARGET").c_str(), R(target).address);
      rig_.Set((p + "ENABLE").c_str(), 1);
    }
    ASSERT_EQ(rig_.cl().Write(R((p + "BUFFER_F32").c_str()).address, F32s(values)).exception, -1);
    rig_.Set((p + "LOOP_SIZE").c_str(), static_cast<double>(values.size()));
    rig_.Set((p + "SET_LOOP").c_str(), when);
  }

  Rig rig_;
};

TEST_F(StreamOut, TheLoopReachesTheInputInTheSameScan) {
  const std::vector<float> loop = {0.5f, 1.0f, 2.0f, 4.0f};
  Load(0, "DAC0", loop);
  Load(1, "FIO_STATE", {0, 255});
  rig_.Configure({"AIN0", "FIO_STATE", "STREAM_OUT0", "STREAM_OUT1"}, 100);
  ASSERT_EQ(rig_.Start(), 0);
  rig_.Step(0.095);
  rig_.Take();
  EXPECT_EQ(rig_.cl().Get("DAC0"), 1.0);  // the value of the last scan, 9
  rig_.Step(0.1);
  ASSERT_EQ(rig_.Stop(), 0);
  const std::vector<uint16_t> ain = rig_.taken().Entry(0), fio = rig_.taken().Entry(1);
  ASSERT_EQ(ain.size(), 10u);
  const proto::AinCalibration cal = rig_.Calibration(0, 10);
  const double count = cal.positive_slope;
  for (size_t k = 0; k < ain.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(proto::CountsToVolts(cal, ain[k]), loop[k % 4], count);
    EXPECT_EQ(fio[k], k % 2 ? 255 : 0);
  }
  // A command read of the same steady signal agrees within one count.
  for (size_t k = 0; k < loop.size(); ++k) {
    rig_.Set("DAC0", loop[k]);
    EXPECT_NEAR(rig_.cl().Get("AIN0"), proto::CountsToVolts(cal, ain[k]), count);
  }
}

TEST_F(StreamOut, ANewLoopPlaysFromTheNextScanOrAfterTheLoopInForce) {
  Load(0, "DAC0", {1, 2, 3});
  rig_.Configure({"AIN0", "STREAM_OUT0"}, 100);  // a scan every 10 ms from 0 on
  ASSERT_EQ(rig_.Start(), 0);
  rig_.Step(0.015);  // scans 0 and 1: 1, 2
  Load(0, nullptr, {4});
  rig_.Step(0.02);              // scans 2 and 3: 4, 4
  Load(0, nullptr, {5, 0}, 2);  // a loop of one ends with every scan
  rig_.Step(0.01);              // scan 4: 5
  Load(0, nullptr, {2.5}, 2);   // waits for the 0 that ends the loop in force
  rig_.Step(0.03);              // scans 5, 6, 7: 0, 2.5, 2.5
  rig_.Take();
  std::vector<double> volts;
  const proto::AinCalibration cal = rig_.Calibration(0, 10);
  for (uint16_t c : rig_.taken().Entry(0))
    volts.push_back(std::round(proto::CountsToVolts(cal, c) * 2) / 2);
  EXPECT_EQ(volts, (std::vector<double>{1, 2, 4, 4, 5, 0, 2.5, 2.5}));
}

TEST_F(StreamOut, AnOutputOnlyStreamDrivesItsTargetAndSendsOnlyItsEnd) {
  Load(0, "DAC0", {0, 1, 2, 3, 4, 5});
  EXPECT_EQ(rig_.cl().Get("STREAM_OUT0_BUFFER_STATUS"), 256 - 6);
  rig_.Configure({"STREAM_OUT0"}, 2);
  ASSERT_EQ(rig_.Start(), 0);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(rig_.cl().Get("DAC0"), k % 6) << k;
    rig_.Step(0.5);
  }
  EXPECT_TRUE(rig_.Take().empty());
  ASSERT_EQ(rig_.Stop(), 0);
  const std::vector<Frame> f = rig_.Take();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].h.status, StreamStatus::kStopped);
  EXPECT_EQ(f[0].h.first_scan, 0u);
  EXPECT_EQ(f[0].h.skipped, 0u);
}

TEST_F(StreamOut, AOneValueLoopIsSetWithoutAnyStream) {
  EXPECT_EQ(rig_.cl().Set("STREAM_OUT0_LOOP_SIZE", 1), -1);
  EXPECT_EQ(rig_.cl().Write(R("STREAM_OUT0_BUFFER_F32").address, F32(1.23f)).exception, -1);
  EXPECT_EQ(rig_.cl().Set("STREAM_OUT0_SET_LOOP", 1), -1);
  // More values than written cannot be a loop.
  EXPECT_EQ(rig_.cl().Set("STREAM_OUT0_LOOP_SIZE", 2), -1);
  EXPECT_EQ(rig_.cl().Set("STREAM_OUT0_SET_LOOP", 1), Ex(QVDE_VALUE_OUT_OF_RANGE));
  // A target that is no output is refused when a stream would drive it.
  rig_.Set("STREAM_OUT0_TARGET", R("AIN3").address);
  rig_.Set("STREAM_OUT0_ENABLE", 1);
  rig_.Configure({"STREAM_OUT0"}, 2);
  EXPECT_EQ(rig_.Start(), QVDE_STREAM_ADDRESS_NOT_STREAMABLE);
}

// clocked_stream_check's pulse train, started after the stream.
void StartPulses(Rig& rig, int pulses, int roll) {
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, double>>{{"DIO0_EF_ENABLE", 0},
                                                   {"DIO_EF_CLOCK0_DIVISOR", 8},
                                                   {"DIO_EF_CLOCK0_ROLL_VALUE", roll},
                                                   {"DIO_EF_CLOCK0_ENABLE", 1},
                                                   {"DIO0_EF_INDEX", 2},
                                                   {"DIO0_EF_OPTIONS", 0},
                                                   {"DIO0", 0},
                                                   {"DIO0_EF_CONFIG_A", 0},
                                                   {"DIO0_EF_CONFIG_B", 0},
                                                   {"DIO0_EF_CONFIG_C", pulses},
                                                   {"DIO0_EF_ENABLE", 1}})
    rig.Set(name, value);
}

TEST(DeviceStream, TheExternalClockTakesAScanAtEachRisingEdge) {
  Rig rig;
  rig.Set("STREAM_CLOCK_SOURCE", 2);
  rig.Set("STREAM_EXTERNAL_CLOCK_DIVISOR", 1);
  rig.Configure({"FIO_STATE", "SYSTEM_TIMER_20HZ"}, 100);
  ASSERT_EQ(rig.Start(), 0);
  rig.Step(1);
  EXPECT_TRUE(rig.Take().empty());  // no edges, no scans
  StartPulses(rig, 250, 100000);    // 10 MHz / 100000: 100 Hz, on DIO0's net with CIO3
  for (int i = 0; i < 4; ++i) {
    rig.Step(1);
    rig.Take();
  }
  EXPECT_EQ(rig.taken().scans, 250u);
  EXPECT_EQ(rig.cl().Get("DIO0_EF_READ_A"), 250);  // pulses done
  rig.Step(10);
  rig.Take();
  EXPECT_EQ(rig.taken().scans, 250u);
  const std::vector<uint16_t> fio = rig.taken().Entry(0), timer = rig.taken().Entry(1);
  for (size_t k = 0; k < fio.size(); ++k) {
    EXPECT_EQ(fio[k] & 3, 3) << k;  // each scan sees the pulse high, on FIO0 and FIO1
    // 20 counts a second; pulse k rises at 1 s + k x 10 ms.
    EXPECT_EQ(timer[k], (100 + k) / 5) << k;
  }
}

// The device knows its own edges ahead: a batch that an external clock or a
// trigger completes is due at that edge, not at the host's next transfer a
// second later, and it is whole then.
TEST(DeviceStream, ABatchIsDueAtTheEdgeThatCompletesIt) {
  for (const bool triggered : {false, true}) {
    Rig rig(Model::kN6,
            triggered ? R"({"events": [{"at_ms": 1500, "line": "DIO0", "level": 0}]})" : "");
    rig.Step(1);
    rig.Set("STREAM_HOST_SCANS_PER_READ", 10);
    rig.Set("STREAM_HOST_TRANSFERS_PER_SECOND", 1);
    if (triggered) {
      rig.Set("STREAM_TRIGGER_INDEX", 2000);
    } else {
      rig.Set("STREAM_CLOCK_SOURCE", 2);
      rig.Set("STREAM_EXTERNAL_CLOCK_DIVISOR", 1);
    }
    rig.Configure({"FIO_STATE"}, 100);
    ASSERT_EQ(rig.Start(), 0);
    EXPECT_TRUE(rig.Take().empty());
    if (!triggered) StartPulses(rig, 250, 100000);  // 100 Hz, on the clock input's net
    const auto second = rig.now() + std::chrono::seconds(1);
    // Triggered: the trigger is due first, then the batch 100 ms later.
    for (int step = 0; step < (triggered ? 2 : 1); ++step) {
      const auto due = rig.device().NextStreamDue();
      ASSERT_LT(due, second) << triggered;
      rig.Step(std::chrono::duration<double>(due - rig.now()).count());
    }
    rig.Take();
    EXPECT_EQ(rig.taken().scans, 10u) << triggered;
  }
}

TEST(DeviceStream, ATriggeredStreamBeginsAtTheFirstEdge) {
  Rig rig(Model::kN6, R"({"events": [{"at_ms": 2500, "line": "DIO0", "level": 0}]})");
  rig.Step(1);
  rig.Set("STREAM_TRIGGER_INDEX", 2000);
  rig.Configure({"FIO_STATE", "SYSTEM_TIMER_20HZ"}, 1000);
  ASSERT_EQ(rig.Start(), 0);
  rig.Step(1);
  EXPECT_TRUE(rig.Take().empty());
  EXPECT_EQ(rig.cl().Get("STREAM_ENABLE"), 1);  // armed
  rig.Step(1);                                  // the event at 2.5 s, then 500 ms of scans
  rig.Take();
  const std::vector<uint16_t> fio = rig.taken().Entry(0), timer = rig.taken().Entry(1);
  ASSERT_EQ(fio.size(), 501u);
  EXPECT_EQ(timer[0], 50);  // 2.5 s at 20 Hz
  EXPECT_EQ(fio[0], 0xFC);  // the bench holds DIO0, and with it FIO1, low
}

// The lines' edges to come are known: a batch that a trigger or the
// external clock completes is due when it is whole, not at the host's next
// periodic transfer.
TEST(DeviceStream, ATriggeredStreamsBatchIsDueWhenItsLastScanIsMade) {
  Rig rig(Model::kN6, R"({"events": [{"at_ms": 1500, "line": "DIO0", "level": 0}]})");
  const auto start = rig.now();
  auto ms = [&](int v) { return start + std::chrono::milliseconds(v); };
  rig.Set("STREAM_TRIGGER_INDEX", 2000);
  rig.Set("STREAM_HOST_SCANS_PER_READ", 100);
  rig.Set("STREAM_HOST_TRANSFERS_PER_SECOND", 1);
  rig.Configure({"FIO_STATE"}, 1000);
  ASSERT_EQ(rig.Start(), 0);
  EXPECT_EQ(rig.device().NextStreamDue(), ms(1000));  // the host's rate comes first
  rig.Step(1);
  EXPECT_TRUE(rig.Take().empty());
  // The event at 1.5 s starts the stream; scan 99 ends the first batch.
  EXPECT_EQ(rig.device().NextStreamDue(), ms(1599));
  rig.Step(0.599);
  EXPECT_EQ(rig.Take().size(), 1u);
  EXPECT_EQ(rig.taken().scans, 100u);
  EXPECT_EQ(rig.device().NextStreamDue(), ms(1699));
}

TEST(DeviceStream, AnExternallyClockedBatchIsDueAtTheEdgeThatCompletesIt) {
  Rig rig;
  const auto start = rig.now();
  auto ms = [&](int v) { return start + std::chrono::milliseconds(v); };
  rig.Set("STREAM_CLOCK_SOURCE", 2);
  rig.Set("STREAM_EXTERNAL_CLOCK_DIVISOR", 2);
  rig.Set("STREAM_HOST_SCANS_PER_READ", 10);
  rig.Set("STREAM_HOST_TRANSFERS_PER_SECOND", 1);
  rig.Configure({"FIO_STATE"}, 100);
  ASSERT_EQ(rig.Start(), 0);
  rig.Step(1);
  EXPECT_TRUE(rig.Take().empty());
  EXPECT_EQ(rig.device().NextStreamDue(), ms(2000));  // no edges to come
  StartPulses(rig, 250, 100000);                      // pulse k rises at 1 s + k x 10 ms
  // A scan at every second rising edge: scan 9 at pulse 19.
  EXPECT_EQ(rig.device().NextStreamDue(), ms(1190));
  rig.Step(0.19);
  rig.Take();
  EXPECT_EQ(rig.taken().scans, 10u);
  EXPECT_EQ(rig.device().NextStreamDue(), ms(1390));
  // Pulse 20 is seen: one edge of the next scan is counted already.
  rig.Step(0.2);
  rig.Take();
  EXPECT_EQ(rig.taken().scans, 20u);
  EXPECT_EQ(rig.device().NextStreamDue(), ms(1590));
  // The last pulse, 249, makes scan 124: the train ends within the batch.
  rig.Step(0.2);
  rig.Take();
  rig.Set("STREAM_HOST_SCANS_PER_READ", 0);
  EXPECT_EQ(rig.device().NextStreamDue(), ms(2590));  // the host's rate again
}

// A fast clock is looked ahead of in bounded steps: wake-ups before the
// batch, none after it.
TEST(DeviceStream, AFastExternalClocksBatchIsDueWhenWholeAfterAFewLooksAhead) {
  Rig rig;
  const auto start = rig.now();
  rig.Set("STREAM_CLOCK_SOURCE", 2);
  rig.Set("STREAM_HOST_SCANS_PER_READ", 10000);
  rig.Set("STREAM_HOST_TRANSFERS_PER_SECOND", 1);
  rig.Configure({"FIO_STATE"}, 100);
  ASSERT_EQ(rig.Start(), 0);
  rig.Step(1);
  rig.Take();
  StartPulses(rig, 20000, 1000);  // 10 kHz: pulse k rises at 1 s + k x 100 us
  const auto whole = start + std::chrono::microseconds(1999900);  // pulse 9999
  int looks = 0;
  for (auto due = rig.device().NextStreamDue(); rig.taken().scans < 10000;
       due = rig.device().NextStreamDue()) {
    ASSERT_GT(due, rig.now());
    ASSERT_LE(due, whole);
    ASSERT_LT(++looks, 10);
    rig.Step(std::chrono::duration<double>(due - rig.now()).count());
    rig.Take();
  }
  EXPECT_EQ(rig.now(), whole);
  EXPECT_EQ(rig.taken().scans, 10000u);
}

TEST(DeviceStream, TransfersAreDueForEachBatchAtTheHostsRateAndAtTheEnd) {
  Rig rig;
  const auto start = rig.now();
  auto ms = [&](double v) {
    return start + std::chrono::duration_cast<DeviceClock::time_point::duration>(
                       std::chrono::duration<double, std::milli>(v));
  };
  EXPECT_EQ(rig.device().NextStreamDue(), DeviceClock::time_point::max());
  rig.Set("STREAM_HOST_SCANS_PER_READ", 100);
  rig.Set("STREAM_HOST_TRANSFERS_PER_SECOND", 1);
  rig.Configure({"AIN0"}, 1000);
  ASSERT_EQ(rig.Start(), 0);
  EXPECT_EQ(rig.device().NextStreamDue(), ms(99));  // scan 99 completes the first batch
  rig.Step(0.099);
  EXPECT_EQ(rig.Take().size(), 1u);
  EXPECT_EQ(rig.device().NextStreamDue(), ms(199));
  // Without batches: the host's rate, 1/s after the last take.
  rig.Set("STREAM_HOST_SCANS_PER_READ", 0);
  EXPECT_EQ(rig.device().NextStreamDue(), ms(1099));
  // 25 a second: 40 ms after the last take (half the buffer, 8192 scans, is later).
  rig.Set("STREAM_HOST_TRANSFERS_PER_SECOND", 25);
  EXPECT_EQ(rig.device().NextStreamDue(), ms(139));
  // A pending end is due at once, but never sooner than 1 ms after a take.
  rig.Take();
  ASSERT_EQ(rig.Stop(), 0);
  EXPECT_EQ(rig.device().NextStreamDue(), ms(100));
}

// The server's loop as the pump sees it: a time the test sets.
struct FakeLoop : ConnectionLoop {
  Clock::time_point t = Clock::now();
  uint32_t watched = EPOLLIN;
  Clock::time_point now() const override { return t; }
  void Touch(Connection&) override {}
  bool Watch(Connection&, uint32_t events) override {
    watched = events;
    return true;
  }
};

// Between transfers the pump sleeps: its next wake-up is the next transfer's
// due time, the device's, and nothing sooner.
TEST(DeviceStream, ThePumpWakesOnlyWhenTheNextTransferIsDue) {
  Rig rig;
  FakeLoop loop;
  StreamPump pump(&rig.device(), &loop);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  Connection c;
  c.fd.Reset(fds[0]);
  const UniqueFd peer(fds[1]);
  // The host's batches (80 ms) come later than its rate (40 ms after a take).
  rig.Set("STREAM_HOST_SCANS_PER_READ", 1000);
  rig.Set("STREAM_HOST_TRANSFERS_PER_SECOND", 25);
  rig.Configure({"AIN0", "AIN1"}, 12500);
  ASSERT_EQ(rig.Start(), 0);
  ASSERT_TRUE(pump.Attach(c, 0, false));
  std::vector<uint8_t> transfer(StreamPump::kTransfer), got(1 << 16);
  ASSERT_EQ(recv(peer.get(), got.data(), got.size(), 0),
            static_cast<ssize_t>(sizeof proto::kStreamChannelAccepted));
  for (int i = 0; i < 3; ++i) {
    // The device's clock stands still: only the server's moves meanwhile.
    const auto wait = rig.device().NextStreamDue() - rig.now();
    const auto before = StreamPump::Clock::now();
    pump.AfterCommands();  // asks the device again
    const auto after = StreamPump::Clock::now();
    EXPECT_GE(pump.next(), before + wait) << "transfer " << i;
    EXPECT_LE(pump.next(), after + wait) << "transfer " << i;
    // Not due before then.
    loop.t = pump.next() - std::chrono::microseconds(1);
    ASSERT_TRUE(pump.PumpIfDue(transfer));
    EXPECT_EQ(recv(peer.get(), got.data(), got.size(), 0), -1);
    // Its time comes: one transfer goes.
    rig.Step(std::chrono::duration<double>(wait).count());
    loop.t = pump.next();
    ASSERT_TRUE(pump.PumpIfDue(transfer));
    EXPECT_GT(recv(peer.get(), got.data(), got.size(), 0), 0) << "transfer " << i;
    EXPECT_EQ(loop.watched, uint32_t{EPOLLIN});
  }
}

}  // namespace
}  // namespace qvd::device::testing
