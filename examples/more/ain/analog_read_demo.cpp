// Reads analog input 0 with its current settings.
#include <cstdio>

#include "QVD_Utilities.h"

int main() {
  int err;
  int handle;
  double value = 0.0;
  const char* name = "AIN0";

  handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");

  // No AIN0 setting is written first, so the result depends on the range and resolution the device
  // already has in force.
  err = QVD_read_by_name(handle, name, &value);
  CheckOrDie(err, "QVD_read_by_name");

  printf("%s: %f V\n", name, value);

  CloseOrDie(handle);

  WaitForEnter();
  return 0;
}
