// Writes one register by Modbus address and data type: analog output 0.
#include <cstdio>

#include "QVD_Utilities.h"

int main() {
  int err;
  int handle = 0;
  const int address = 1000;  // DAC0
  const int type = QVD_FLOAT32;
  const double value = 2.5;

  err = QVD_Open(QVD_dtANY, QVD_ctANY, "QVD_idANY", &handle);
  CheckOrDie(err, "QVD_Open");

  PrintDeviceInfoFromHandle(handle);

  // Announced before the write, so that a failing write still shows what it tried.
  printf("\nWriting %f to address %d (data type: %d)\n", value, address, type);

  err = QVD_write_by_address(handle, address, type, value);
  CheckOrDie(err, "QVD_write_by_address");

  err = QVD_Close(handle);
  CheckOrDie(err, "QVD_Close");

  WaitForEnter();
  return 0;
}
