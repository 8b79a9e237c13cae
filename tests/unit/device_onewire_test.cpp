// The 1-Wire bus master and its DS1822 sensors, on a clock the tests step:
// searches over several sensors, conversion times, the scratchpad and its
// CRC, an empty bus, refusals, and the bench's checks of its sensors.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "QuvaneM.h"
#include "device_test_client.h"
#include "onewire_rom.h"
#include "qvd/device/bench.h"
#include "stepped_device.h"

namespace qvd::device::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kSearchRom = 0xF0, kMatchRom = 0x55, kSkipRom = 0xCC;
constexpr uint8_t kConvertT = 0x44, kReadScratchpad = 0xBE, kWriteScratchpad = 0x4E;

// ROMs with right CRCs, family 0x22. Low first, A and C share their bits up
// to bit 10, and both part from B at bit 8.
constexpr uint64_t kRomA = 0x220000086B5C3A22;  // serial 0x0000086B5C3A
constexpr uint64_t kRomB = 0x150000086B5C3B22;  // serial 0x0000086B5C3B
constexpr uint64_t kRomC = 0xFE0000086B5C3E22;  // serial 0x0000086B5C3E
constexpr uint64_t kRomD = 0xA200000000000122;  // serial 1

std::string Hex(uint64_t rom) {
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(rom));
  return text;
}

class Bus : public SteppedRig {
 public:
  // bench: a bench file's text, "" for the default bench.
  explicit Bus(const std::string& bench = "", Model m = Model::kN6) : SteppedRig(m, bench) {}

  void Step(std::chrono::nanoseconds dt) { clock_->t += dt; }

  // One transaction on DIO8 as the program runs it; 0 or the refusal's code.
  int Go(int function, const Bytes& tx, int nrx, uint64_t rom = 0, uint64_t path = 0) {
    Set("ONEWIRE_DQ_DIONUM", 8);
    Set("ONEWIRE_FUNCTION", function);
    Set("ONEWIRE_NUM_BYTES_TX", static_cast<double>(tx.size()));
    Set("ONEWIRE_NUM_BYTES_RX", nrx);
    Set("ONEWIRE_ROM_MATCH_H", static_cast<double>(rom >> 32));
    Set("ONEWIRE_ROM_MATCH_L", static_cast<double>(rom & 0xFFFFFFFF));
    Set("ONEWIRE_PATH_H", static_cast<double>(path >> 32));
    Set("ONEWIRE_PATH_L", static_cast<double>(path & 0xFFFFFFFF));
    if (!tx.empty()) {
      Bytes padded = tx;
      padded.resize((tx.size() + 1) / 2 * 2);
      EXPECT_EQ(cl_->Write(R("ONEWIRE_DATA_TX").address, padded).exception, -1);
    }
    return Refusal(cl_->Set("ONEWIRE_GO", 1));
  }
  // The bytes a transaction received.
  Bytes Received(int n) {
    Reply r = cl_->Read(R("ONEWIRE_DATA_RX").address, (n + 1) / 2);
    EXPECT_EQ(r.exception, -1);
    r.data.resize(n);
    return r.data;
  }
  Bytes Transfer(int function, const Bytes& tx, int nrx, uint64_t rom = 0) {
    EXPECT_EQ(Go(function, tx, nrx, rom), 0);
    return Received(nrx);
  }
  Bytes Scratchpad(uint64_t rom) { return Transfer(kMatchRom, {kReadScratchpad}, 9, rom); }

  uint64_t Get64(const char* high, const char* low) {
    return static_cast<uint64_t>(cl_->Get(high)) << 32 | static_cast<uint64_t>(cl_->Get(low));
  }
  uint64_t Found() { return Get64("ONEWIRE_SEARCH_RESULT_H", "ONEWIRE_SEARCH_RESULT_L"); }
  uint64_t Branches() {
    return Get64("ONEWIRE_ROM_BRANCHS_FOUND_H", "ONEWIRE_ROM_BRANCHS_FOUND_L");
  }

  void Set(const char* name, double v) { EXPECT_EQ(cl_->Set(name, v), -1) << name; }
  int Refusal(int exception) {
    return exception < 0 ? 0 : static_cast<int>(cl_->Get("LAST_ERR_DETAIL"));
  }
};

std::string Sensor(uint64_t rom, double celsius) {
  return R"({"rom": ")" + Hex(rom) + R"(", "celsius": )" + std::to_string(celsius) + "}";
}

// The temperature word of a scratchpad, as the program forms it.
int Word(const Bytes& pad) { return pad[0] | pad[1] << 8; }

TEST(DeviceOneWire, TheCrcIsTheDallasMaximCrc8) {
  // The worked example of the CRC's published description, and a ROM's
  // property: the CRC over all eight bytes is 0.
  const uint8_t rom[8] = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2};
  EXPECT_EQ(OneWireCrc8(rom, 7), 0xA2);
  EXPECT_EQ(OneWireCrc8(rom, 8), 0);
}

TEST(DeviceOneWire, SuccessiveSearchesFindEverySensorOfTheBusOnce) {
  // B sits on DIO9, which a wire joins to DIO8; D is on another bus.
  Bus bus(R"({"wires": [["DIO8", "DIO9"]], "onewire": {"DIO8": [)" + Sensor(kRomB, 20) + ", " +
          Sensor(kRomA, 21) + R"(], "DIO9": [)" + Sensor(kRomC, 22) + R"(], "DIO10": [)" +
          Sensor(kRomD, 23) + "]}}");
  // Path 0 takes the 0 bits at every branch; each path found leads to the
  // next sensor, in the order of the ROMs read low bit first.
  struct Step {
    uint64_t path, found, next;
  } steps[] = {{0, kRomA, 0x622}, {0x622, kRomC, 0x122}, {0x122, kRomB, 0}};
  for (const Step& s : steps) {
    ASSERT_EQ(bus.Go(kSearchRom, {}, 0, 0, s.path), 0);
    EXPECT_EQ(bus.Found(), s.found) << Hex(s.path);
    EXPECT_EQ(bus.Branches(), s.next) << Hex(s.path);
  }
  // Match ROM leaves the last search's results alone.
  ASSERT_EQ(bus.Go(kMatchRom, {kConvertT}, 0, kRomA, 0x122), 0);
  EXPECT_EQ(bus.Found(), kRomB);
  EXPECT_EQ(bus.Branches(), 0u);
}

TEST(DeviceOneWire, ConvertTTakesItsTimeByResolution) {
  // 23.6875 C is 379/16: the resolution's lowest bits read 0.
  struct Case {
    uint8_t config;
    std::chrono::nanoseconds time;
    int word;
  } cases[] = {{0x1F, std::chrono::microseconds(93750), 0x178},
               {0x3F, std::chrono::microseconds(187500), 0x17C},
               {0x5F, std::chrono::microseconds(375000), 0x17C},
               {0x7F, std::chrono::milliseconds(750), 0x17B}};
  for (const Case& c : cases) {
    Bus bus(R"({"onewire": {"DIO8": [)" + Sensor(kRomA, 23.6875) + "]}}");
    EXPECT_EQ(Word(bus.Scratchpad(kRomA)), 0x0550);  // from power-on
    bus.Transfer(kMatchRom, {kWriteScratchpad, 0x4B, 0x46, c.config}, 0, kRomA);
    EXPECT_EQ(bus.Scratchpad(kRomA)[4], c.config);
    // While it converts, read slots read 0 and the scratchpad keeps 85 C.
    EXPECT_EQ(bus.Transfer(kMatchRom, {kConvertT}, 2, kRomA), Bytes({0, 0}));
    bus.Step(c.time - std::chrono::nanoseconds(12));  // the tick before (12.5 ns a tick)
    EXPECT_EQ(Word(bus.Scratchpad(kRomA)), 0x0550) << int{c.config};
    bus.Step(std::chrono::nanoseconds(12));
    EXPECT_EQ(Word(bus.Scratchpad(kRomA)), c.word) << int{c.config};
  }
}

TEST(DeviceOneWire, TheScratchpadEndsWithItsCrc) {
  Bus bus;  // the default bench: 23.5 C on DIO8
  // Temperature low byte first, TH, TL, configuration (12 bits), three
  // reserved bytes, CRC.
  EXPECT_EQ(bus.Scratchpad(kRomA), Bytes({0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C}));
  bus.Transfer(kMatchRom, {kConvertT}, 0, kRomA);
  bus.Step(std::chrono::milliseconds(750));
  const Bytes pad = bus.Scratchpad(kRomA);
  EXPECT_EQ(pad, Bytes({0x78, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x6A}));
  EXPECT_EQ(OneWireCrc8(pad.data(), pad.size()), 0);
  // Read slots past the ninth byte find the bus released.
  EXPECT_EQ(bus.Transfer(kMatchRom, {kReadScratchpad}, 11, kRomA)[9], 0xFF);
}

TEST(DeviceOneWire, SkipRomTalksToEverySensorAtOnce) {
  Bus bus(R"({"onewire": {"DIO8": [)" + Sensor(kRomA, -10.125) + ", " + Sensor(kRomB, 25.0625) +
          "]}}");
  bus.Transfer(kSkipRom, {kConvertT}, 0);
  bus.Step(std::chrono::milliseconds(750));
  EXPECT_EQ(Word(bus.Scratchpad(kRomA)), 0xFF5E);
  EXPECT_EQ(Word(bus.Scratchpad(kRomB)), 0x0191);
  // Both send at once: the bus reads low wherever either sends a 0.
  EXPECT_EQ(Word(bus.Transfer(kSkipRom, {kReadScratchpad}, 2)), 0xFF5E & 0x0191);
}

TEST(DeviceOneWire, AnEmptyBusReadsAllOnes) {
  Bus empty(R"({"onewire": {}})");
  ASSERT_EQ(empty.Go(kSearchRom, {}, 0, 0, 0x122), 0);
  EXPECT_EQ(empty.Found(), 0u);
  EXPECT_EQ(empty.Branches(), 0u);
  EXPECT_EQ(empty.Transfer(kMatchRom, {kReadScratchpad}, 2, kRomA), Bytes({0xFF, 0xFF}));
  EXPECT_EQ(empty.Transfer(kSkipRom, {kConvertT}, 1), Bytes({0xFF}));
  // A ROM no sensor has selects nobody.
  Bus bus;
  EXPECT_EQ(bus.Transfer(kMatchRom, {kReadScratchpad}, 2, kRomB), Bytes({0xFF, 0xFF}));
}

TEST(DeviceOneWire, RefusalsSayWhy) {
  {
    Bus bus;
    Client& cl = bus.cl();
    EXPECT_EQ(bus.Refusal(cl.Set("ONEWIRE_NUM_BYTES_TX", 17)), QVDE_ONEWIRE_TOO_MANY_BYTES);
    EXPECT_EQ(bus.Refusal(cl.Set("ONEWIRE_NUM_BYTES_RX", 17)), QVDE_ONEWIRE_TOO_MANY_BYTES);
    EXPECT_EQ(bus.Refusal(cl.Write(R("ONEWIRE_DATA_TX").address, Bytes(18)).exception),
              QVDE_ONEWIRE_TOO_MANY_BYTES);
    EXPECT_EQ(bus.Refusal(cl.Read(R("ONEWIRE_DATA_RX").address, 9).exception),
              QVDE_ONEWIRE_TOO_MANY_BYTES);
    EXPECT_EQ(cl.Read(R("ONEWIRE_DATA_RX").address, 8).exception, -1);
    EXPECT_EQ(bus.Go(0x33, {}, 0), QVDE_ONEWIRE_UNKNOWN_FUNCTION);
    bus.Set("ONEWIRE_OPTIONS", 4);
    EXPECT_EQ(bus.Go(kSearchRom, {}, 0), QVDE_ONEWIRE_UNKNOWN_OPTIONS);
  }
  {
    Bus n2("", Model::kN2);  // whose FIO0-FIO3 are analog inputs
    n2.Set("ONEWIRE_DQ_DIONUM", 2);
    EXPECT_EQ(n2.Refusal(n2.cl().Set("ONEWIRE_GO", 1)), QVDE_ONEWIRE_LINE_NOT_DIGITAL);
  }
  {
    Bus shorted(R"({"inputs": {"DIO8": {"level": 0}}})");
    EXPECT_EQ(shorted.Go(kSearchRom, {}, 0), QVDE_ONEWIRE_BUS_HELD_LOW);
  }
}

TEST(DeviceOneWire, TheBenchRefusesSensorsThatCannotBe) {
  struct Case {
    const char* sensors;
    const char* says;
  } cases[] = {
      {R"({"DIO8": [{"rom": "0x230000086B5C3A22", "celsius": 20}]})",
       "bench: onewire DIO8: sensor 0: ROM 0x230000086B5C3A22 has a wrong CRC: 0x23 where its "
       "other seven bytes give 0x22"},
      {R"({"DIO8": [{"rom": "0x220000086B5C3A28", "celsius": 20}]})",
       "has family code 0x28, not the DS1822's 0x22"},
      {R"({"DIO8": [{"rom": "220000086B5C3A22", "celsius": 20}]})", "16 hex digits after 0x"},
      {R"({"DIO8": [{"rom": "0x220000086B5C3A2G", "celsius": 20}]})", "16 hex digits after 0x"},
      {R"({"DIO8": [{"rom": "0x220000086B5C3A22", "celsius": 20, "bits": 12}]})",
       "unknown key \"bits\""},
      {R"({"DIO8": [{"rom": "0x220000086B5C3A22"}]})", "needs rom and celsius"},
      {R"({"DIO8": [{"rom": "0x220000086B5C3A22", "celsius": 130}]})",
       "celsius must be between -55 and 125"},
      {R"({"AIN0": []})", "bench: onewire AIN0: a 1-Wire bus is a digital line"},
      {R"({"DIO8": {"rom": "0x220000086B5C3A22", "celsius": 20}})", "a list of sensors"},
      {R"({"DIO8": [{"rom": "0x220000086B5C3A22", "celsius": 20}],
           "DIO9": [{"rom": "0x220000086b5c3a22", "celsius": 21}]})",
       "bench: onewire DIO9: sensor 0: ROM 0x220000086b5c3a22 is on the bench twice"},
  };
  for (const Case& c : cases) {
    const std::string json = std::string(R"({"onewire": )") + c.sensors + "}";
    std::string error;
    EXPECT_EQ(Bench::FromJson(json, &error), nullptr) << json;
    EXPECT_NE(error.find(c.says), std::string::npos) << json << " -> " << error;
  }
  std::string error;
  const auto bench = Bench::FromJson(
      R"({"onewire": {"EIO0": [{"rom": "0x220000086B5C3A22", "celsius": 23.5}]}})", &error);
  ASSERT_NE(bench, nullptr) << error;
  ASSERT_EQ(bench->onewire_sensors().size(), 1u);
  EXPECT_EQ(bench->onewire_sensors()[0].line, 8);  // EIO0 is DIO8
  EXPECT_EQ(bench->onewire_sensors()[0].rom, kRomA);
  // A file without the key keeps the default sensor.
  EXPECT_EQ(Bench::FromJson("{}", &error)->onewire_sensors().size(), 1u);
}

}  // namespace
}  // namespace qvd::device::testing
