// Drives one digital line low: FIO4 on an N2, FIO0 on other models.
#include <cstdio>

#include "QVD_Utilities.h"

int main() {
  int err;
  int handle;
  const double state = 0.0;
  const char* line;

  handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);

  if (GetDeviceType(handle) == QVD_dtN2) {
    line = "FIO4";
  } else {
    line = "FIO0";
  }

  err = QVD_eWriteName(handle, line, state);
  CheckOrDie(err, "QVD_eWriteName");

  // What was written; the line is not read back.
  printf("\nSet %s state : %f\n", line, state);

  CloseOrDie(handle);

  WaitForEnter();
  return 0;
}
