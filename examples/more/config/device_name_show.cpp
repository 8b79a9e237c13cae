// Shows the name the device keeps across restarts.
#include <cstdio>

#include "QVD_Utilities.h"

int main() {
  const char* name = "DEVICE_NAME_DEFAULT";
  // The extra element leaves room for the terminating null after a name of the full
  // QVD_STRING_MAX_SIZE characters.
  char deviceName[QVD_STRING_MAX_SIZE + 1] = "";

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);

  // A failed read ends the program before anything is printed.
  int err = QVD_eReadNameString(handle, name, deviceName);
  CheckOrDie(err, "QVD_eReadNameString");
  printf("\n%s : %s\n", name, deviceName);

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
