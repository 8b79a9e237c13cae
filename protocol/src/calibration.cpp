#include "qvd/protocol/calibration.h"

#include <cmath>

namespace qvd::proto {

namespace {

// N6: HS[0..3], then HR[0..3] (resolution index 9 and above), each as
// positive slope, negative slope, centre, offset, for the ranges 10, 1,
// 0.1 and 0.01 V.
constexpr size_t kN6HighResolution = 16;
constexpr int kFirstHighResolutionIndex = 9;
// N2: HV[0..3] for AIN0-3, then LV, as slope, offset, counts from 0.
constexpr size_t kN2LowVoltage = 8;

int RangeIndex(double range) {
  // The device stores ranges as floats: 0.1 reads as 0.100000001.
  if (range <= 0.0101) return 3;
  if (range <= 0.101) return 2;
  if (range <= 1.01) return 1;
  return 0;
}

}  // namespace

AinCalibration AinCalibrationFor(const float* record, bool n2, int ain, double range,
                                 int resolution_index) {
  AinCalibration c;
  if (n2) {
    const float* p = record + (ain >= 0 && ain < 4 ? 2 * ain : kN2LowVoltage);
    c.positive_slope = c.negative_slope = p[0];
    c.center = 0;
    c.offset = p[1];
    return c;
  }
  const float* p = record + 4 * RangeIndex(range) +
                   (resolution_index >= kFirstHighResolutionIndex ? kN6HighResolution : 0);
  c.positive_slope = p[0];
  c.negative_slope = p[1];
  c.center = p[2];
  c.offset = p[3];
  return c;
}

double CountsToVolts(const AinCalibration& c, uint16_t counts) {
  const double d = counts - c.center;
  return d * (d >= 0 ? c.positive_slope : c.negative_slope) + c.offset;
}

}  // namespace qvd::proto
