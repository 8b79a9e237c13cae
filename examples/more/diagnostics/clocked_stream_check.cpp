// Checks the externally clocked stream over USB: a pulse train of 250
// pulses, started only after the stream, gives at most five reads of 50
// scans; every attempt after that finds no scans and prints a dot.
#include <cstdio>

#include "QVD_ClockedStream.h"
#include "QVD_StreamHelpers.h"

int main() {
  // 80 MHz / 8 / 100000: a 100 Hz pulse train.
  const ClockedStream run = {
      1,       // receive timeout, ms
      1,       // transfers per second
      0,       // configuration left as it is
      250,     // pulses
      100,     // pulse rate, Hz
      100000,  // roll value
      1,       // pulses once the stream runs
      100.0,   // scan rate
      50,      // scans per read
      10,      // reads
      0,       // no blank line before a batch
  };

  int handle = OpenOrDie(QVD_dtANY, QVD_ctUSB, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  ReadAndPrint(handle, "FIRMWARE_VERSION");
  printf("\n");

  DisableStreamIfEnabled(handle);

  RunClockedStream(handle, &run);

  CloseOrDie(handle);

  WaitForEnter();
  return 0;
}
