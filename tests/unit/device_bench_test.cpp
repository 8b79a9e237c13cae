/*
 * Checks the bench, the JSON description of what is connected to a simulated device: wires between
 * lines, driven inputs, timed events, noise and WiFi networks. Tests of behaviour load a bench,
 * create a device on it and then write and read registers by name through a Client, whose Set
 * gives -1 on success. Tests of loading need no device: they expect a null bench and compare the
 * error text, or inspect the loaded bench directly. Time matters only to the event test, which
 * gives the device a clock that it moves by hand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device_test_client.h"
#include "qvd/device/bench.h"

namespace qvd::device::testing {
namespace {

namespace fs = std::filesystem;

// A bench that does not load is recorded as a failure but does not stop the test here, because
// ASSERT macros need a function that returns void. The error text from the loader is then the
// thing to look at first.
std::unique_ptr<Device> WithBench(Model m, const std::string& json) {
  std::string error;
  DeviceOptions o;
  o.model = m;
  o.bench = Bench::FromJson(json, &error);
  EXPECT_NE(o.bench, nullptr) << error;
  std::string message;
  return Device::Create(o, &message);
}

// The exact comparisons work because the driven inputs set their noise to 0 and a wired input
// repeats its output's value.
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
  // AIN1 has neither a wire nor an input in this bench, so it reads nothing but noise, here under
  // 1 mV. In the default wiring it follows DAC1 and would read 2 V, so this also shows that the
  // file's wires replace the default ones.
  EXPECT_LT(std::fabs(cl.Get("AIN1")), 0.001);
  EXPECT_EQ(cl.Get("FIO3"), 0);
  ASSERT_EQ(cl.Set("EIO0", 0), -1);
  EXPECT_EQ(cl.Get("CIO1"), 0);
  ASSERT_EQ(cl.Set("FIO0", 0), -1);
  EXPECT_EQ(cl.Get("FIO1"), 1);  // the default wires are replaced
}

// Loaded for one model, a bench is checked on that model's wiring only, and
// the message names the lines as the file does.
TEST(DeviceBench, TwoDrivesOnOneNetAreCheckedOnTheModelsWiring) {
  // FIO6 and CIO2 share a net on the N2, CIO2 and CIO3 on the N6.
  const std::string both = R"({"inputs": {"FIO6": {"level": 1}, "CIO2": {"level": 0}},
                               "events": [{"at_ms": 5, "line": "CIO3", "level": 1}]})";
  // DIO18 is another name for CIO2, so on the N2 this is the same clash as in the text above. The
  // message must still say DIO18, as the file does.
  const std::string n2_only = R"({"inputs": {"FIO6": {"level": 1}, "DIO18": {"level": 0}}})";
  // A case without a model is loaded for no particular device. The text in both clashes on either
  // wiring, and the N2's is the one reported then.
  struct Case {
    std::string json;
    std::optional<Model> model;
    const char* says;  // empty: loads
  } cases[] = {
      {both, Model::kN6,
       "bench: CIO2 and CIO3 are both driven from outside, and a wire joins them (the default "
       "wiring of the N6)"},
      {both, Model::kN6Net,
       "bench: CIO2 and CIO3 are both driven from outside, and a wire "
       "joins them (the default wiring of the N6-Net)"},
      {both, Model::kN2,
       "bench: FIO6 and CIO2 are both driven from outside, and a wire joins them (the default "
       "wiring of the N2)"},
      {both, std::nullopt, "(the default wiring of the N2)"},
      {n2_only, Model::kN6, ""},
      {n2_only, Model::kN2, "bench: FIO6 and DIO18 are both driven from outside"},
      {R"({"wires": [["EIO0", "EIO1"]], "inputs": {"EIO1": {"level": 1}, "EIO0": {"level": 0}}})",
       Model::kN6, "bench: EIO0 and EIO1 are both driven from outside, and a wire joins them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string error;
    const auto bench = Bench::FromJson(c.json, &error, c.model);
    // These lines clash only on the N2's wiring, so loading for the N6 has to succeed and there is
    // no message to compare.
    if (!*c.says) {
      EXPECT_NE(bench, nullptr) << error;
      continue;
    }
    EXPECT_EQ(bench, nullptr);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// Every text here must be refused as a whole, with a message that contains the given part. No
// model is passed, so a clash in the default wiring of either model is enough: FIO0 with CIO2 is
// refused for the N6, FIO6 with CIO2 for the N2. An event counts as a drive just as an input does.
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
      {R"({"inputs": {"AIN14": {"volts": 1}}})", "unknown key \"volts\""},
      {R"({"inputs": {"AIN14": {"kelvin": 500}}})", "between 200 and 400"},
      {R"({"wires": [["FIO0", "FIO1"], ["FIO1", "FIO2"]]})", "one wire"},
      {R"({"wires": [["FIO0", "FIO1", "FIO0"]]})", "listed twice"},
      {R"({"wires": [["DAC0", "AIN0", "AIN1"]]})", "joins"},
      {R"({"inputs": {"FIO0": {"level": 1}, "CIO2": {"level": 0}}})",
       "bench: FIO0 and CIO2 are both driven from outside, and a wire joins them (the default "
       "wiring of the N6)"},
      {R"({"inputs": {"FIO6": {"level": 1}}, "events": [{"at_ms": 5, "line": "CIO2", "level": 0}]})",
       "(the default wiring of the N2)"},
      {R"({"events": [{"at_ms": 5, "line": "DIO0", "level": 0, "edge": 1}]})",
       "unknown key \"edge\""},
      {R"({"events": [{"at_ms": 5, "line": "AIN0", "level": 0}]})", "digital line"},
      {R"({"events": [{"at_ms": -1, "line": "DIO0", "level": 0}]})", "at_ms"},
      {R"({"events": [{"line": "DIO0", "level": 0}]})", "needs at_ms, line and level"},
      {R"({"wires": [["DAC0", "FIO2"]]})", "joins"},
      {R"({"noise": -1})", "noise"},
      {R"({"noise": 11})", "bench: noise must be between 0 and 10 volts"},
      {R"({"inputs": {"AIN2": {"noise": 10.5}}})",
       "bench: input AIN2: noise must be between 0 and 10 volts"},
      {R"({"noise": "low"})", "bench: noise: expected a number"},
      {R"({"seed": "x"})", "seed"},
      {R"({)", "parse"},
      {R"({"wifi": {"network": []}})", "bench: wifi: unknown key \"network\""},
      {R"({"wifi": {"networks": [{"ssid": "A", "password": "k"}]}})",
       "bench: wifi: network 0: needs ssid, password and rssi"},
      {R"({"wifi": {"networks": [{"ssid": "", "password": "k", "rssi": -40}]}})",
       "bench: wifi: network 0: ssid must have 1 to 50 bytes"},
      {R"({"wifi": {"networks": [{"ssid": "A", "password": 5, "rssi": -40}]}})",
       "ssid and password must be texts"},
      {R"({"wifi": {"networks": [{"ssid": "A", "password": "k", "rssi": 3}]}})",
       "bench: wifi: network 0: rssi must be between -120 and 0 dBm"},
      {R"({"wifi": {"networks": [{"ssid": "A", "password": "k", "rssi": -40},
                                 {"ssid": "A", "password": "j", "rssi": -50}]}})",
       "bench: wifi: network 1: ssid \"A\" is listed twice"},
      {R"({"wifi": {"firmware_versions": [0]}})",
       "bench: wifi: firmware versions must be above 0 and below 100"},
      {R"({"wifi": {"firmware_versions": 3.15}})", "firmware_versions must be a list"},
      {R"({"network_time_scale": -0.5})", "bench: network_time_scale must be between 0 and 100"},
      {R"({"seed": 1, "seed": 2})", "duplicate key \"seed\""},
      {R"({"inputs": {"AIN2": {"volts": 1}, "AIN2": {"volts": 2}}})",
       "duplicate key \"AIN2\" in \"inputs\""},
      {R"({"inputs": {"FIO3": {"level": 1}, "DIO3": {"level": 0}}})",
       "bench: input FIO3: the same input as DIO3"},  // in name order
  };
  for (const Case& c : cases) {
    // A fresh string for each case, so a message left by the case before cannot satisfy the
    // search.
    std::string error;
    EXPECT_EQ(Bench::FromJson(c.json, &error), nullptr) << c.json;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.json << " -> " << error;
  }
}

// Pins the values a device gets when no bench file is given, then checks that a file overrides
// them key by key: naming only the firmware versions leaves the network list as it was.
TEST(DeviceBench, TheDefaultBenchHasOneWifiNetworkAndTwoFirmwareVersions) {
  const auto bench = Bench::Default();
  ASSERT_EQ(bench->wifi_networks().size(), 1u);
  EXPECT_EQ(bench->wifi_networks()[0].ssid, "MyNetwork");
  EXPECT_EQ(bench->wifi_networks()[0].password, "ExampleKey");
  EXPECT_EQ(bench->wifi_networks()[0].rssi, -45);
  EXPECT_EQ(bench->wifi_firmware_versions(), (std::vector<double>{3.12, 3.15}));
  EXPECT_EQ(bench->network_time_scale(), 1);
  // A file that leaves a WiFi key out keeps the default's.
  std::string error;
  const auto versions_only = Bench::FromJson(R"({"wifi": {"firmware_versions": [4]}})", &error);
  ASSERT_NE(versions_only, nullptr) << error;
  EXPECT_EQ(versions_only->wifi_networks().size(), 1u);
  // The braces make a list with the single element 4, not four zeros.
  EXPECT_EQ(versions_only->wifi_firmware_versions(), std::vector<double>{4});
}

// Without "wires" the default wiring stays; seed and noise change the rest.
TEST(DeviceBench, AFileWithoutWiresKeepsTheDefaultWiring) {
  // The noise at the top level applies to inputs that set none of their own, which is why even the
  // unconnected AIN5 can be compared with exactly 0 below.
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

// A net reads what the bench drives onto it, else low when a device output
// on it is low, else high; an output reads its own level.
TEST(DeviceBench, NetsJoinLinesAndLowWins) {
  // Writes are applied in order before the first read. A written line becomes an output; lines
  // that appear only under reads stay inputs and show the level of their net, which is high when
  // nothing drives it.
  struct Case {
    const char* what;
    Model model;
    const char* bench;
    std::vector<std::pair<const char*, double>> writes;
    std::vector<std::pair<const char*, double>> reads;
  } cases[] = {
      {"the N6's clock and counter inputs are on DIO0's net",
       Model::kN6,
       "{}",
       {{"FIO0", 0}},
       {{"FIO1", 0}, {"CIO3", 0}, {"CIO2", 0}, {"FIO2", 1}}},
      {"the N2's counter input is on its PWM line's net",
       Model::kN2,
       "{}",
       {{"FIO6", 0}},
       {{"CIO2", 0}, {"CIO3", 1}, {"FIO7", 1}}},
      {"two outputs that disagree: low wins",
       Model::kN6,
       "{}",
       {{"FIO0", 1}, {"FIO1", 0}},
       {{"CIO2", 0}, {"FIO0", 1}, {"FIO1", 0}}},
      {"the bench wins over the device",
       Model::kN6,
       R"({"inputs": {"CIO3": {"level": 0}}})",
       {{"FIO0", 1}},
       {{"CIO2", 0}, {"FIO1", 0}, {"FIO0", 1}}},
      {"a wire of three lines",
       Model::kN6,
       R"({"wires": [["EIO0", "EIO1", "MIO2"]]})",
       {{"MIO2", 0}},
       {{"EIO0", 0}, {"EIO1", 0}, {"CIO2", 1}}},
  };
  // Each case gets a new device, so no output level carries over. Take the case where FIO0 is
  // written 1 and FIO1 is written 0: both share a net with CIO2, so the input CIO2 reads 0, while
  // FIO0 still reads its own 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = WithBench(c.model, c.bench);
    Client cl(*d);
    for (const auto& [name, v] : c.writes) ASSERT_EQ(cl.Set(name, v), -1) << name;
    for (const auto& [name, v] : c.reads) EXPECT_EQ(cl.Get(name), v) << name;
  }
}

TEST(DeviceBench, EventsDriveALineAtTheirTimes) {
  // Time stands still until the test sets t. It starts at the clock's zero point, where it also
  // stands when the device is created, so the milliseconds of the steps and the at_ms of the
  // events count from the same moment.
  struct Clock : DeviceClock {
    time_point t;
    time_point Now() const override { return t; }
  };
  auto clock = std::make_shared<Clock>();
  DeviceOptions o;
  o.clock = clock;
  std::string error;
  // The events for EIO3 are out of order on purpose of the check: they must act by time, not by
  // position. Taken in file order, the one for 500 ms would come last and EIO3 would still be low
  // at 1500 ms.
  o.bench = Bench::FromJson(R"({"inputs": {"EIO3": {"level": 0}}, "events": [
      {"at_ms": 1500, "line": "EIO3", "level": 1}, {"at_ms": 500, "line": "EIO3", "level": 0},
      {"at_ms": 1000, "line": "CIO1", "level": 0}]})",
                            &error);
  ASSERT_NE(o.bench, nullptr) << error;
  auto d = Device::Create(o, &error);
  Client cl(*d);
  ASSERT_EQ(cl.Set("CIO1", 1), -1);  // an output reads its own level
  // The steps sit just before and exactly on an event's time: EIO3 is still low at 1499 ms and
  // high at 1500 ms. CIO1 stays at 1 throughout, since the event at 1000 ms drives the net and not
  // the reading of an output.
  const struct {
    int ms;
    double eio3, cio1;
  } steps[] = {{0, 0, 1}, {999, 0, 1}, {1000, 0, 1}, {1499, 0, 1}, {1500, 1, 1}, {9000, 1, 1}};
  for (const auto& s : steps) {
    clock->t = std::chrono::steady_clock::time_point() + std::chrono::milliseconds(s.ms);
    EXPECT_EQ(cl.Get("EIO3"), s.eio3) << s.ms;
    EXPECT_EQ(cl.Get("CIO1"), s.cio1) << s.ms;
  }
  // The clock still stands at 9000 ms, so the level seen next was set by an event that passed
  // while the line was an output. Events thus have to be kept up with even when no reading shows
  // them.
  ASSERT_EQ(cl.Set("CIO_DIRECTION", 0), -1);  // an input now: the event at 1 s holds it low
  EXPECT_EQ(cl.Get("CIO1"), 0);
}

TEST(DeviceBench, TheSeedPicksTheNoise) {
  // Builds a new device on every call, so the noise sequence starts from the seed again. Reading
  // four values on one device would otherwise continue the sequence and never repeat it.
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
  // Nothing is connected to AIN5, so the reading is the noise itself. The bench text sets no
  // noise, hence the default limit applies.
  for (double v : a) {
    EXPECT_NE(v, 0);
    EXPECT_LE(std::fabs(v), Bench::kDefaultNoise);
  }
}

TEST(DeviceBench, FilesThatAreNoBenchSaySo) {
  // The process id keeps test programs that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("qvd-bench-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string deep = (dir / "deep.json").string();
  {
    std::ofstream out(deep);
    // 100000 nested arrays are far beyond the limit of 16 levels. The depth has to be checked
    // while parsing, since a recursive parser could run out of stack on such a text.
    out << std::string(100000, '[') << std::string(100000, ']');
  }
  const std::string fifo = (dir / "fifo").string(), big = (dir / "big.json").string();
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test. The
  // loader has to find out the file's type without waiting for a writer.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  { std::ofstream touch(big); }
  // One byte over the limit, the smallest size that must be refused.
  fs::resize_file(big, Bench::kMaxFileBytes + 1);  // sparse: no disk taken
  struct Case {
    std::string path;
    std::string says;
  } cases[] = {
      {dir.string(), dir.string() + " is a directory, not a bench file"},
      {fifo, "cannot read bench file " + fifo + ": not a regular file (a FIFO)"},
      {"/dev/zero", "cannot read bench file /dev/zero: not a regular file (a character device)"},
      {big, "cannot read bench file " + big + ": larger than 16 MiB"},
      {(dir / "none.json").string(),
       "cannot read bench file " + (dir / "none.json").string() + ": No such file or directory"},
      {deep, deep + ": nested deeper than 16 levels"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(Bench::FromFile(c.path, &error), nullptr) << c.path;
    // The whole message is compared here, not a part of it, so the path and the system's error
    // text count as well.
    EXPECT_EQ(error, c.says);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qvd::device::testing
