// Reads the state of one digital line: FIO4 on an N2, FIO0 on other models.
#include <cstdio>

#include "QVD_Utilities.h"

int main() {
  int err;
  int handle;
  double state = 0.0;
  const char* line;

  handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);

  if (GetDeviceType(handle) == QVD_dtN2) {
    line = "FIO4";
  } else {
    line = "FIO0";
  }

  err = QVD_read_by_name(handle, line, &state);
  CheckOrDie(err, "QVD_read_by_name");

  printf("\n%s state : %f\n", line, state);

  CloseOrDie(handle);

  WaitForEnter();
  return 0;
}
