// Extended digital features: three clocks of 80 MHz / DIVISOR that roll
// over at ROLL_VALUE (0: at 2^32), and on any digital line PWM output
// (index 0: high from each roll until CONFIG_A) or a pulse train (index 2:
// rising at CONFIG_A, falling at CONFIG_B, or half a roll later when they
// are equal, CONFIG_C pulses, then low). A waveform starts when its feature
// is enabled, or its clock, whichever is later; clock settings take effect
// at the next enable. Other indices are kept as written.
#include <algorithm>
#include <string>

#include "models.h"

namespace qvd::device {

namespace {

constexpr int kClocks = 3;
constexpr int kPwm = 0;
constexpr int kPulse = 2;

class DioEf : public DioEfModel {
 public:
  explicit DioEf(Engine& e) : DioEfModel(e) {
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
      b.write = [this, &r, i](const uint8_t* data, size_t n) {
        std::memcpy(engine_.Bytes(r), data, n);
        Apply(i);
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
  }

  uint32_t ReadA(int line, Tick t) override {
    const Feature& f = features_[line];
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
};

}  // namespace

std::unique_ptr<DioEfModel> MakeDioEf(Engine& e) { return std::make_unique<DioEf>(e); }

}  // namespace qvd::device
