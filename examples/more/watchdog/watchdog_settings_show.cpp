// Shows the watchdog's power-up settings.
#include <cstdio>

#include "QVD_Utilities.h"

// Reads fifteen registers in one batch and prints them as name and value, writing no register
// itself. names and values run in parallel, so names[i] labels values[i]; a further register needs
// both an entry in names and a larger NUM_FRAMES.
int main() {
  enum { NUM_FRAMES = 15 };
  const char* names[NUM_FRAMES] = {
      "WATCHDOG_ENABLE_DEFAULT",        "WATCHDOG_ADVANCED_DEFAULT",
      "WATCHDOG_TIMEOUT_S_DEFAULT",     "WATCHDOG_STARTUP_DELAY_S_DEFAULT",
      "WATCHDOG_STRICT_ENABLE_DEFAULT", "WATCHDOG_STRICT_KEY_DEFAULT",
      "WATCHDOG_RESET_ENABLE_DEFAULT",  "WATCHDOG_DIO_ENABLE_DEFAULT",
      "WATCHDOG_DIO_STATE_DEFAULT",     "WATCHDOG_DIO_DIRECTION_DEFAULT",
      "WATCHDOG_DIO_INHIBIT_DEFAULT",   "WATCHDOG_DAC0_ENABLE_DEFAULT",
      "WATCHDOG_DAC0_DEFAULT",          "WATCHDOG_DAC1_ENABLE_DEFAULT",
      "WATCHDOG_DAC1_DEFAULT"};
  double values[NUM_FRAMES] = {0.0};
  int errorAddress = NO_ERROR_ADDRESS;

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");

  int err = QVD_multi_read_by_name(handle, NUM_FRAMES, names, values, &errorAddress);
  // values starts as zeros, so this check must precede the loop: zeros left by a failed read would
  // print like real settings.
  CheckOrDieWithAddress(err, errorAddress, "QVD_multi_read_by_name");

  printf("Watchdog configuration:\n");
  for (int i = 0; i < NUM_FRAMES; i++) {
    printf("    %s : %f\n", names[i], values[i]);
  }

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
