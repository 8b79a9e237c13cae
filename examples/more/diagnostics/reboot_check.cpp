// Reboots the device, then polls it until a read has failed because the
// device was gone and a later read has succeeded again.
#include <chrono>
#include <cstdio>
#include <thread>

#include "QVD_Utilities.h"

// The device reboots only when SYSTEM_REBOOT receives this value; it must
// equal the guard the device's firmware defines.
static const unsigned int REBOOT_GUARD = 1380077396u;

enum { POLL_INTERVAL_MS = 100 };

static void SleepMs(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int main() {
  int rebootSeen = 0;
  double value = 0.0;

  const int handle = OpenOrDie(0, 0, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  ReadAndPrint(handle, "AIN0");

  printf("SYSTEM_REBOOT\n");
  WriteNameOrDie(handle, "SYSTEM_REBOOT", (double)REBOOT_GUARD);

  // No limit: the device may take as long as it takes to come back.
  while (1) {
    printf(" . ");
    fflush(stdout);
    SleepMs(POLL_INTERVAL_MS);

    int err = QVD_read_by_name(handle, "AIN0", &value);
    PrintIfError(err, "AIN0");
    if (err == 0) {
      printf("AIN0: %f\n", value);
      if (rebootSeen) {
        printf("Device has rebooted and is reconnected.\n");
        break;
      }
    } else if (err == QVDE_RECONNECT_FAILED) {
      rebootSeen = 1;
    }
  }

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
