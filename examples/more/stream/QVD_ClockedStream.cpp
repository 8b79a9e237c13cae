/*
 * Runs a stream whose scans are paced by an external clock input, with DIO0 supplying a limited
 * number of pulses. RunClockedStream applies the settings of a ClockedStream in order: library
 * options, stream configuration, external clock, then the stream start with the pulse train before
 * or after it. It then makes a fixed number of read attempts and stops the stream.
 */
#include "QVD_ClockedStream.h"

#include <cstdio>
#include <cstdlib>

#include "QVD_StreamHelpers.h"

enum { NUM_CHANNELS = 4 };
static const char* const CHANNEL_NAMES[NUM_CHANNELS] = {"AIN0", "FIO_STATE", "SYSTEM_TIMER_20HZ",
                                                        "STREAM_DATA_CAPTURE_16"};

void SetupExternalClock(int handle) {
  printf("Setting up externally clocked stream\n");
  WriteNameOrDie(handle, "STREAM_CLOCK_SOURCE", 2);
  WriteNameOrDie(handle, "STREAM_EXTERNAL_CLOCK_DIVISOR", 1);
}

// pulseRateHz appears only in the message; to change the real rate, change rollValue with it.
void StartPulseOutput(int handle, int numPulses, int pulseRateHz, int rollValue) {
  printf("Enabling %d pulses on FIO0 at a %d Hz pulse rate\n", numPulses, pulseRateHz);

  // The feature stays off while it and its clock are set up.
  WriteNameOrDie(handle, "DIO0_EF_ENABLE", 0);
  WriteNameOrDie(handle, "DIO_EF_CLOCK0_DIVISOR", 8);
  WriteNameOrDie(handle, "DIO_EF_CLOCK0_ROLL_VALUE", rollValue);
  // The clock is enabled only after its divisor and roll value are written.
  WriteNameOrDie(handle, "DIO_EF_CLOCK0_ENABLE", 1);
  WriteNameOrDie(handle, "DIO0_EF_INDEX", 2);
  WriteNameOrDie(handle, "DIO0_EF_OPTIONS", 0);
  WriteNameOrDie(handle, "DIO0", 0);
  WriteNameOrDie(handle, "DIO0_EF_CONFIG_A", 0);
  WriteNameOrDie(handle, "DIO0_EF_CONFIG_B", 0);
  WriteNameOrDie(handle, "DIO0_EF_CONFIG_C", numPulses);
  WriteNameOrDie(handle, "DIO0_EF_ENABLE", 1);
}

void RunClockedStream(int handle, const ClockedStream* run) {
  int err;
  int deviceScanBacklog = 0;
  int QVDScanBacklog = 0;
  // A copy, because the start call takes a pointer to the rate and run is const. The pacing below
  // keeps using the requested rate.
  double scanRate = run->scanRate;
  int* scanList = (int*)malloc(sizeof(int) * NUM_CHANNELS);
  double* data = (double*)malloc(sizeof(double) * NUM_CHANNELS * run->scansPerRead);

  // Reads that find no scans within the timeout return at once instead of
  // waiting for a clock that may have stopped.
  WriteLibraryConfigOrWarn("QVD_STREAM_SCANS_RETURN", 2);
  WriteLibraryConfigOrWarn("QVD_STREAM_RECEIVE_TIMEOUT_MODE", 2);
  WriteLibraryConfigOrWarn("QVD_STREAM_RECEIVE_TIMEOUT_MS", run->receiveTimeoutMs);
  if (run->transfersPerSecond > 0) {
    WriteLibraryConfigOrWarn("QVD_STREAM_TRANSFERS_PER_SECOND", run->transfersPerSecond);
  }

  err = QVD_NamesToAddresses(NUM_CHANNELS, CHANNEL_NAMES, scanList, NULL);
  CheckOrDie(err, "Getting positive channel addresses");

  if (run->writeConfiguration) {
    SetupStreamConfiguration(handle, STREAM_CONFIG_TRIGGER);
  }

  // Comes after the common configuration, so STREAM_CLOCK_SOURCE ends up as 2 whatever was written
  // there.
  SetupExternalClock(handle);

  if (!run->pulsesAfterStart) {
    StartPulseOutput(handle, run->numPulses, run->pulseRateHz, run->rollValue);
  }

  err = QVD_eStreamStart(handle, run->scansPerRead, NUM_CHANNELS, scanList, &scanRate);
  CheckOrDie(err, "QVD_eStreamStart");

  if (run->pulsesAfterStart) {
    StartPulseOutput(handle, run->numPulses, run->pulseRateHz, run->rollValue);
  }

  for (int i = 0; i < run->numReads; i++) {
    // The backlog starts at 0, so the first wait is the longest, about 90% of a batch.
    SleepBeforeStreamRead(run->scansPerRead, run->scanRate, QVDScanBacklog);

    err = QVD_eStreamRead(handle, data, &deviceScanBacklog, &QVDScanBacklog);
    // An empty read still uses up one of numReads, so the loop ends even when the pulses have run
    // out.
    if (err == QVDE_NO_SCANS_RETURNED) {
      // Shows the waiting as it happens.
      printf(".");
      fflush(stdout);
      continue;
    }
    CheckOrDie(err, "QVD_eStreamRead");

    if (run->blankLineBeforeBatch) {
      printf("\n");
    }
    // Only the first scan of each batch is printed.
    HardcodedPrintScans(CHANNEL_NAMES, data, 1, run->scansPerRead, NUM_CHANNELS, deviceScanBacklog,
                        QVDScanBacklog);
  }

  err = QVD_eStreamStop(handle);
  CheckOrDie(err, "Stopping stream");

  free(data);
  free(scanList);

  printf("\nDone with %d iterations\n", run->numReads);
}
