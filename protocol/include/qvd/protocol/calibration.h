// The factory calibration record both sides use: the device turns volts
// into the raw counts it streams with it, the library turns them back
// with the same constants, read from the device's calibration memory.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qvd::proto {

// Where the record lies in the device's memory, read through
// CAL_MEMORY_READ_ADDRESS and CAL_MEMORY_READ_DATA (one float per 32-bit word).
constexpr uint32_t kCalibrationAddress = 0x3C4000;
// Floats in the record: the N6's and the N2's.
constexpr size_t kN6CalibrationFloats = 41;
constexpr size_t kN2CalibrationFloats = 19;

// One input range: counts to volts, with separate slopes above and below
// the centre count.
struct AinCalibration {
  double positive_slope = 0;
  double negative_slope = 0;
  double center = 0;
  double offset = 0;
};

// The constants for an input of a model (n2 or not) at a range (10, 1,
// 0.1 or 0.01 V; the N2's ranges are 10 V on AIN0-3, else its low-voltage
// range) and a resolution index, from the model's record of
// kN6CalibrationFloats or kN2CalibrationFloats floats.
AinCalibration AinCalibrationFor(const float* record, bool n2, int ain, double range,
                                 int resolution_index);

double CountsToVolts(const AinCalibration& c, uint16_t counts);
// The nearest count (halves away from zero), clamped to 0..65535. Inline:
// the stream makes one per sample.
inline uint16_t VoltsToCounts(const AinCalibration& c, double volts) {
  const double v = volts - c.offset;
  const double slope = v >= 0 ? c.positive_slope : c.negative_slope;
  if (!(slope > 0)) return 0;
  const double x = c.center + v / slope;
  if (!(x >= 0.5)) return 0;  // NaN too
  if (x >= 65534.5) return 65535;
  // std::round without the library call: x - trunc(x) is exact here.
  const int i = static_cast<int>(x);
  return static_cast<uint16_t>(x - i >= 0.5 ? i + 1 : i);
}

// VoltsToCounts for many samples of one input: the slopes' reciprocals in
// place of a division each. The product is off the quotient by a few units
// in the last place, so it decides the count except within a hair of a
// half count, where the division does: the same counts, always.
class CountsMaker {
 public:
  CountsMaker() = default;
  explicit CountsMaker(const AinCalibration& c)
      : c_(c),
        inverse_{Inverse(c.positive_slope), Inverse(c.negative_slope)},
        hair_(1e-9 * (std::fabs(c.center) + 65536)) {}

  uint16_t operator()(double volts) const {
    const double v = volts - c_.offset;
    const double x = c_.center + v * inverse_[v >= 0 ? 0 : 1];
    if (x >= 0.5 + hair_ && x < 65534.5 - hair_) {
      const int i = static_cast<int>(x);
      const double f = x - i;
      if (std::fabs(f - 0.5) > hair_) return static_cast<uint16_t>(f > 0.5 ? i + 1 : i);
    } else if (x < 0.5 - hair_ || x >= 65534.5 + hair_) {
      return x < 0.5 ? 0 : 65535;  // beyond an end
    }
    return VoltsToCounts(c_, volts);  // NaN (no slope too), or a hair from a half
  }

 private:
  // NaN for a slope that is none, so that its counts go the exact way.
  static double Inverse(double slope) { return slope > 0 ? 1 / slope : std::nan(""); }

  AinCalibration c_;
  double inverse_[2] = {0, 0};
  double hair_ = 0;
};

}  // namespace qvd::proto
