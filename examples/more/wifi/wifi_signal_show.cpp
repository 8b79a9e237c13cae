// Shows the strength of the WiFi signal the module receives.
#include <cstdio>

#include "QVD_SettingsHelpers.h"
#include "QVD_Utilities.h"

int main() {
  double rssi = 0.0;

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  ExitIfNoWifi(handle);

  int err = QVD_read_by_name(handle, "WIFI_RSSI", &rssi);
  CheckOrDie(err, "QVD_read_by_name");
  printf("\n%s: %f\n", "WIFI_RSSI", rssi);

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
