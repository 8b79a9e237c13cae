// Streams AIN0 and AIN1 at 2000 scans per second and reports ten reads.
#include <cstdio>

#include "QVD_StreamHelpers.h"

int main() {
  enum { NUM_CHANNELS = 2, SCANS_PER_READ = 1000 };
  const char* channelNames[NUM_CHANNELS] = {"AIN0", "AIN1"};
  const double scanRate = 2000.0;

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");

  RunBasicStream(handle, channelNames, NUM_CHANNELS, SCANS_PER_READ, scanRate);

  CloseOrDie(handle);

  WaitForEnter();
  return 0;
}
