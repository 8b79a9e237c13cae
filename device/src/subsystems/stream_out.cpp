// Stream-out channels 0-3. Each holds a loop of values that a stream which
// scans STREAM_OUTn plays onto the channel's target (DAC0, DAC1 or a
// digital state register), one value per scan. Values written to
// BUFFER_F32 or BUFFER_U16 wait until SET_LOOP makes the last LOOP_SIZE
// values written (those of the loop in force count too) the loop: 1 from
// the next scan, 2 once the loop in force has played to its end. Values
// are taken as the target in force when they are written wants them: U16
// values to a DAC are DAC codes, a DAC's volts are kept within its range,
// a state pattern is a whole number.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "models.h"

namespace qvd::device {

namespace {

class StreamOut : public StreamOutSubsystem {
 public:
  explicit StreamOut(Engine& e)
      : StreamOutSubsystem(e),
        out_of_range_(e.Code("QVDE_VALUE_OUT_OF_RANGE")),
        active_(e.Code("QVDE_STREAM_IS_ACTIVE")),
        dac_{&e.Need("DAC0"), &e.Need("DAC1")} {
    for (const char* name : {"FIO_STATE", "EIO_STATE", "CIO_STATE", "MIO_STATE", "DIO_STATE"})
      states_.push_back(&e.Need(name));
    for (int i = 0; i < kChannels; ++i) {
      const std::string p = "STREAM_OUT" + std::to_string(i) + "_";
      Channel& c = channels_[i];
      c.target = &e.Need(p + "TARGET");
      c.size = &e.Need(p + "BUFFER_SIZE");
      c.enable = &e.Need(p + "ENABLE");
      c.loop_size = &e.Need(p + "LOOP_SIZE");
    }
  }

  void Bind(const Register& r, Behaviour& b) override {
    if (r.index < 0 || r.index >= kChannels) return;
    Channel& c = channels_[r.index];
    const std::string& f = r.family;
    if (f == "STREAM_OUT#_TARGET" || f == "STREAM_OUT#_BUFFER_SIZE" || f == "STREAM_OUT#_ENABLE") {
      b.check_write = [this, &c](const uint8_t*, size_t) { return c.scanning ? active_ : 0; };
      if (f == "STREAM_OUT#_BUFFER_SIZE") {
        // A new allocation starts empty.
        b.write = [this, &c](const uint8_t* data, size_t n) {
          std::memcpy(engine_.Bytes(*c.size), data, n);
          Clear(c);
        };
      }
    } else if (f == "STREAM_OUT#_BUFFER_F32" || f == "STREAM_OUT#_BUFFER_U16") {
      const bool f32 = f == "STREAM_OUT#_BUFFER_F32";
      const size_t each = f32 ? 4 : 2;
      b.check_write = [this, &c, each](const uint8_t*, size_t n) {
        return n % each || n / each > Room(c) ? out_of_range_ : 0;
      };
      b.write = [this, &c, f32, each](const uint8_t* data, size_t n) {
        for (size_t i = 0; i + each <= n; i += each) {
          const double v = f32 ? proto::Float32FromBytes(data + i)
                               : static_cast<double>(data[i] << 8 | data[i + 1]);
          c.written.push_back(Convert(c, v, !f32));
        }
      };
    } else if (f == "STREAM_OUT#_SET_LOOP") {
      b.act = [this, &c, &r](const uint8_t* data, size_t) {
        return SetLoop(c, static_cast<int>(proto::DecodeValue(r.type, data)));
      };
    } else if (f == "STREAM_OUT#_BUFFER_STATUS") {
      b.read = [this, &c, &r](uint8_t* out, size_t) {
        proto::EncodeValue(r.type, static_cast<double>(Room(c)), out);
      };
    }
  }

  void PowerUp() override {
    for (Channel& c : channels_) {
      Clear(c);
      c.scanning = false;
    }
  }

  const Register* Target(int channel) override {
    const Channel& c = channels_[channel];
    return engine_.Value(*c.enable) != 0 ? TargetRegister(c) : nullptr;
  }

  void Scanning(int channel, bool on) override {
    Channel& c = channels_[channel];
    c.scanning = on;
    c.pos = 0;
    if (!on && c.queued) Switch(c);
  }

  bool Next(int channel, double* value) override {
    Channel& c = channels_[channel];
    if (c.queued && (c.when == 1 || c.pos == 0)) Switch(c);
    if (c.loop.empty()) return false;
    *value = c.loop[c.pos];
    if (++c.pos == c.loop.size()) c.pos = 0;
    return true;
  }

  bool Skip(int channel, uint64_t m, double* last) override {
    Channel& c = channels_[channel];
    if (m == 0) return false;
    if (c.queued && (c.when == 1 || c.pos == 0)) Switch(c);
    if (c.loop.empty()) return false;
    if (c.queued) {
      const uint64_t to_end = c.loop.size() - c.pos;
      if (m > to_end) {
        m -= to_end;
        Switch(c);
      }
    }
    const uint64_t n = c.loop.size();
    c.pos = static_cast<size_t>((c.pos + m) % n);
    *last = c.loop[(c.pos + n - 1) % n];
    return true;
  }

 private:
  struct Channel {
    const Register *target, *size, *enable, *loop_size;
    std::vector<double> loop;     // in force
    std::vector<double> written;  // since the last SET_LOOP
    std::vector<double> next;     // the loop SET_LOOP has queued
    bool queued = false;
    int when = 1;    // 1: at the next scan, 2: at the loop's end
    size_t pos = 0;  // of the value the next scan plays
    bool scanning = false;
  };

  const Register* TargetRegister(const Channel& c) {
    // A 32-bit register: any value may be there, a register's address or not.
    const double address = engine_.Value(*c.target);
    for (const Register* r : dac_)
      if (r->address == address) return r;
    for (const Register* r : states_)
      if (r->address == address) return r;
    return nullptr;
  }

  double Convert(const Channel& c, double v, bool code) {
    const Register* t = TargetRegister(c);
    if (!t) return v;
    if (t == dac_[0] || t == dac_[1]) {
      if (code)
        v = DacCodeToVolts(engine_.model(), engine_.serial(), t == dac_[1],
                           static_cast<uint16_t>(v));
      return std::clamp(v, t->min, t->max);
    }
    return std::clamp(std::round(v), 0.0, t->max);
  }

  size_t Capacity(const Channel& c) { return static_cast<size_t>(engine_.Value(*c.size)) / 2; }
  size_t Held(const Channel& c) {
    return c.loop.size() + c.written.size() + (c.queued ? c.next.size() : 0);
  }
  size_t Room(const Channel& c) {
    const size_t cap = Capacity(c), held = Held(c);
    return cap > held ? cap - held : 0;
  }

  int SetLoop(Channel& c, int when) {
    const size_t n = static_cast<size_t>(engine_.Value(*c.loop_size));
    if (n == 0 || n > c.loop.size() + c.written.size()) return out_of_range_;
    std::vector<double> all = c.loop;
    all.insert(all.end(), c.written.begin(), c.written.end());
    c.next.assign(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
    c.written.clear();
    c.queued = true;
    c.when = when;
    // Nothing plays: in force at once.
    if (!c.scanning || c.loop.empty()) Switch(c);
    return 0;
  }

  void Switch(Channel& c) {
    c.loop.swap(c.next);
    c.next.clear();
    c.queued = false;
    c.pos = 0;
  }

  void Clear(Channel& c) {
    c.loop.clear();
    c.written.clear();
    c.next.clear();
    c.queued = false;
    c.pos = 0;
  }

  const int out_of_range_;
  const int active_;
  const Register* dac_[2];
  std::vector<const Register*> states_;
  Channel channels_[kChannels];
};

}  // namespace

std::unique_ptr<Subsystem> MakeStreamOut(Engine& e) { return std::make_unique<StreamOut>(e); }

}  // namespace qvd::device
