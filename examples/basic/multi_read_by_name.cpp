// Reads several registers by name in one call.
#include <cstdio>

#include "QVD_Utilities.h"

int main() {
  enum { NUM_FRAMES = 3 };
  int err;
  int handle = 0;
  int errorAddress = NO_ERROR_ADDRESS;
  const char* names[NUM_FRAMES] = {"SERIAL_NUMBER", "PRODUCT_ID", "FIRMWARE_VERSION"};
  double values[NUM_FRAMES] = {0.0, 0.0, 0.0};

  err = QVD_Open(QVD_dtANY, QVD_ctANY, "QVD_idANY", &handle);
  CheckOrDie(err, "QVD_Open");

  PrintDeviceInfoFromHandle(handle);

  // names and values run in parallel: the result for names[i] lands in values[i], so both arrays
  // need NUM_FRAMES elements in matching order.
  err = QVD_multi_read_by_name(handle, NUM_FRAMES, names, values, &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_multi_read_by_name");

  printf("\nQVD_multi_read_by_name results:\n");
  for (int i = 0; i < NUM_FRAMES; i++) {
    // Results come back as doubles, so a whole number such as 1234 prints as 1234.000000.
    printf("\t%s: %f\n", names[i], values[i]);
  }

  err = QVD_Close(handle);
  CheckOrDie(err, "QVD_Close");

  WaitForEnter();
  return 0;
}
