// Gives the device a name that it keeps across restarts.
#include <cstdio>

#include "QVD_Utilities.h"

int main() {
  const char* name = "DEVICE_NAME_DEFAULT";
  const char* deviceName = "My Favorite Quvane Device";

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);

  // Announced first, so that it shows when the write fails.
  printf("\nWriting \"%s\" to %s\n", deviceName, name);
  int err = QVD_eWriteNameString(handle, name, deviceName);
  CheckOrDie(err, "QVD_eWriteNameString");

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
