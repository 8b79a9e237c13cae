// Reads one register by name: the device's serial number.
#include <cstdio>

#include "QVD_Utilities.h"

int main() {
  int err;
  int handle = 0;
  double value = 0.0;
  const char* name = "SERIAL_NUMBER";

  err = QVD_Open(QVD_dtANY, QVD_ctANY, "QVD_idANY", &handle);
  CheckOrDie(err, "QVD_Open");

  PrintDeviceInfoFromHandle(handle);

  err = QVD_read_by_name(handle, name, &value);
  CheckOrDie(err, "QVD_read_by_name");

  // The value arrives as a double even for a whole-number register, so %f prints a serial number
  // such as 1234 as 1234.000000.
  printf("\nQVD_read_by_name result - %s: %f\n", name, value);

  err = QVD_Close(handle);
  CheckOrDie(err, "QVD_Close");

  WaitForEnter();
  return 0;
}
