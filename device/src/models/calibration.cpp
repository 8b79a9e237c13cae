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

// N6: HS[0..3] and HR[0..3] as PSlope, NSlope, Center, Offset (the four
// ranges 10, 1, 0.1, 0.01 V), DAC[0..1] as Slope, Offset, the temperature
// sensor's slope and offset, the 10 uA and 200 uA current sources, the
// input bias current.
const std::vector<float> kN6Record = {
    3.15481e-4f,   3.15502e-4f,   33472.5f, -0.000812f,  // HS[0]
    3.15523e-5f,   3.15547e-5f,   33469.8f, -0.000094f,  // HS[1]
    3.15544e-6f,   3.15561e-6f,   33468.2f, 0.000011f,   // HS[2]
    3.15602e-7f,   3.15619e-7f,   33466.9f, 0.0000012f,  // HS[3]
    3.15439e-4f,   3.15461e-4f,   33481.1f, -0.000643f,  // HR[0]
    3.15486e-5f,   3.15508e-5f,   33478.4f, -0.000071f,  // HR[1]
    3.15507e-6f,   3.15526e-6f,   33476.6f, 0.000008f,   // HR[2]
    3.15562e-7f,   3.15583e-7f,   33475.3f, 0.0000009f,  // HR[3]
    13214.4521f,   102.3875f,                            // DAC[0]
    13198.7734f,   98.6612f,                             // DAC[1]
    -92.3795f,     465.1294f,                            // Temp_Slope, Temp_Offset
    0.0000100152f, 0.0002000931f,                        // ISource_10u, ISource_200u
    0.0000000150f,                                       // I_Bias
};

// N2: HV[0..3] (the +-10 V inputs) and LV, SpecV as Slope, Offset, then
// DAC[0..1], the temperature sensor, the input bias current.
const std::vector<float> kN2Record = {
    3.15624e-4f,   -10.412f,  // HV[0]
    3.15591e-4f,   -10.377f,  // HV[1]
    3.15658e-4f,   -10.455f,  // HV[2]
    3.15603e-4f,   -10.390f,  // HV[3]
    3.81471e-5f,   0.000813f,   // LV
    7.62939e-5f,   -0.002104f,  // SpecV
    13105.8828f,   95.2217f,    // DAC[0]
    13121.4092f,   101.7461f,   // DAC[1]
    -92.5331f,     467.3012f,   // Temp_Slope, Temp_Offset
    0.0000000120f,              // I_Bias
};

// Each unit's constants lie a little off the nominal ones, the same every
// time for one serial number: a relative deviation of up to this much.
constexpr double kSpread = 1e-3;
constexpr size_t kMaxValuesPerRead = 13;

const std::vector<float>& Nominal(Model model) { return model == Model::kN2 ? kN2Record : kN6Record; }

float Value(Model model, uint32_t serial, size_t i) {
  Rng rng((static_cast<uint64_t>(serial) << 8 | i) ^ (model == Model::kN2 ? 0x2ull << 40 : 0));
  return static_cast<float>(Nominal(model)[i] * (1 + rng.Uniform(-kSpread, kSpread)));
}

class Calibration : public Subsystem {
 public:
  explicit Calibration(Engine& e)
      : Subsystem(e),
        pointer_(e.Need("CAL_MEMORY_READ_ADDRESS")),
        unmapped_(e.Code("QVDE_CAL_MEMORY_UNMAPPED")) {
    const std::vector<float> record = CalibrationRecord(e.model(), e.serial());
    memory_.resize(4 * record.size());
    for (size_t i = 0; i < record.size(); ++i) proto::Float32ToBytes(record[i], &memory_[4 * i]);
  }

  void Bind(const Register& r, Behaviour& b) override {
    if (r.name != "CAL_MEMORY_READ_DATA") return;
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
  // DAC[n] as slope (codes per volt) and offset (codes): after the N6's
  // 32 input floats, after the N2's 12.
  const size_t at = (model == Model::kN2 ? 12 : 32) + 2 * dac;
  return (code - Value(model, serial, at + 1)) / Value(model, serial, at);
}

std::unique_ptr<Subsystem> MakeCalibration(Engine& e) { return std::make_unique<Calibration>(e); }

}  // namespace qvd::device
