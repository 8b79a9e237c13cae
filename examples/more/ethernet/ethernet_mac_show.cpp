// Shows the Ethernet interface's MAC address.
#include <cstdio>

#include "QVD_SettingsHelpers.h"
#include "QVD_Utilities.h"

// Opens a device on any connection, prints its details and then its MAC address, and closes it
// again.
int main() {
  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");

  PrintMacAddress(handle, "ETHERNET_MAC", 60020);

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
