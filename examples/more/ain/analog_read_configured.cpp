// Configures analog input 0 (single-ended, 10 V range, default resolution,
// settling value 0), then reads it.
#include <cstdio>

#include "QVD_Utilities.h"

int main() {
  enum { NUM_FRAMES = 4 };
  int err;
  int handle;
  int errorAddress;
  double value = 0.0;
  const char* names[NUM_FRAMES] = {"AIN0_NEGATIVE_CH", "AIN0_RANGE", "AIN0_RESOLUTION_INDEX",
                                   "AIN0_SETTLING_US"};
  // Each value belongs to the name at the same index. QVD_GND as the negative channel is what
  // makes the input single-ended.
  const double values[NUM_FRAMES] = {QVD_GND, 10.0, 0, 0};

  handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");

  errorAddress = NO_ERROR_ADDRESS;
  // The settings have to be in place before AIN0 is read below, and a failure here ends the
  // program before that read.
  err = QVD_multi_write_by_name(handle, NUM_FRAMES, names, values, &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_multi_write_by_name");

  printf("Set configuration:\n");
  // These are the values that were sent; nothing is read back from the device.
  for (int i = 0; i < NUM_FRAMES; i++) {
    printf("    %s : %f\n", names[i], values[i]);
  }

  err = QVD_read_by_name(handle, "AIN0", &value);
  CheckOrDie(err, "QVD_read_by_name");
  printf("\n%s : %f V\n", "AIN0", value);

  CloseOrDie(handle);

  WaitForEnter();
  return 0;
}
