// Streams on the external clock input, clocked by a counted pulse train that
// the device itself puts out on DIO0, and reports fifty reads.
#include <cstdio>
#include <cstdlib>

#include "QVD_ClockedStream.h"
#include "QVD_StreamHelpers.h"

int main() {
  // 80 MHz / 8 / 10000: a 1000 Hz pulse train.
  const ClockedStream run = {
      100,     // receive timeout, ms
      0,       // transfers per second: the library's own
      1,       // write the common configuration
      55000,   // pulses
      1000,    // pulse rate, Hz
      10000,   // roll value
      0,       // pulses before the stream starts
      1000.0,  // scan rate
      500,     // scans per read
      50,      // reads
      1,       // blank line before each batch
  };

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  ReadAndPrint(handle, "FIRMWARE_VERSION");
  printf("\n");

  if (GetDeviceType(handle) == QVD_dtN2) {
    printf("The N2 does not support externally clocked stream.\n");
    printf("Exiting now.\n");
    exit(1);
  }

  DisableStreamIfEnabled(handle);

  RunClockedStream(handle, &run);

  CloseOrDie(handle);

  WaitForEnter();
  return 0;
}
