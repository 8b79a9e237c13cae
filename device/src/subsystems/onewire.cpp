// The 1-Wire bus master. ONEWIRE_GO runs one transaction on the line
// ONEWIRE_DQ_DIONUM names: a reset, the ROM function ONEWIRE_FUNCTION names,
// then NUM_BYTES_TX bytes of DATA_TX sent and NUM_BYTES_RX bytes received
// into DATA_RX. The bus is the line's net: sensors on any line wired to it
// answer. The bench's sensors have their own supply, so the strong pull-up
// line (DPU) is kept but not driven.
//
// Search ROM (0xF0) walks the ROM bits low first. Where sensors differ (a
// branch) it takes the bit that ONEWIRE_PATH_H/L holds at that position.
// SEARCH_RESULT_H/L receive the ROM found, and ROM_BRANCHS_FOUND_H/L the
// path of the next search: the ROM's bits below its last branch taken as 0,
// then a 1 there. Starting from path 0 and passing each search's
// ROM_BRANCHS_FOUND on as the next one's path finds every sensor once, in
// the order of their bit-reversed ROMs; a ROM_BRANCHS_FOUND of 0 says no
// sensor is left. On an empty bus no sensor answers the reset and all four
// results are 0. Match ROM (0x55) and Skip ROM (0xCC) leave them as they are.
//
// A sensor that is not selected, or a bus without sensors, lets the line
// float high: those reads are all ones. Selected sensors answering together
// (Skip ROM) pull the bus low wherever any of them sends a 0.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ds1822.h"
#include "models.h"

namespace qvd::device {

namespace {

constexpr uint16_t kSearchRom = 0xF0;
constexpr uint16_t kMatchRom = 0x55;
constexpr uint16_t kSkipRom = 0xCC;
constexpr size_t kMaxBytes = 16;  // each way, as ONEWIRE_DATA_TX and _RX hold

struct Sensor {
  int line;
  Ds1822 part;
};

class OneWire : public Subsystem {
 public:
  explicit OneWire(Engine& e)
      : Subsystem(e),
        dq_(e.Need("ONEWIRE_DQ_DIONUM")),
        options_(e.Need("ONEWIRE_OPTIONS")),
        function_(e.Need("ONEWIRE_FUNCTION")),
        num_tx_(e.Need("ONEWIRE_NUM_BYTES_TX")),
        num_rx_(e.Need("ONEWIRE_NUM_BYTES_RX")),
        go_(e.Need("ONEWIRE_GO")),
        match_{&e.Need("ONEWIRE_ROM_MATCH_H"), &e.Need("ONEWIRE_ROM_MATCH_L")},
        path_{&e.Need("ONEWIRE_PATH_H"), &e.Need("ONEWIRE_PATH_L")},
        result_{&e.Need("ONEWIRE_SEARCH_RESULT_H"), &e.Need("ONEWIRE_SEARCH_RESULT_L")},
        branches_{&e.Need("ONEWIRE_ROM_BRANCHS_FOUND_H"), &e.Need("ONEWIRE_ROM_BRANCHS_FOUND_L")},
        data_tx_(e.Need("ONEWIRE_DATA_TX")),
        data_rx_(e.Need("ONEWIRE_DATA_RX")),
        too_many_(e.Code("QVDE_ONEWIRE_TOO_MANY_BYTES")),
        unknown_function_(e.Code("QVDE_ONEWIRE_UNKNOWN_FUNCTION")),
        not_digital_(e.Code("QVDE_ONEWIRE_LINE_NOT_DIGITAL")),
        unknown_options_(e.Code("QVDE_ONEWIRE_UNKNOWN_OPTIONS")),
        held_low_(e.Code("QVDE_ONEWIRE_BUS_HELD_LOW")) {
    for (const OneWireSensor& s : e.bench().onewire_sensors())
      sensors_.push_back({s.line, Ds1822(s.rom, s.celsius)});
  }

  void Bind(const Register& r, Behaviour& b) override {
    if (&r == &num_tx_ || &r == &num_rx_) {
      b.check_write = [this, &r](const uint8_t* data, size_t) {
        return proto::DecodeValue(r.type, data) > kMaxBytes ? too_many_ : 0;
      };
    } else if (&r == &data_tx_) {
      b.check_write = [this](const uint8_t*, size_t n) { return n > kMaxBytes ? too_many_ : 0; };
      b.write = [this](const uint8_t* data, size_t n) { std::memcpy(tx_, data, n); };
    } else if (&r == &data_rx_) {
      b.check_read = [this](size_t n) { return n > kMaxBytes ? too_many_ : 0; };
      b.read = [this](uint8_t* out, size_t n) { std::memcpy(out, rx_, n); };
    } else if (&r == &go_) {
      b.act = [this](const uint8_t*, size_t) { return Go(); };
    }
  }

  void PowerUp() override {
    for (Sensor& s : sensors_) s.part.PowerOn();
    std::memset(tx_, 0, sizeof tx_);
    std::memset(rx_, 0, sizeof rx_);
  }

 private:
  uint64_t Get64(const Register* const (&pair)[2]) {
    return static_cast<uint64_t>(engine_.Value(*pair[0])) << 32 |
           static_cast<uint64_t>(engine_.Value(*pair[1]));
  }
  void Set64(const Register* const (&pair)[2], uint64_t v) {
    engine_.SetValue(*pair[0], static_cast<double>(v >> 32));
    engine_.SetValue(*pair[1], static_cast<double>(v & 0xFFFFFFFFu));
  }

  int Go() {
    const int dq = static_cast<int>(engine_.Value(dq_));
    const int function = static_cast<int>(engine_.Value(function_));
    Lines& lines = engine_.lines();
    if (!(lines.digital() >> dq & 1u)) return not_digital_;
    if (engine_.Value(options_) != 0) return unknown_options_;
    if (function != kSearchRom && function != kMatchRom && function != kSkipRom)
      return unknown_function_;
    // Checked again here: a write that skips the checks (an engine poke)
    // may have left more.
    const size_t ntx = static_cast<size_t>(engine_.Value(num_tx_));
    const size_t nrx = static_cast<size_t>(engine_.Value(num_rx_));
    if (ntx > kMaxBytes || nrx > kMaxBytes) return too_many_;
    const Tick now = engine_.present();
    // Something else on the net holds the line low: no reset can end.
    if (!(lines.outputs() >> dq & 1u) && !(lines.LevelsAt(now) >> dq & 1u)) return held_low_;

    const uint32_t net = engine_.bench().Net(engine_.model(), dq);
    std::vector<Sensor*> selected;
    for (Sensor& s : sensors_)
      if (net >> s.line & 1u) selected.push_back(&s);
    if (function == kSearchRom) {
      Sensor* found = Search(selected);
      selected.assign(found ? 1 : 0, found);
    } else if (function == kMatchRom) {
      const uint64_t rom = Get64(match_);
      selected.erase(std::remove_if(selected.begin(), selected.end(),
                                    [rom](const Sensor* s) { return s->part.rom() != rom; }),
                     selected.end());
    }

    std::memset(rx_, 0xFF, nrx);
    std::memset(rx_ + nrx, 0, sizeof rx_ - nrx);
    for (Sensor* s : selected) {
      uint8_t sent[kMaxBytes];
      s->part.Transfer(tx_, ntx, sent, nrx, now);
      for (size_t i = 0; i < nrx; ++i) rx_[i] &= sent[i];  // low wins on the bus
    }
    return 0;
  }

  // One Search ROM pass over the bus's sensors; sets the four results and
  // returns the sensor found, or null on an empty bus.
  Sensor* Search(const std::vector<Sensor*>& bus) {
    if (bus.empty()) {
      Set64(result_, 0);
      Set64(branches_, 0);
      return nullptr;
    }
    const uint64_t path = Get64(path_);
    std::vector<Sensor*> left = bus;
    uint64_t rom = 0;
    int last_zero = -1;  // the last branch where the search took 0
    for (int i = 0; i < 64; ++i) {
      bool zero = false, one = false;
      for (const Sensor* s : left) (s->part.rom() >> i & 1u ? one : zero) = true;
      const bool bit = zero && one ? (path >> i & 1u) : one;
      if (zero && one && !bit) last_zero = i;
      rom |= uint64_t{bit} << i;
      left.erase(std::remove_if(left.begin(), left.end(),
                                [&](const Sensor* s) { return (s->part.rom() >> i & 1u) != bit; }),
                 left.end());
    }
    const uint64_t branch = last_zero < 0 ? 0 : uint64_t{1} << last_zero;
    Set64(result_, rom);
    Set64(branches_, branch ? (rom & (branch - 1)) | branch : 0);
    return left.front();  // the ROM is one sensor's: ROMs on a bench differ
  }

  const Register& dq_;
  const Register& options_;
  const Register& function_;
  const Register& num_tx_;
  const Register& num_rx_;
  const Register& go_;
  const Register* const match_[2];
  const Register* const path_[2];
  const Register* const result_[2];
  const Register* const branches_[2];
  const Register& data_tx_;
  const Register& data_rx_;
  const int too_many_, unknown_function_, not_digital_, unknown_options_, held_low_;
  std::vector<Sensor> sensors_;
  uint8_t tx_[kMaxBytes] = {};
  uint8_t rx_[kMaxBytes] = {};
};

}  // namespace

std::unique_ptr<Subsystem> MakeOneWire(Engine& e) { return std::make_unique<OneWire>(e); }

}  // namespace qvd::device
