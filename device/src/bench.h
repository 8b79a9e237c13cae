// The bench the device sits on: what is wired to what and the signal on
// each input. Immutable once loaded, so devices of one process share it;
// each device draws its noise from its own seeded generator, so a run
// repeats exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qvd::device {

// splitmix64: tiny, seedable and the same on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  double Uniform(double lo, double hi);  // [lo, hi)

 private:
  uint64_t state_;
};

class Bench {
 public:
  static constexpr int kNumAin = 14;
  static constexpr int kNumDac = 2;
  static constexpr int kNumDio = 23;
  static constexpr double kDefaultNoise = 0.0005;  // volts, amplitude of unwired inputs
  static constexpr uint64_t kDefaultSeed = 1;

  // DAC0 to AIN0, DAC1 to AIN1, FIO0 to FIO1; small noise on the rest.
  static std::shared_ptr<const Bench> Default();
  // Strict: unknown keys, unknown names and conflicting wires are errors.
  static std::shared_ptr<const Bench> FromJson(const std::string& text, std::string* error);
  static std::shared_ptr<const Bench> FromFile(const std::string& path, std::string* error);

  uint64_t seed() const { return seed_; }
  // Volts on analog input `ain` while the DACs put out dac[0] and dac[1].
  double AnalogIn(int ain, const double* dac, Rng& rng) const;
  // Level an input line sees: an external signal, else the line wired to it
  // when that one drives (bit set in `outputs`, level in `levels`), else 1
  // (floating lines are pulled up).
  int DigitalIn(int line, uint32_t outputs, uint32_t levels) const;

 private:
  struct Analog {
    int dac = -1;      // DAC wired to it, or -1
    double volts = 0;  // constant signal when not wired
    double noise = kDefaultNoise;
  };
  Analog ain_[kNumAin];
  int dio_peer_[kNumDio];
  int dio_level_[kNumDio];  // external drive, -1 none
  uint64_t seed_ = kDefaultSeed;

  Bench();
  friend class BenchLoader;
};

}  // namespace qvd::device
