// Sets what the device powers at start-up: Ethernet, the analog inputs and
// the LED, but not WiFi.
#include <cstdio>

#include "QVD_Utilities.h"

int main() {
  enum { NUM_FRAMES = 4 };
  const char* names[NUM_FRAMES] = {"POWER_ETHERNET_DEFAULT", "POWER_WIFI_DEFAULT",
                                   "POWER_AIN_DEFAULT", "POWER_LED_DEFAULT"};
  const double values[NUM_FRAMES] = {1, 0, 1, 1};
  int errorAddress = NO_ERROR_ADDRESS;

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);

  int err = QVD_multi_write_by_name(handle, NUM_FRAMES, names, values, &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_multi_write_by_name");

  printf("\nConfigurations set:\n");
  for (int i = 0; i < NUM_FRAMES; i++) {
    printf("    %s : %.0f\n", names[i], values[i]);
  }

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
