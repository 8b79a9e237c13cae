// Shows the WiFi module's MAC address.
#include <cstdio>

#include "QVD_SettingsHelpers.h"
#include "QVD_Utilities.h"

// The WiFi check comes before PrintMacAddress, so that a device without WiFi is not asked for
// WIFI_MAC.
int main() {
  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");
  ExitIfNoWifi(handle);

  PrintMacAddress(handle, "WIFI_MAC", 60024);

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
