// Analog inputs: each reads the bench's signal for it, taken against ground
// or against the negative channel, limited to the input's range. AIN14 is
// the internal temperature sensor and reads kelvin.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "models.h"
#include "qvd/protocol/values.h"

namespace qvd::device {

namespace {

constexpr int kGround = 199;

// The ranges the inputs have; a request picks the smallest that holds it,
// and 0 picks the widest.
double SupportedRange(double v) {
  // v arrived as a float: 0.1 written is 0.100000001 here.
  for (float r : {0.01f, 0.1f, 1.0f}) {
    if (v > 0 && v <= r) return r;
  }
  return 10.0;
}

std::string Channel(int ain, const std::string& suffix) {
  return "AIN" + std::to_string(ain) + suffix;
}

class Ain : public Subsystem {
 public:
  explicit Ain(Engine& e)
      : Subsystem(e), dac_(e.Peer<DacSubsystem>("dac")), temperature_(e.Need("AIN14")) {
    out_of_range_ = e.Code("QVDE_VALUE_OUT_OF_RANGE");
    for (int i = 0; i < Bench::kNumAin; ++i) {
      range_[i] = &e.Need(Channel(i, "_RANGE"));
      negative_[i] = &e.Need(Channel(i, "_NEGATIVE_CH"));
    }
  }

  void Bind(const Register& r, Behaviour& b) override {
    if (&r == &temperature_) {
      b.read = [this](uint8_t* out, size_t) {
        proto::Float32ToBytes(static_cast<float>(engine_.bench().InternalKelvin(engine_.rng())),
                              out);
      };
      return;
    }
    if (r.family == "AIN#") {
      const int ain = r.index;
      b.read = [this, ain](uint8_t* out, size_t) {
        proto::Float32ToBytes(static_cast<float>(Measure(ain)), out);
      };
      return;
    }
    // AIN3_RANGE and AIN_ALL_RANGE alike have the suffix "_RANGE".
    const bool all = r.family.rfind("AIN_ALL", 0) == 0;
    const size_t hash = r.family.find('#');
    const std::string suffix = all                         ? r.family.substr(7)
                               : hash != std::string::npos ? r.family.substr(hash + 1)
                                                           : std::string();
    if (suffix == "_NEGATIVE_CH") {
      b.check_write = [this, &r](const uint8_t* data, size_t) {
        const double ch = proto::DecodeValue(r.type, data);
        return ch == kGround || (ch >= 0 && ch < Bench::kNumAin) ? 0 : out_of_range_;
      };
    }
    const bool range = suffix == "_RANGE";
    if (all) {
      // Sets the register of every input.
      std::vector<const Register*> each;
      for (int i = 0; i < Bench::kNumAin; ++i) each.push_back(&engine_.Need(Channel(i, suffix)));
      b.write = [this, each, range](const uint8_t* data, size_t n) {
        for (const Register* one : each) Store(*one, range, data, n);
      };
    } else if (range) {
      b.write = [this, &r](const uint8_t* data, size_t n) { Store(r, true, data, n); };
    }
  }

 private:
  // A range snaps to the smallest supported one that holds it.
  void Store(const Register& r, bool range, const uint8_t* data, size_t n) {
    std::memcpy(engine_.Bytes(r), data, n);
    if (range) engine_.SetValue(r, SupportedRange(proto::DecodeValue(r.type, data)));
  }

  double Measure(int ain) {
    const double outputs[Bench::kNumDac] = {dac_.Output(0), dac_.Output(1)};
    return MeasureAin(engine_.bench(), ain, static_cast<int>(engine_.Value(*negative_[ain])),
                      engine_.Value(*range_[ain]), outputs, engine_.rng(), engine_.present());
  }

  DacSubsystem& dac_;
  const Register& temperature_;
  int out_of_range_;
  const Register* range_[Bench::kNumAin];
  const Register* negative_[Bench::kNumAin];
};

}  // namespace

namespace {

// Apart, so that the single-ended path keeps nothing across its one call.
__attribute__((noinline)) double Differential(const Bench& bench, int ain, int negative,
                                              double range, const double* dac, Rng& rng, Tick t) {
  const double v = bench.AnalogIn(ain, dac, rng, t) - bench.AnalogIn(negative, dac, rng, t);
  return std::clamp(v, -range, range);
}

}  // namespace

double MeasureAin(const Bench& bench, int ain, int negative, double range, const double* dac,
                  Rng& rng, Tick t) {
  if (negative != kGround && negative != ain)
    return Differential(bench, ain, negative, range, dac, rng, t);
  return std::clamp(bench.AnalogIn(ain, dac, rng, t), -range, range);
}

std::unique_ptr<Subsystem> MakeAin(Engine& e) { return std::make_unique<Ain>(e); }

}  // namespace qvd::device
