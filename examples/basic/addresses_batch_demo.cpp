// Writes and reads registers by Modbus address in one mixed batch; frame 2
// reads back what frame 1 writes.
#include <cstdio>

#include "QVD_Utilities.h"

// The arrays run in parallel: index i of addresses, types, writes and numValues describes frame i,
// so a new frame needs an entry in each of them and a larger NUM_FRAMES.
int main() {
  enum { NUM_FRAMES = 6 };
  int err;
  int handle = 0;
  int errorAddress = NO_ERROR_ADDRESS;
  // DAC0, TEST_UINT16 twice, SERIAL_NUMBER, PRODUCT_ID, FIRMWARE_VERSION
  const int addresses[NUM_FRAMES] = {1000, 55110, 55110, 60028, 60000, 60004};
  const int types[NUM_FRAMES] = {QVD_FLOAT32, QVD_UINT16,  QVD_UINT16,
                                 QVD_UINT32,  QVD_FLOAT32, QVD_FLOAT32};
  const int writes[NUM_FRAMES] = {1, 1, 0, 0, 0, 0};
  const int numValues[NUM_FRAMES] = {1, 1, 1, 1, 1, 1};
  // One flat array for all frames, in frame order. Its length must be the sum of numValues, which
  // equals NUM_FRAMES only because each count is 1.
  double values[NUM_FRAMES] = {2.5, 12345.0, 0.0, 0.0, 0.0, 0.0};

  err = QVD_Open(QVD_dtANY, QVD_ctANY, "QVD_idANY", &handle);
  CheckOrDie(err, "QVD_Open");

  PrintDeviceInfoFromHandle(handle);

  err = QVD_addresses_batch_demo(handle, NUM_FRAMES, addresses, types, writes, numValues, values,
                                 &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_addresses_batch_demo");

  printf("\nQVD_addresses_batch_demo results:\n");
  // Runs on across frames and is not reset: counts of 1, 2, 1 would make the frames start at 0, 1
  // and 3.
  int valueIndex = 0;
  for (int frame = 0; frame < NUM_FRAMES; frame++) {
    printf("\t");
    if (writes[frame] == 1) {
      printf("Wrote");
    } else {
      printf("Read ");
    }
    printf(" - % 6d: [", addresses[frame]);
    for (int i = 0; i < numValues[frame]; i++) {
      printf(" %f", values[valueIndex++]);
    }
    printf(" ]\n");
  }

  err = QVD_Close(handle);
  CheckOrDie(err, "QVD_Close");

  WaitForEnter();
  return 0;
}
