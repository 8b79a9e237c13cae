// Reads a type K thermocouple on AIN0 against GND once a second, with the
// device's own temperature (AIN14) as the cold junction, until Ctrl+C.
#include <chrono>
#include <cstdio>
#include <thread>

#include "QVD_Utilities.h"

int main() {
  int err;
  double TCVolts = 0.0;
  double CJTempK = 0.0;
  double TCTempK = 0.0;

  printf(
      "This program expects a type K thermocouple connected to the AIN0 and GND screw "
      "terminals\n\n");

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);

  err = QVD_eWriteName(handle, "AIN0_RESOLUTION_INDEX", 0);
  CheckOrDie(err, "Setting AIN0 to default resolution index");
  // The thermocouple gives millivolts.
  err = QVD_eWriteName(handle, "AIN0_RANGE", 0.1);
  CheckOrDie(err, "Setting AIN0 to the 0.1 range");

  printf("\nPress ctrl + c to stop\n");
  fflush(stdout);

  for (;;) {
    err = QVD_read_by_name(handle, "AIN0", &TCVolts);
    CheckOrDie(err, "Reading AIN0");
    err = QVD_read_by_name(handle, "AIN14", &CJTempK);
    CheckOrDie(err, "Reading AIN14");
    // AIN14 sits inside the device; the cold junction, at the screw terminals, is taken 3 K off it.
    err = QVD_TCVoltsToTemp(QVD_ttK, TCVolts, CJTempK + 3.0, &TCTempK);
    CheckOrDie(err, "Calculating TCTempK");
    printf("TCVolts: %lf,\tCJTempK: %lf,\tTCTempK: %lf,\tdeg C: %lf,\tdeg F: %lf\n", TCVolts,
           CJTempK, TCTempK, TCTempK - 273.15, TCTempK * 1.8 - 459.67);
    // Ctrl+C ends the program with no flush: each line goes out as it comes.
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
}
