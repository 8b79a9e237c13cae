// Extended digital features: three clocks of 80 MHz / DIVISOR that roll
// over at ROLL_VALUE (0: at 2^32), and on any digital line PWM output
// (index 0: high from each roll until CONFIG_A) or a pulse train (index 2:
// rising at CONFIG_A, falling at CONFIG_B, or half a roll later when they
// are equal, CONFIG_C pulses, then low), on DIO0-DIO7 where they are
// digital; and on DIO18 a high-speed counter (index 7: READ_A, the rising
// edges on its net since its enable). A waveform starts when its feature
// is enabled, or its clock, whichever is later; clock settings take effect
// at the next enable. A feature the line lacks is refused; other indices
// are kept as written.
#include <algorithm>
#include <string>

#include "models.h"

namespace qvd::device {

namespace {

constexpr int kClocks = 3;
constexpr int kPwm = 0;
constexpr int kPulse = 2;
constexpr int kCounter = 7;
constexpr int kCounterLine = 18;
constexpr uint32_t kWaveformLines = 0xFF;  // DIO0-DIO7

class DioEf : public DioEfSubsystem {
 public:
  explicit DioEf(Engine& e) : DioEfSubsystem(e) {
    no_waveform_ = e.Code("QVDE_EF_OUTPUT_NOT_ON_LINE");
    no_counter_ = e.Code("QVDE_EF_COUNTER_NOT_ON_LINE");
    for (int i = 0; i < Bench::kNumDio; ++i) {
      const std::string p = "DIO" + std::to_string(i) + "_EF_";
      Feature& f = features_[i];
      f.enable = &e.Need(p + "ENABLE");
      f.index = &e.Need(p + "INDEX");
      f.options = &e.Need(p + "OPTIONS");
      f.a = &e.Need(p + "CONFIG_A");
      f.b = &e.Need(p + "CONFIG_B");
      f.c = &e.Need(p + "CONFIG_C");
    }
    for (int i = 0; i < kClocks; ++i) {
      const std::string p = "DIO_EF_CLOCK" + std::to_string(i) + "_";
      clocks_[i].enable = &e.Need(p + "ENABLE");
      clocks_[i].divisor = &e.Need(p + "DIVISOR");
      clocks_[i].roll = &e.Need(p + "ROLL_VALUE");
    }
  }

  void Bind(const Register& r, Behaviour& b) override {
    const int i = r.index;
    if (r.family == "DIO#_EF_ENABLE") {
      // The index may come in the same request, before the enable.
      b.act = [this, &r, i](const uint8_t* data, size_t n) {
        if (proto::DecodeValue(r.type, data) != 0) {
          if (const int code = Lacks(i, engine_.Value(*features_[i].index))) return code;
        }
        std::memcpy(engine_.Bytes(r), data, n);
        Apply(i);
        return 0;
      };
    } else if (r.family == "DIO#_EF_INDEX") {
      b.check_write = [this, &r, i](const uint8_t* data, size_t) {
        return Lacks(i, proto::DecodeValue(r.type, data));
      };
    } else if (r.family == "DIO#_EF_READ_A") {
      b.read = [this, &r, i](uint8_t* out, size_t) {
        proto::EncodeValue(r.type, ReadA(i, engine_.present()), out);
      };
    } else if (r.family == "DIO_EF_CLOCK#_ENABLE") {
      b.write = [this, &r, i](const uint8_t* data, size_t n) {
        const bool was = clocks_[i].on;
        std::memcpy(engine_.Bytes(r), data, n);
        clocks_[i].on = engine_.Value(r) != 0;
        if (clocks_[i].on == was) return;
        clocks_[i].since = engine_.present();
        for (int line = 0; line < Bench::kNumDio; ++line)
          if (ClockOf(line) == i) Apply(line);
      };
    } else if (r.family == "DIO_EF_CLOCK#_COUNT") {
      b.read = [this, &r, i](uint8_t* out, size_t) {
        const Clock& c = clocks_[i];
        const Tick div = Divisor(c);
        const double count =
            c.on ? static_cast<double>(((engine_.present() - c.since) / div) % Roll(c)) : 0;
        proto::EncodeValue(r.type, count, out);
      };
    }
  }

  void PowerUp() override {
    for (Clock& c : clocks_) c.on = false;
    for (int line = 0; line < Bench::kNumDio; ++line) {
      features_[line].running = false;
      engine_.lines().SetWaveform(line, nullptr, engine_.present());
    }
    Count(false);
  }

  uint32_t ReadA(int line, Tick t) override {
    const Feature& f = features_[line];
    if (line == kCounterLine && counting_)
      return static_cast<uint32_t>(engine_.lines().Rising(&counter_, t));
    if (!f.running || static_cast<int>(engine_.Value(*f.index)) != kPulse) return 0;
    return static_cast<uint32_t>(f.wave.PulsesDone(t));
  }

 private:
  struct Feature {
    const Register *enable, *index, *options, *a, *b, *c;
    bool running = false;  // a waveform of it drives the line
    Waveform wave;
  };
  struct Clock {
    const Register *enable, *divisor, *roll;
    bool on = false;
    Tick since = 0;
  };

  Tick Divisor(const Clock& c) {
    return std::max<Tick>(1, static_cast<Tick>(engine_.Value(*c.divisor)));
  }
  Tick Roll(const Clock& c) {
    const Tick roll = static_cast<Tick>(engine_.Value(*c.roll));
    return roll ? roll : Tick{1} << 32;
  }
  // The refusal for enabling feature `index` on the line, or 0.
  int Lacks(int line, double index) {
    if (index == kPwm || index == kPulse) {
      const uint32_t lines = kWaveformLines & engine_.lines().digital();
      return lines >> line & 1u ? 0 : no_waveform_;
    }
    if (index == kCounter) return line == kCounterLine ? 0 : no_counter_;
    return 0;
  }
  // Starts (from now, at zero) or stops the counter; on while it runs.
  void Count(bool on) {
    if (on == counting_) return;
    counting_ = on;
    if (on) {
      counter_.counting = true;
      engine_.lines().Attach(&counter_, kCounterLine, engine_.present());
    } else {
      engine_.lines().Detach(&counter_);
    }
  }
  int ClockOf(int line) {
    const int c =
        static_cast<int>(static_cast<uint32_t>(engine_.Value(*features_[line].options)) & 7);
    return c < kClocks ? c : -1;
  }

  // Starts or stops the line's waveform as its feature and clock now say.
  void Apply(int line) {
    Feature& f = features_[line];
    const int index = static_cast<int>(engine_.Value(*f.index));
    const int clock = ClockOf(line);
    if (line == kCounterLine) Count(engine_.Value(*f.enable) != 0 && index == kCounter);
    f.running = engine_.Value(*f.enable) != 0 && (index == kPwm || index == kPulse) && clock >= 0 &&
                clocks_[clock].on;
    if (!f.running) {
      engine_.lines().SetWaveform(line, nullptr, engine_.present());
      return;
    }
    const Clock& c = clocks_[clock];
    const Tick div = Divisor(c), roll = Roll(c);
    const Tick a = static_cast<Tick>(engine_.Value(*f.a));
    Waveform& w = f.wave;
    w = Waveform();
    w.start = engine_.present();
    w.period = div * roll;
    if (index == kPwm) {
      w.width = std::min(a, roll) * div;
    } else {
      const Tick rise = a % roll;
      Tick high = (static_cast<Tick>(engine_.Value(*f.b)) % roll - rise + roll) % roll;
      if (high == 0) high = roll / 2;
      w.rise = rise * div;
      w.count = static_cast<uint64_t>(engine_.Value(*f.c));
      // No pulses asked for: the line stays low.
      w.width = w.count ? high * div : 0;
    }
    engine_.lines().SetWaveform(line, &w, engine_.present());
  }

  Feature features_[Bench::kNumDio];
  Clock clocks_[kClocks];
  Lines::Watch counter_;
  bool counting_ = false;
  int no_waveform_, no_counter_;
};

}  // namespace

std::unique_ptr<Subsystem> MakeDioEf(Engine& e) { return std::make_unique<DioEf>(e); }

}  // namespace qvd::device
