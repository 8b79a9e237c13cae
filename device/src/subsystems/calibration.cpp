// Calibration memory: the factory calibration record at 0x3C4000, read
// through a pointer register and a buffer register that returns successive
// big-endian 32-bit floats from the pointer on and advances it. Only whole
// words of the record are mapped; any other read is refused and leaves the
// pointer where it was.
#include <cstring>
#include <vector>

#include "models.h"

namespace qvd::device {

namespace {

constexpr uint32_t kBlockAddress = 0x3C4000;
constexpr uint8_t kErased = 0xFF;

// Each unit's constants lie a little off the nominal ones, the same every
// time for one serial number: a relative deviation of up to this much.
constexpr double kSpread = 1e-3;
constexpr size_t kMaxValuesPerRead = 13;

const std::vector<float>& Nominal(Model model) { return *RowOf(model).calibration; }

float Value(Model model, uint32_t serial, size_t i) {
  Rng rng((static_cast<uint64_t>(serial) << 8 | i) ^ RowOf(model).calibration_seed);
  return static_cast<float>(Nominal(model)[i] * (1 + rng.Uniform(-kSpread, kSpread)));
}

class Calibration : public Subsystem {
 public:
  explicit Calibration(Engine& e)
      : Subsystem(e),
        pointer_(e.Need("CAL_MEMORY_READ_ADDRESS")),
        data_(e.Need("CAL_MEMORY_READ_DATA")),
        unmapped_(e.Code("QVDE_CAL_MEMORY_UNMAPPED")) {
    const std::vector<float> record = CalibrationRecord(e.model(), e.serial());
    memory_.resize(4 * record.size());
    for (size_t i = 0; i < record.size(); ++i) proto::Float32ToBytes(record[i], &memory_[4 * i]);
  }

  void Bind(const Register& r, Behaviour& b) override {
    if (&r != &data_) return;
    b.check_read = [this](size_t n) { return Mapped(Pointer(), n) ? 0 : unmapped_; };
    b.read = [this](uint8_t* out, size_t n) { ReadData(out, n); };
  }

 private:
  uint32_t Pointer() { return static_cast<uint32_t>(engine_.Value(pointer_)); }

  // Whole words of the record, at most one read's worth.
  bool Mapped(uint32_t at, size_t n) const {
    return at >= kBlockAddress && at % 4 == 0 && n > 0 && n % 4 == 0 &&
           n / 4 <= kMaxValuesPerRead && at - kBlockAddress <= memory_.size() &&
           n <= memory_.size() - (at - kBlockAddress);
  }

  void ReadData(uint8_t* out, size_t n) {
    const uint32_t at = Pointer();
    // check_read has refused anything else; this only keeps a read from
    // ever running past the record.
    if (!Mapped(at, n)) {
      std::memset(out, kErased, n);
      return;
    }
    std::memcpy(out, &memory_[at - kBlockAddress], n);
    engine_.SetValue(pointer_, at + static_cast<uint32_t>(n));
  }

  const Register& pointer_;
  const Register& data_;
  const int unmapped_;
  std::vector<uint8_t> memory_;
};

}  // namespace

std::vector<float> CalibrationRecord(Model model, uint32_t serial) {
  std::vector<float> record(Nominal(model).size());
  for (size_t i = 0; i < record.size(); ++i) record[i] = Value(model, serial, i);
  return record;
}

double DacCodeToVolts(Model model, uint32_t serial, int dac, uint16_t code) {
  // DAC[n] as slope (codes per volt) and offset (codes).
  const size_t at = RowOf(model).dac_calibration_at + 2 * dac;
  return (code - Value(model, serial, at + 1)) / Value(model, serial, at);
}

std::unique_ptr<Subsystem> MakeCalibration(Engine& e) { return std::make_unique<Calibration>(e); }

}  // namespace qvd::device
