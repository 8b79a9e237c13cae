// Plays a six-value loop on DAC0 from an output-only stream at 2 scans per
// second, and polls DAC0 and the buffer status once per scan period.
#include <chrono>
#include <cstdio>
#include <thread>

#include "QVD_StreamHelpers.h"

static unsigned int HostMilliseconds() { return (unsigned int)(QVD_GetHostTick() / 1000); }

static void RunOutputStream(int handle, double scanRate) {
  enum { NUM_ADDRESSES = 1, SCANS_PER_READ = 1, SECONDS = 10 };
  int err;
  int scanList[NUM_ADDRESSES];
  const double requestedRate = scanRate;

  int numReads = (int)(scanRate * SECONDS);
  if (numReads < 1) {
    numReads = 1;
  }

  scanList[0] = GetAddressFromNameOrDie("STREAM_OUT0");
  printf("\n");

  SetupStreamConfiguration(handle, STREAM_CONFIG_SHORT);

  err = QVD_eStreamStart(handle, SCANS_PER_READ, NUM_ADDRESSES, scanList, &scanRate);
  CheckOrDie(err, "QVD_eStreamStart");

  printf("Started stream:\n");
  printf("    actual scan rate: %.02f Hz\n", scanRate);
  printf("\n");

  // A device that reports no rate gets polled at the rate asked for, rather
  // than the period being divided by zero.
  const double periodMs = scanRate > 0 ? 1000 / scanRate : 1000 / requestedRate;

  printf("Now performing %d reads, expected to take approximately %d seconds\n", numReads, SECONDS);
  unsigned int startMs = HostMilliseconds();

  for (int i = 0; i < numReads; i++) {
    unsigned int pollStartMs = HostMilliseconds();

    double dac0 = ReadNameOrDie(handle, "DAC0");
    double status = ReadNameOrDie(handle, "STREAM_OUT0_BUFFER_STATUS");
    printf("%s: %+.05f        %s: %.00f\n", "DAC0", dac0, "STREAM_OUT0_BUFFER_STATUS", status);

    // What the reads and the print took comes off the period.
    double remainingMs = periodMs - (double)(HostMilliseconds() - pollStartMs);
    if (remainingMs >= 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds((long long)remainingMs));
    }
  }

  printf("\nFinished:\n\t%d iterations over approximately %d milliseconds\n", numReads,
         (int)(HostMilliseconds() - startMs));

  err = QVD_eStreamStop(handle);
  CheckOrDie(err, "Stopping stream");
}

int main() {
  enum { LOOP_SIZE = 6 };
  int err;
  int dac0Address = 0;
  const double loop[LOOP_SIZE] = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0};

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  ReadAndPrint(handle, "FIRMWARE_VERSION");
  printf("\n");

  DisableStreamIfEnabled(handle);

  err = QVD_NameToAddress("DAC0", &dac0Address, NULL);
  CheckOrDie(err, "QVD_NameToAddress(%s, ...)", "DAC0");

  WriteNameOrDie(handle, "STREAM_OUT0_TARGET", dac0Address);
  WriteNameOrDie(handle, "STREAM_OUT0_BUFFER_SIZE", 512);
  WriteNameOrDie(handle, "STREAM_OUT0_ENABLE", 1);
  WriteNameOrDie(handle, "STREAM_OUT0_LOOP_SIZE", LOOP_SIZE);
  WriteNameArrayOrDie(handle, "STREAM_OUT0_BUFFER_F32", LOOP_SIZE, loop);
  WriteNameOrDie(handle, "STREAM_OUT0_SET_LOOP", 1);
  ReadAndPrint(handle, "STREAM_OUT0_BUFFER_STATUS");

  RunOutputStream(handle, 2.0);

  CloseOrDie(handle);

  WaitForEnter();
  return 0;
}
