// Writes several registers by Modbus address and data type in one call.
#include <cstdio>

#include "QVD_Utilities.h"

int main() {
  enum { NUM_FRAMES = 2 };
  int err;
  int handle = 0;
  int errorAddress = NO_ERROR_ADDRESS;
  // DAC0, TEST_UINT16
  const int addresses[NUM_FRAMES] = {1000, 55110};
  const int types[NUM_FRAMES] = {QVD_FLOAT32, QVD_UINT16};
  const double values[NUM_FRAMES] = {2.5, 12345.0};

  err = QVD_Open(QVD_dtANY, QVD_ctANY, "QVD_idANY", &handle);
  CheckOrDie(err, "QVD_Open");

  PrintDeviceInfoFromHandle(handle);

  // Announced before the write, so that a failing write still shows what it tried.
  printf("\nWriting:\n");
  for (int i = 0; i < NUM_FRAMES; i++) {
    printf("\t%f to address %d (data type: %d)\n", values[i], addresses[i], types[i]);
  }

  err = QVD_multi_write_by_address(handle, NUM_FRAMES, addresses, types, values, &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_multi_write_by_address");

  err = QVD_Close(handle);
  CheckOrDie(err, "QVD_Close");

  WaitForEnter();
  return 0;
}
