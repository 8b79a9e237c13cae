// Thermocouple voltage to temperature by the ITS-90 reference functions and
// their inverse polynomials, the cold junction compensated in voltage.
#pragma once

namespace qvd {

// The temperature (kelvin) of a thermocouple of `type` (QVD_ttB..QVD_ttC)
// giving `volts` with its cold junction at `cj_kelvin`: 0, or a result code
// (unknown or unsupported type, a voltage or a cold junction beyond the
// type's range), *tc_kelvin then untouched.
int ThermocoupleKelvin(int type, double volts, double cj_kelvin, double* tc_kelvin);

// The type's reference function: millivolts at `celsius` with the cold
// junction at 0 degrees C. False for an unsupported type or a temperature
// beyond the function's range.
bool ThermocoupleMillivolts(int type, double celsius, double* mv);

}  // namespace qvd
