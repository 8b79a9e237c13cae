// Writes several registers by name in one call.
#include <cstdio>

#include "QVD_Utilities.h"

int main() {
  enum { NUM_FRAMES = 2 };
  int err;
  int handle = 0;
  int errorAddress = NO_ERROR_ADDRESS;
  const char* names[NUM_FRAMES] = {"DAC0", "TEST_UINT16"};
  const double values[NUM_FRAMES] = {2.5, 12345.0};

  err = QVD_Open(QVD_dtANY, QVD_ctANY, "QVD_idANY", &handle);
  CheckOrDie(err, "QVD_Open");

  PrintDeviceInfoFromHandle(handle);

  // Announced before the write, so that a failing write still shows what it tried.
  printf("\nWriting:\n");
  for (int i = 0; i < NUM_FRAMES; i++) {
    printf("\t%f to %s\n", values[i], names[i]);
  }

  err = QVD_multi_write_by_name(handle, NUM_FRAMES, names, values, &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_multi_write_by_name");

  err = QVD_Close(handle);
  CheckOrDie(err, "QVD_Close");

  WaitForEnter();
  return 0;
}
