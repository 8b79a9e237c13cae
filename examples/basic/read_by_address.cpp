// Reads one register by Modbus address and data type: the serial number.
#include <cstdio>

#include "QVD_Utilities.h"

int main() {
  int err;
  int handle = 0;
  double value = 0.0;
  const int address = 60028;  // SERIAL_NUMBER
  const int type = QVD_UINT32;

  err = QVD_Open(QVD_dtANY, QVD_ctANY, "QVD_idANY", &handle);
  CheckOrDie(err, "QVD_Open");

  PrintDeviceInfoFromHandle(handle);

  err = QVD_read_by_address(handle, address, type, &value);
  CheckOrDie(err, "QVD_read_by_address");

  printf("\nQVD_read_by_address result - %d (data type: %d): %f\n", address, type, value);

  err = QVD_Close(handle);
  CheckOrDie(err, "QVD_Close");

  WaitForEnter();
  return 0;
}
