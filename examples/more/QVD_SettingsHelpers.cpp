/*
 * Tests a hardware bit mask for WiFi and formats an 8-byte hardware address, both over a handle
 * the caller has opened and still owns.
 */
#include "QVD_SettingsHelpers.h"

#include <cstdio>
#include <cstdlib>

#include "QVD_Utilities.h"

enum { WIFI_INSTALLED_BIT = 2, MAC_NUM_BYTES = 8 };

void ExitIfNoWifi(int handle) {
  double installed = 0.0;
  int err = QVD_read_by_name(handle, "HARDWARE_INSTALLED", &installed);
  // The register is a bit mask delivered as a double, hence the cast before the test. The constant
  // is a mask, not a bit position: 3 & 2 is 2 and passes, 13 & 2 is 0 and exits.
  if (err != 0 || ((int)installed & WIFI_INSTALLED_BIT) == 0) {
    printf("This device does not have WiFi capability.\n");
    exit(1);
  }
}

void PrintMacAddress(int handle, const char* name, int address) {
  const int type = QVD_BYTE;
  const int write = 0;
  const int numValues = MAC_NUM_BYTES;
  // Zeros are what a failed read shows.
  double bytes[MAC_NUM_BYTES] = {0};
  int errorAddress = NO_ERROR_ADDRESS;
  char errorText[QVD_MAX_NAME_SIZE];

  int err = QVD_addresses_batch_demo(handle, 1, &address, &type, &write, &numValues, bytes,
                                     &errorAddress);
  if (err != 0) {
    QVD_ErrorToString(err, errorText);
    printf("Could not read %s. Error was %s (%d)\n", name, errorText, err);
  }

  printf("%s: ", name);
  for (int i = 0; i < MAC_NUM_BYTES; i++) {
    // The padding keeps each byte at two digits, so 10 prints as 0a.
    printf("%02x", (unsigned int)(int)bytes[i]);
    if (i < MAC_NUM_BYTES - 1) {
      printf(":");
    }
  }
  printf("\n");
}
