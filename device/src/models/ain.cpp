// Analog inputs: each reads the bench's signal for it, taken against ground
// or against the negative channel, limited to the input's range.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "models.h"
#include "qvd/protocol/values.h"

namespace qvd::device {

namespace {

constexpr int kGround = 199;

// The ranges the inputs have; a request picks the smallest that holds it,
// and 0 picks the widest.
double SupportedRange(double v) {
  for (double r : {0.01, 0.1, 1.0}) {
    if (v > 0 && v <= r) return r;
  }
  return 10.0;
}

class Ain : public Subsystem {
 public:
  using Subsystem::Subsystem;

  int CheckWrite(const Register& r, const uint8_t* data, size_t) override {
    if (Suffix(r) == "_NEGATIVE_CH") {
      const double ch = proto::DecodeValue(r.type, data);
      if (ch != kGround && !(ch >= 0 && ch < Bench::kNumAin))
        return engine_.Code("QVDE_VALUE_OUT_OF_RANGE");
    }
    return 0;
  }

  void Read(const Register& r, uint8_t* out, size_t n) override {
    if (r.family != "AIN#") return Subsystem::Read(r, out, n);
    proto::Float32ToBytes(static_cast<float>(Measure(r.index)), out);
  }

  void Write(const Register& r, const uint8_t* data, size_t n) override {
    const std::string suffix = Suffix(r);
    if (r.family.rfind("AIN_ALL", 0) == 0) {
      for (int i = 0; i < Bench::kNumAin; ++i)
        if (const Register* each = engine_.Reg("AIN" + std::to_string(i) + suffix))
          Store(*each, suffix, data, n);
      return;
    }
    Store(r, suffix, data, n);
  }

 private:
  // "_RANGE" for AIN3_RANGE and AIN_ALL_RANGE alike.
  static std::string Suffix(const Register& r) {
    if (r.family.rfind("AIN_ALL", 0) == 0) return r.family.substr(7);
    auto hash = r.family.find('#');
    return hash == std::string::npos ? std::string() : r.family.substr(hash + 1);
  }

  void Store(const Register& r, const std::string& suffix, const uint8_t* data, size_t n) {
    std::memcpy(engine_.Bytes(r), data, n);
    if (suffix == "_RANGE") engine_.SetValue(r, SupportedRange(proto::DecodeValue(r.type, data)));
  }

  // Every reading consults these, so they are looked up once.
  void Resolve() {
    if (dac_) return;
    for (int i = 0; i < Bench::kNumAin; ++i) {
      range_[i] = engine_.Reg("AIN" + std::to_string(i) + "_RANGE");
      negative_[i] = engine_.Reg("AIN" + std::to_string(i) + "_NEGATIVE_CH");
    }
    dac_ = &static_cast<DacModel&>(engine_.Owner("dac"));
  }

  double Measure(int ain) {
    Resolve();
    const double outputs[Bench::kNumDac] = {dac_->Output(0), dac_->Output(1)};
    double v = engine_.bench().AnalogIn(ain, outputs, engine_.rng());
    const int negative = static_cast<int>(engine_.Value(*negative_[ain]));
    if (negative != kGround && negative != ain)
      v -= engine_.bench().AnalogIn(negative, outputs, engine_.rng());
    const double range = engine_.Value(*range_[ain]);
    return std::clamp(v, -range, range);
  }

  const Register* range_[Bench::kNumAin] = {};
  const Register* negative_[Bench::kNumAin] = {};
  DacModel* dac_ = nullptr;
};

}  // namespace

std::unique_ptr<Subsystem> MakeAin(Engine& e) { return std::make_unique<Ain>(e); }

}  // namespace qvd::device
