// Signal generators on the bench, on a clock the tests step: each is
// evaluated at the moment of each sample or edge, and everything that
// watches a net sees a generator's edges at their times.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "device_test_client.h"
#include "qvd/device/bench.h"
#include "qvd/protocol/calibration.h"
#include "qvd/protocol/stream_frame.h"
#include "stepped_device.h"
#include "subsystems/models.h"

namespace qvd::device::testing {
namespace {

constexpr double kPi = 3.141592653589793;

// A stepped device with its client, plus the shorthands the stream tests share. The usual order is
// Configure, Start, Step, then Scans; Calibration and Count turn the raw counts into volts and
// give the tolerance for comparing them.
class Rig : public SteppedRig {
 public:
  explicit Rig(Model m, const std::string& bench) : SteppedRig(m, bench), model_(m) {}

  // The client answers -1 when a write is accepted. A failed ASSERT here leaves only Set, not the
  // calling test, so the test runs on with the register unwritten and the failure names the
  // register.
  void Set(const char* name, double v) { ASSERT_EQ(cl_->Set(name, v), -1) << name; }
  // The order of names is the order of samples within each scan, so the test finds names[c] at
  // scan[c]. This only writes the setup; nothing runs until Start.
  void Configure(const std::vector<const char*>& names, double rate) {
    Set("STREAM_NUM_ADDRESSES", static_cast<double>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string reg = "STREAM_SCANLIST_ADDRESS" + std::to_string(i);
      Set(reg.c_str(), R(names[i]).address);
    }
    Set("STREAM_SCANRATE_HZ", rate);
  }
  void Start() { Set("STREAM_ENABLE", 1); }

  // Every sample of each scan taken so far, by scan.
  std::vector<std::vector<uint16_t>> Scans() {
    // Decoded scans are appended to scans_, so a second call returns the earlier scans as well as
    // the new ones.
    std::vector<uint8_t> buf(1 << 22);
    const size_t n = d_->TakeStream(buf.data(), buf.size());
    // The taken bytes hold whole frames back to back. Each decode reports its frame's length in
    // size, and that moves at to the next one.
    for (size_t at = 0; at < n;) {
      proto::StreamFrameHeader h;
      const uint8_t* payload;
      size_t size;
      EXPECT_EQ(proto::DecodeStreamFrame(buf.data() + at, n - at, &h, &payload, &size),
                proto::StreamDecode::kFrame);
      // The tests take a scan's index for its time, which holds only if no scan was skipped.
      EXPECT_EQ(h.skipped, 0u);
      // Samples lie scan after scan, channels in scan list order: with two channels, the second
      // sample of scan 3 is number 3 * 2 + 1 = 7.
      for (size_t s = 0; s < h.scans; ++s) {
        std::vector<uint16_t> scan;
        for (size_t c = 0; c < h.samples_per_scan; ++c)
          scan.push_back(proto::StreamSample(payload, s * h.samples_per_scan + c));
        scans_.push_back(scan);
      }
      at += size;
    }
    return scans_;
  }

  // An input at the 10 V range, as calibration memory says.
  proto::AinCalibration Calibration(int ain) {
    // Calibration belongs to one unit, so the serial number is read from the device itself and the
    // record is built for that model and serial.
    const uint32_t serial = static_cast<uint32_t>(cl_->Get("SERIAL_NUMBER"));
    return proto::AinCalibrationFor(CalibrationRecord(model_, serial).data(), model_ == Model::kN2,
                                    ain, 10, 0);
  }
  // Volts of one count.
  double Count(int ain) { return Calibration(ain).positive_slope; }

 private:
  Model model_;
  // Grows with every call of Scans and is never cleared; a rig therefore serves one stream.
  std::vector<std::vector<uint16_t>> scans_;
};

const Model kModels[] = {Model::kN2, Model::kN6, Model::kN6Net};

// A directory of the test's own for fixture files.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/qvd_signals_XXXXXX";
    path = mkdtemp(t);
  }
  // Runs at the end of the test's scope, also when an ASSERT returns early, and takes every file
  // written here along.
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before its path is returned. Binary mode keeps line ends and WAV bytes as
    // given.
    std::ofstream(path + "/" + name, std::ios::binary) << bytes;
    return path + "/" + name;
  }
};

// A mono 16-bit PCM WAV file.
std::string Wav(const std::vector<int16_t>& samples, uint32_t rate, uint16_t channels = 1) {
  // The channel count changes only the header fields; samples are written in the order given, so
  // for stereo they count as interleaved. Four samples with two channels make two frames.
  std::string b;
  auto u32 = [&](uint32_t v) {
    // WAV numbers are little-endian, low byte first: a rate of 500, 0x1F4, becomes F4 01 00 00.
    for (int i = 0; i < 4; ++i) b += static_cast<char>(v >> (8 * i));
  };
  auto u16 = [&](uint16_t v) {
    b += static_cast<char>(v);
    b += static_cast<char>(v >> 8);
  };
  const uint32_t data = static_cast<uint32_t>(2 * samples.size());
  b += "RIFF";
  // The RIFF size counts what follows it: 4 bytes of WAVE, 24 of the fmt chunk and 8 of the data
  // chunk's header make 36, then the samples. Three samples give 36 + 6 = 42.
  u32(36 + data);
  b += "WAVEfmt ";
  // The length of the fmt chunk's body, the six fields up to the bits per sample; the format tag 1
  // after it means plain PCM.
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  // Bytes per second, then below it bytes per frame: 500 Hz mono gives 1000 and 2.
  u32(rate * 2 * channels);
  u16(static_cast<uint16_t>(2 * channels));
  u16(16);
  b += "data";
  u32(data);
  // The cast keeps the two's complement bits, so -8192 is stored as 0xE000.
  for (int16_t s : samples) u16(static_cast<uint16_t>(s));
  return b;
}

// Recovers the sine from 1000 streamed samples by a Fourier sum and compares amplitude, offset and
// phase with the bench's settings, each to within one count. The empty wires list matters: by
// default AIN0 is wired to DAC0, and a wired input takes no generator.
TEST(DeviceSignals, AStreamOfASineGivesBackItsAmplitudeFrequencyAndPhase) {
  const double amplitude = 2.5, offset = 0.75, phase = 30 * kPi / 180;
  for (Model m : kModels) {
    SCOPED_TRACE(static_cast<int>(m));
    Rig rig(m, R"({"wires": [], "inputs": {"AIN0": {"sine": {"amplitude": 2.5, "frequency": 50,
                                                 "offset": 0.75, "phase_deg": 30},
                                        "noise": 0}}})");
    rig.Step(0.0123);  // the stream starts within a period, not at time 0
    rig.Configure({"AIN0"}, 1000);
    rig.Start();
    rig.Step(1);
    const auto scans = rig.Scans();
    // The loop below indexes the first 1000 scans, so fewer must end the test here. One more is
    // fine, as a scan can fall on both ends of the second.
    ASSERT_GE(scans.size(), 1000u);
    const proto::AinCalibration cal = rig.Calibration(0);
    std::vector<double> v;
    // Exactly 1000 samples span 50 whole periods. With a broken period the sine would leak into
    // other bins and the mean would no longer be the offset.
    for (size_t k = 0; k < 1000; ++k) v.push_back(proto::CountsToVolts(cal, scans[k][0]));
    // The DFT's strongest bin is the frequency: 1 s of samples, 1 Hz bins.
    auto bin = [&](int f, double* re, double* im) {
      *re = *im = 0;
      // Projects the samples on a cosine and a sine of f Hz. The factor 2 / 1000 makes the length
      // of (re, im) the amplitude itself, 2.5 V at 50 Hz.
      for (size_t k = 0; k < v.size(); ++k) {
        *re += v[k] * std::cos(2 * kPi * f * k / 1000.0) * 2 / 1000;
        *im += v[k] * std::sin(2 * kPi * f * k / 1000.0) * 2 / 1000;
      }
    };
    int peak = 0;
    double best = 0, re, im;
    // Starts at 1 to leave out the constant offset, and stops below 500 Hz, half the scan rate,
    // above which bins mirror the lower ones.
    for (int f = 1; f < 500; ++f) {
      bin(f, &re, &im);
      if (std::hypot(re, im) > best) best = std::hypot(re, im), peak = f;
    }
    EXPECT_EQ(peak, 50);
    // Scan k at 12.3 ms + k ms: offset + A sin(wt + p) = offset + a cos(wk) + b sin(wk).
    bin(50, &re, &im);
    const double count = rig.Count(0);
    EXPECT_NEAR(std::hypot(re, im), amplitude, count);
    // Over whole periods the sine sums to zero, so what is left of the mean is the offset.
    double mean = 0;
    for (double x : v) mean += x / 1000;
    EXPECT_NEAR(mean, offset, count);
    // With a = A sin(w t0 + p) and b = A cos(w t0 + p), atan2(a, b) is the phase at the first
    // scan. Taking off the 0.0123 * 50 = 0.615 turns run before it leaves the phase at time 0.
    const double got = std::atan2(re, im) - 2 * kPi * 50 * 0.0123;
    // atan2 wraps, so the difference can be a whole turn out: 0.615 + 0.083 turns comes back as
    // -0.302, and the difference from 30 degrees is then -1 turn. The remainder makes that 0.
    const double err = std::remainder(got - phase, 2 * kPi);
    // A small phase error shifts a sine by at most the error times its amplitude, which puts this
    // check in volts too.
    EXPECT_LT(std::fabs(err) * amplitude, count);
  }
}

// Uses the steep sawteeth as a clock: the voltage of each sample tells when within its scan it was
// taken.
TEST(DeviceSignals, TheSamplesOfAScanFollowOneAnotherAfterTheirSettlingTime) {
  // Sawteeth of 1 ms rise 20 V a millisecond: a microsecond shows as 20 mV.
  Rig rig(Model::kN6, R"({"inputs": {
      "AIN2": {"sawtooth": {"amplitude": 10, "frequency": 1000}, "noise": 0},
      "AIN3": {"sawtooth": {"amplitude": 10, "frequency": 1000}, "noise": 0}}})");
  rig.Set("STREAM_SETTLING_US", 50);
  // Scans 10 ms apart are ten whole sawtooth periods apart, so every scan meets the same part of
  // the wave and expects the same values.
  rig.Configure({"AIN2", "AIN3"}, 100);
  rig.Start();
  // Scans start at 0, 10, 20 and 30 ms; the time beyond the last start lets it finish, and the
  // next is not yet due.
  rig.Step(0.0355);
  const auto scans = rig.Scans();
  ASSERT_EQ(scans.size(), 4u);
  const proto::AinCalibration cal = rig.Calibration(2);
  // Each 10 us of conversion at resolution 0 and its 50 us of settling:
  // AIN2 at 50 us into each scan, AIN3 at 110 us.
  for (const auto& scan : scans) {
    // A sawtooth starts its period at the bottom: 50 us in, it stands at -9 V, and 110 us in, at
    // -7.8 V.
    EXPECT_NEAR(proto::CountsToVolts(cal, scan[0]), -10 + 20 * 0.050, rig.Count(2));
    EXPECT_NEAR(proto::CountsToVolts(rig.Calibration(3), scan[1]), -10 + 20 * 0.110, rig.Count(3));
  }
}

TEST(DeviceSignals, ACommandReadsTheSignalAtTheTimeItIsServed) {
  Rig rig(Model::kN6, R"({"inputs": {
      "AIN2": {"triangle": {"amplitude": 4, "frequency": 10}, "noise": 0},
      "AIN3": {"sawtooth": {"amplitude": 1, "frequency": 10, "offset": 5}, "noise": 0},
      "AIN4": {"square": {"amplitude": 3, "frequency": 10, "duty": 0.25}, "noise": 0}}})");
  // Per period of 100 ms: the triangle from -4 to 4 and back, the sawtooth
  // from 4 to 6, the square at 3 for its first quarter, then at -3.
  const struct {
    // Worked for 24 ms: the triangle has done 24/50 of its 8 V rise, -4 + 3.84 = -0.16. At 25 ms
    // the square is already low, so its high part excludes its end. 1010 ms is 10 ms into the
    // eleventh period.
    double at_ms, triangle, sawtooth, square;
  } steps[] = {{0, -4, 4, 3},  {24, -0.16, 4.48, 3}, {25, 0, 4.5, -3},
               {50, 4, 5, -3}, {75, 0, 5.5, -3},     {1010, -2.4, 4.2, 3}};
  double at = 0;
  for (const auto& s : steps) {
    // Step takes seconds to advance, not a time to reach, so the previous row's time is taken off.
    rig.Step((s.at_ms - at) / 1000);
    at = s.at_ms;
    EXPECT_NEAR(rig.cl().Get("AIN2"), s.triangle, 1e-5) << s.at_ms;
    EXPECT_NEAR(rig.cl().Get("AIN3"), s.sawtooth, 1e-5) << s.at_ms;
    EXPECT_NEAR(rig.cl().Get("AIN4"), s.square, 1e-5) << s.at_ms;
  }
}

// CIO2 is DIO18, so the counter registers of DIO18 see the clock on that line.
TEST(DeviceSignals, TheCounterCountsEveryEdgeOfAClockOnItsNet) {
  for (Model m : {Model::kN2, Model::kN6}) {
    SCOPED_TRACE(static_cast<int>(m));
    Rig rig(m, R"({"inputs": {"CIO2": {"clock": {"frequency": 1000, "phase_deg": 90}}}})");
    // 0.3 ms into a period. With 90 degrees of phase the clock rises 0.75 ms into each, so both
    // ends of the counted second stay clear of an edge.
    rig.Step(0.2503);
    rig.Set("DIO18_EF_INDEX", 7);
    rig.Set("DIO18_EF_ENABLE", 1);
    rig.Step(1);
    // One count for each period; counting both rising and falling edges would give 2000.
    EXPECT_EQ(rig.cl().Get("DIO18_EF_READ_A"), 1000);
    // A digital input reads the clock's level: 90 degrees on, high for the
    // first quarter of each period, low from 0.25 ms to 0.75 ms.
    EXPECT_EQ(rig.cl().Get("CIO2"), 0);  // 1.2503 s
    rig.Step(0.0005);
    EXPECT_EQ(rig.cl().Get("CIO2"), 1);  // 1.2508 s
  }
}

TEST(DeviceSignals, AFastClockCountsExactlyOverADay) {
  Rig rig(Model::kN6, R"({"inputs": {"CIO2": {"clock": {"frequency": 50000, "duty": 0.1}}}})");
  // Moves half a period past the rising edge at time 0, so counting begins while the clock is low
  // and the next rise, at 20 us, is the first counted.
  rig.Step(0.00001);
  rig.Set("DIO18_EF_INDEX", 7);
  rig.Set("DIO18_EF_ENABLE", 1);
  // The whole day passes in a single step, so the count must come out exact however far the clock
  // jumps.
  rig.Step(86400);
  // 32-bit READ_A: 4.32e9 edges roll over.
  EXPECT_EQ(rig.cl().Get("DIO18_EF_READ_A"), std::fmod(50000.0 * 86400, 4294967296.0));
}

// Takes one scan for each rising edge of the outside clock and checks each scan's time by the
// voltage it caught.
TEST(DeviceSignals, AClockOnTheExternalClockInputPacesAStreamExactly) {
  for (Model m : {Model::kN6, Model::kN6Net}) {
    SCOPED_TRACE(static_cast<int>(m));
    // The sawtooth rises 20 V a second: each scan's value says its time.
    Rig rig(m, R"({"inputs": {"CIO3": {"clock": {"frequency": 1000, "duty": 0.3}},
                              "AIN2": {"sawtooth": {"amplitude": 10, "frequency": 1},
                                       "noise": 0}}})");
    // Starts between two rising edges, so the first scan must wait for the one at 501 ms.
    rig.Step(0.5003);
    rig.Set("STREAM_CLOCK_SOURCE", 2);
    rig.Set("STREAM_EXTERNAL_CLOCK_DIVISOR", 1);
    rig.Configure({"AIN2"}, 1000);
    rig.Start();
    rig.Step(1);
    const auto scans = rig.Scans();
    ASSERT_EQ(scans.size(), 1000u);  // the rising edges at 501 ms to 1500 ms
    const proto::AinCalibration cal = rig.Calibration(2);
    for (size_t k = 0; k < scans.size(); ++k) {
      // The sawtooth starts again at each whole second: scan 0 at 0.501 s expects 0.02 V, scan 499
      // at 1.000 s expects -10 V. A lost or doubled scan would shift the later ones by 20 mV, far
      // more than one count.
      const double t = static_cast<double>(501 + k) / 1000;
      EXPECT_NEAR(proto::CountsToVolts(cal, scans[k][0]), -10 + 20 * (t - std::floor(t)),
                  rig.Count(2))
          << k;
    }
  }
}

// Bit k of the pattern holds from k ms to k + 1 ms, so the line first rises at 3 ms; the stream
// enabled at time 0 must take no scan before then.
TEST(DeviceSignals, APatternTriggersAStreamAtItsFirstEdge) {
  Rig rig(Model::kN6, R"({"inputs": {"FIO0": {"pattern": {"bits": "0001101", "rate": 1000,
                                                           "loop": false}}}})");
  rig.Set("STREAM_TRIGGER_INDEX", 2000);
  rig.Configure({"FIO_STATE"}, 1000);
  rig.Start();
  // From the trigger at 3 ms, one scan each millisecond up to 12 ms makes ten.
  rig.Step(0.0125);
  const auto scans = rig.Scans();
  // The first edge at 3 ms; then bits 3-6, and the last holds.
  const std::vector<int> fio0 = {1, 1, 0, 1, 1, 1, 1, 1, 1, 1};
  ASSERT_EQ(scans.size(), fio0.size());
  // FIO0 is bit 0 of FIO_STATE; the other lines are masked off.
  for (size_t k = 0; k < scans.size(); ++k) EXPECT_EQ(scans[k][0] & 1, fio0[k]) << k;
}

TEST(DeviceSignals, AFilePlaysBackAndLoops) {
  TempDir dir;
  // Mixes a CRLF line end and a blank line into the text; neither may add or spoil a sample, so
  // the file holds 1, 2.5 and -3.
  dir.Write("wave.csv", "1\n2.5\r\n\n-3\n");
  dir.Write("wave.wav", Wav({16384, -8192, 32767}, 500));
  // A bench file's relative paths start beside it.
  const std::string bench = dir.Write("bench.json", R"({"inputs": {
      "AIN2": {"file": "wave.csv", "rate": 1000, "noise": 0},
      "AIN3": {"file": "wave.wav", "noise": 0},
      "AIN4": {"file": "wave.csv", "rate": 1000, "loop": false, "noise": 0}}})");
  DeviceOptions o = ModelOptions(Model::kN6);
  std::string error;
  // The bench is loaded from its file, not from text as Rig does, because only then is there a
  // directory for the relative paths to start from.
  o.bench = Bench::FromFile(bench, &error);
  ASSERT_NE(o.bench, nullptr) << error;
  auto clock = std::make_shared<ManualClock>();
  auto d = MakeDevice(o, clock);
  Client cl(*d);
  // WAV samples are fractions of 10 V, at the file's rate of 500 Hz.
  const double csv[] = {1, 2.5, -3}, wav[] = {5, -2.5, 32767 / 3276.8};
  // 14 ms go round both loops more than once. The CSV moves on each millisecond, the WAV every
  // second one, wrapping at 6 ms; AIN4 does not loop and stays at its last sample, -3, from 2 ms
  // on.
  for (int ms = 0; ms < 14; ++ms) {
    EXPECT_NEAR(cl.Get("AIN2"), csv[ms % 3], 1e-5) << ms;
    EXPECT_NEAR(cl.Get("AIN3"), wav[ms / 2 % 3], 1e-5) << ms;
    EXPECT_NEAR(cl.Get("AIN4"), csv[std::min(ms, 2)], 1e-5) << ms;
    clock->t += std::chrono::milliseconds(1);
  }
}

// The file plays at twice the scan rate, so each scan skips a sample and the stream sees only 0
// and 2 in turn.
TEST(DeviceSignals, AStreamSamplesAFileAtEachScan) {
  TempDir dir;
  const std::string csv = dir.Write("steps.csv", "0\n1\n2\n3\n");
  Rig rig(Model::kN6,
          R"({"inputs": {"AIN2": {"file": ")" + csv + R"(", "rate": 2000, "noise": 0}}})");
  rig.Configure({"AIN2"}, 1000);
  rig.Start();
  // Scans at 0 to 10 ms, both included, make 11.
  rig.Step(0.0105);
  const auto scans = rig.Scans();
  ASSERT_EQ(scans.size(), 11u);
  const proto::AinCalibration cal = rig.Calibration(2);
  // Scan k at k ms sees sample 2k of the loop of 4.
  for (size_t k = 0; k < scans.size(); ++k)
    EXPECT_NEAR(proto::CountsToVolts(cal, scans[k][0]), 2.0 * (k % 2), rig.Count(2)) << k;
}

// The clock's period is 100 ms, high for the first half. The drive at 10 ms pulls the line low
// against it.
TEST(DeviceSignals, ADriveOfAClockedLineHoldsUntilTheClocksNextEdge) {
  Rig rig(Model::kN6, R"({"inputs": {"CIO2": {"clock": {"frequency": 10}}}})");
  rig.Step(0.01);
  EXPECT_EQ(rig.cl().Get("CIO2"), 1);
  std::string error;
  ASSERT_TRUE(rig.device().DriveLine("CIO2", 0, &error)) << error;
  // At 40 ms the clock alone would still be high, so a 0 shows that the drive holds.
  rig.Step(0.03);
  EXPECT_EQ(rig.cl().Get("CIO2"), 0);  // 40 ms
  rig.Step(0.02);
  EXPECT_EQ(rig.cl().Get("CIO2"), 0);  // 60 ms: the clock's own low
  // The rise at 100 ms has passed by now; a drive that outlived the clock's edges would still read
  // 0 here.
  rig.Step(0.05);
  EXPECT_EQ(rig.cl().Get("CIO2"), 1);  // 110 ms
}

TEST(DeviceSignals, AWatcherSeesTheNetsWithoutNoise) {
  Rig rig(Model::kN6, R"({"inputs": {"AIN2": {"sine": {"amplitude": 3, "frequency": 1},
                                              "noise": 0.5},
                                     "CIO2": {"clock": {"frequency": 2}}}})");
  rig.Set("DAC0", 1.5);
  // A quarter period of the 1 Hz sine is its peak, exactly 3 V. The 0.5 of noise on the input
  // would show up in the exact comparison below if the levels carried it.
  rig.Step(0.25);
  const NetLevels n = rig.device().Levels();
  EXPECT_EQ(n.seconds, 0.25);
  EXPECT_DOUBLE_EQ(n.ain[2], 3);
  EXPECT_NEAR(n.ain[0], 1.5, 0.01);  // DAC0's wire
  // The clock is low in the second half of its period; its net too.
  EXPECT_EQ(n.dio >> 18 & 1, 0u);
  // Bit 18 is CIO2 and bit 0 is FIO0, which the default wiring joins to it, so both show the
  // clock.
  EXPECT_EQ(n.dio >> 0 & 1, 0u);
  rig.Step(0.25);
  // At 0.5 s the 2 Hz clock begins its second period and is high again.
  EXPECT_EQ(rig.device().Levels().dio >> 18 & 1, 1u);
}

// Runs each faulty bench through the parser, which must return null and say which input and which
// setting is at fault.
TEST(DeviceSignals, BadGeneratorsAreRefusedWithAMessageNamingThem) {
  // The files must outlast the loop at the end, which is where they are read.
  TempDir dir;
  const std::string bad = dir.Write("bad.csv", "1\n2\nvolts\n");
  const std::string loud = dir.Write("loud.csv", "1\n12\n");
  const std::string good = dir.Write("good.csv", "1\n");
  // Blank lines are skipped, so this readable file still comes out without a single sample.
  const std::string empty = dir.Write("empty.csv", "\n\n");
  const std::string stereo = dir.Write("stereo.wav", Wav({1, 2, 3, 4}, 1000, 2));
  const std::string junk = dir.Write("junk.wav", "RIFF not really");
  // Only the path is made up here; no such file is written.
  const std::string missing = dir.path + "/missing.csv";
  // Several cases sit just past a limit: 50001 Hz against 50000, and 2^20 + 1 bits against
  // 1048576. A sawtooth of 1 V at offset -10 is refused for their sum, which reaches -11 V. The
  // last case gives no wires, so it relies on the default wire between FIO0 and CIO2.
  struct Case {
    std::string json;
    // A part of the message is enough, so a case can leave out text that varies, such as the
    // system's reason after "cannot read it: ".
    std::string says;
  } cases[] = {
      {R"({"inputs": {"AIN3": {"sine": {"amplitude": 1, "frequncy": 5}}}})",
       "bench: input AIN3: sine: unknown key \"frequncy\""},
      {R"({"inputs": {"AIN3": {"sine": {"amplitude": 1}}}})",
       "bench: input AIN3: sine: needs frequency"},
      {R"({"inputs": {"AIN3": {"sine": {"frequency": 5}}}})",
       "bench: input AIN3: sine: needs amplitude"},
      {R"({"inputs": {"AIN3": {"triangle": {"amplitude": 1, "frequency": 50001}}}})",
       "bench: input AIN3: triangle: frequency must be from 1e-06 Hz to 50000 Hz, half the "
       "fastest stream rate"},
      {R"({"inputs": {"AIN3": {"sine": {"amplitude": 1, "frequency": 0}}}})",
       "frequency must be from 1e-06 Hz"},
      {R"({"inputs": {"AIN3": {"sine": {"amplitude": 11, "frequency": 5}}}})",
       "bench: input AIN3: sine: offset and amplitude reach beyond +-10.5 V"},
      {R"({"inputs": {"AIN3": {"sawtooth": {"amplitude": 1, "frequency": 5, "offset": -10}}}})",
       "bench: input AIN3: sawtooth: offset and amplitude reach beyond +-10.5 V"},
      {R"({"inputs": {"AIN3": {"sine": {"amplitude": -1, "frequency": 5}}}})",
       "amplitude must be 0 or more"},
      {R"({"inputs": {"AIN3": {"sine": {"amplitude": 1, "frequency": 5, "duty": 0.5}}}})",
       "unknown key \"duty\""},
      {R"({"inputs": {"AIN3": {"square": {"amplitude": 1, "frequency": 5, "duty": 1}}}})",
       "bench: input AIN3: square: duty must be above 0 and below 1"},
      {R"({"inputs": {"AIN3": {"sine": {"amplitude": "1", "frequency": 5}}}})",
       "sine: amplitude must be a number"},
      {R"({"inputs": {"AIN3": {"sine": 5}}})", "bench: input AIN3: sine: expected an object"},
      {R"({"inputs": {"AIN3": {"sine": {"amplitude": 1, "frequency": 5},
                               "square": {"amplitude": 1, "frequency": 5}}}})",
       "bench: input AIN3: give one of sine, square, triangle, sawtooth and file"},
      {R"({"inputs": {"AIN3": {"volts": 1, "sine": {"amplitude": 1, "frequency": 5}}}})",
       "bench: input AIN3: volts is a constant signal, and a generator is given too"},
      {R"({"inputs": {"AIN3": {"sine": {"amplitude": 1, "frequency": 5}, "rate": 5}}})",
       "bench: input AIN3: rate and loop go with file"},
      {R"({"wires": [["DAC0", "AIN3"]], "inputs": {"AIN3": {"sine": {"amplitude": 1,
          "frequency": 5}}}})",
       "bench: input AIN3: the input is wired to a DAC"},
      {R"({"inputs": {"AIN3": {"clock": {"frequency": 5}}}})",
       "bench: input AIN3: unknown key \"clock\""},
      {R"({"inputs": {"FIO0": {"sine": {"amplitude": 1, "frequency": 5}}}})",
       "bench: input FIO0: unknown key \"sine\""},
      {R"({"inputs": {"AIN3": {"file": ")" + missing + R"(", "rate": 10}}})",
       "bench: input AIN3: file " + missing + ": cannot read it: "},
      {R"({"inputs": {"AIN3": {"file": ")" + bad + R"(", "rate": 10}}})",
       "bench: input AIN3: file " + bad + ": line 3: \"volts\" is not a number"},
      {R"({"inputs": {"AIN3": {"file": ")" + loud + R"(", "rate": 10}}})",
       "bench: input AIN3: file " + loud + ": line 2: 12 V is beyond +-10.5 V"},
      {R"({"inputs": {"AIN3": {"file": ")" + empty + R"(", "rate": 10}}})",
       "bench: input AIN3: file " + empty + ": holds no samples"},
      {R"({"inputs": {"AIN3": {"file": ")" + stereo + R"("}}})",
       "bench: input AIN3: file " + stereo + ": has 2 channels; an input takes one"},
      {R"({"inputs": {"AIN3": {"file": ")" + junk + R"("}}})",
       "bench: input AIN3: file " + junk + ": not a WAV file that can be read"},
      {R"({"inputs": {"AIN3": {"file": ")" + good + R"("}}})", "bench: input AIN3: needs rate"},
      {R"({"inputs": {"AIN3": {"file": ")" + good + R"(", "rate": 200000}}})",
       "bench: input AIN3: rate must be from 1e-06 Hz to 100000 Hz, the fastest stream rate"},
      {R"({"inputs": {"AIN3": {"file": ")" + good + R"(", "rate": 10, "loop": 1}}})",
       "bench: input AIN3: loop must be true or false"},
      {R"({"inputs": {"AIN3": {"file": 5, "rate": 10}}})",
       "bench: input AIN3: file must be a path"},
      {R"({"inputs": {"FIO0": {"clock": {"frequency": 60000}}}})",
       "bench: input FIO0: clock: frequency must be from 1e-06 Hz to 50000 Hz"},
      {R"({"inputs": {"FIO0": {"clock": {"frequency": 5, "duty": 0}}}})",
       "bench: input FIO0: clock: duty must be above 0 and below 1"},
      {R"({"inputs": {"FIO0": {"clock": {"frequency": 5, "phase": 3}}}})",
       "bench: input FIO0: clock: unknown key \"phase\""},
      {R"({"inputs": {"FIO0": {"clock": {"frequency": 5}, "level": 1}}})",
       "bench: input FIO0: level is a constant signal, and a generator is given too"},
      {R"({"inputs": {"FIO0": {"pattern": {"bits": "0120", "rate": 10}}}})",
       "bench: input FIO0: pattern: bits must be a text of 0s and 1s"},
      {R"({"inputs": {"FIO0": {"pattern": {"bits": ")" + std::string((1 << 20) + 1, '1') +
           R"(", "rate": 10}}}})",
       "bench: input FIO0: pattern: bits must be at most 1048576 long"},
      {R"({"inputs": {"FIO0": {"pattern": {"bits": "01"}}}})",
       "bench: input FIO0: pattern: needs rate"},
      {R"({"inputs": {"FIO0": {"pattern": {"bits": "01", "rate": 10}, "clock": {"frequency":
          5}}}})",
       "bench: input FIO0: give one of clock and pattern"},
      {R"({"inputs": {"FIO0": {"clock": {"frequency": 5}}, "CIO2": {"level": 0}}})",
       "bench: FIO0 and CIO2 are both driven from outside, and a wire joins them"},
  };
  for (const Case& c : cases) {
    std::string error;
    // EXPECT rather than ASSERT lets the remaining cases run after one fails, and the JSON printed
    // with it tells which.
    EXPECT_EQ(Bench::FromJson(c.json, &error), nullptr) << c.json;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.json << "\n -> " << error;
  }
}

}  // namespace
}  // namespace qvd::device::testing
