// Reads several registers by Modbus address and data type in one call.
#include <cstdio>

#include "QVD_Utilities.h"

// Entry i of addresses, types and values belongs together. With one value per address, no count
// array or running index is needed.
int main() {
  enum { NUM_FRAMES = 3 };
  int err;
  int handle = 0;
  int errorAddress = NO_ERROR_ADDRESS;
  // SERIAL_NUMBER, PRODUCT_ID, FIRMWARE_VERSION
  const int addresses[NUM_FRAMES] = {60028, 60000, 60004};
  // The type decides how the words at an address are read, so it must match the register. Results
  // arrive as doubles, which hold any 32-bit integer exactly.
  const int types[NUM_FRAMES] = {QVD_UINT32, QVD_FLOAT32, QVD_FLOAT32};
  double values[NUM_FRAMES] = {0.0, 0.0, 0.0};

  err = QVD_Open(QVD_dtANY, QVD_ctANY, "QVD_idANY", &handle);
  CheckOrDie(err, "QVD_Open");

  PrintDeviceInfoFromHandle(handle);

  err = QVD_multi_read_by_address(handle, NUM_FRAMES, addresses, types, values, &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_multi_read_by_address");

  printf("\nQVD_multi_read_by_address results:\n");
  for (int i = 0; i < NUM_FRAMES; i++) {
    printf("\tAddress - %d, type - %d: %f\n", addresses[i], types[i], values[i]);
  }

  err = QVD_Close(handle);
  CheckOrDie(err, "QVD_Close");

  WaitForEnter();
  return 0;
}
