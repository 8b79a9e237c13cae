// Arms a stream that starts on an edge of DIO0, then reads ten batches,
// watching STREAM_ENABLE for a stream ended from outside.
#include <cstdio>
#include <cstdlib>

#include "QVD_StreamHelpers.h"

enum { NUM_CHANNELS = 4, SCANS_PER_READ = 500, NUM_READS = 10 };
static const char* const CHANNEL_NAMES[NUM_CHANNELS] = {"AIN0", "FIO_STATE", "SYSTEM_TIMER_20HZ",
                                                        "STREAM_DATA_CAPTURE_16"};

// Triggers on DIO0, through its extended feature 5.
static void SetupStreamTrigger(int handle) {
  WriteNameOrDie(handle, "STREAM_TRIGGER_INDEX", 2000);
  // The feature is switched off first and on again last, so its index changes only while it is
  // off.
  WriteNameOrDie(handle, "DIO0_EF_ENABLE", 0);
  WriteNameOrDie(handle, "DIO0_EF_INDEX", 5);
  WriteNameOrDie(handle, "DIO0_EF_ENABLE", 1);
}

// The scan list, the stream configuration and the trigger registers are all in place before
// QVD_eStreamStart. From then on the loop polls until it has ten batches or finds the stream
// disabled.
static void RunTriggeredStream(int handle) {
  int err;
  int deviceScanBacklog = 0;
  int QVDScanBacklog = 0;
  int successfulReads = 0;
  double streamEnable = 0.0;
  // Kept apart because QVD_eStreamStart overwrites scanRate; the sleep before each read is worked
  // out from the requested rate.
  const double requestedRate = 1000.0;
  double scanRate = requestedRate;
  int* scanList = (int*)malloc(sizeof(int) * NUM_CHANNELS);
  double* data = (double*)malloc(sizeof(double) * NUM_CHANNELS * SCANS_PER_READ);

  err = QVD_NamesToAddresses(NUM_CHANNELS, CHANNEL_NAMES, scanList, NULL);
  CheckOrDie(err, "Getting positive channel addresses");

  SetupStreamConfiguration(handle, STREAM_CONFIG_CLOCK);

  // Reads wait for as long as the trigger takes.
  WriteLibraryConfigOrWarn("QVD_STREAM_SCANS_RETURN", 2);
  WriteLibraryConfigOrWarn("QVD_STREAM_RECEIVE_TIMEOUT_MS", 0);

  SetupStreamTrigger(handle);

  err = QVD_eStreamStart(handle, SCANS_PER_READ, NUM_CHANNELS, scanList, &scanRate);
  CheckOrDie(err, "QVD_eStreamStart");

  printf("You can trigger stream now via a rising or falling edge on DIO0 / FIO0.\n");
  printf("(Press ctrl + c to cancel.)\n");

  do {
    // The backlog comes from the previous read and is 0 on the first pass. A batch of 500 scans at
    // 1000 per second takes half a second to fill.
    SleepBeforeStreamRead(SCANS_PER_READ, requestedRate, QVDScanBacklog);

    err = QVD_eStreamRead(handle, data, &deviceScanBacklog, &QVDScanBacklog);
    // Expected while the trigger has not come. Such a pass does not count towards NUM_READS, so
    // the wait has no limit of its own.
    if (err == QVDE_NO_SCANS_RETURNED) {
      printf(".");
      // The dot has no newline, so a line-buffered terminal would hold it back without the flush.
      fflush(stdout);
    } else {
      CheckOrDie(err, "QVD_eStreamRead");
      printf("\niteration: %d    ", successfulReads);
      HardcodedPrintScans(CHANNEL_NAMES, data, 1, SCANS_PER_READ, NUM_CHANNELS, deviceScanBacklog,
                          QVDScanBacklog);
      successfulReads++;
    }

    // Checked on every pass, even one without data, because a stream that was switched off would
    // otherwise look just like a trigger that has not come yet.
    err = QVD_read_by_name(handle, "STREAM_ENABLE", &streamEnable);
    CheckOrDie(err, "QVD_read_by_name(%d, STREAM_ENABLE, ...", handle);
    if (streamEnable == 0.0) {
      printf("\nSTREAM_ENABLE is disabled.\n");
      printf("  This means the device reset or another program disabled stream.\n");
      printf("  Exiting stream read loop now.\n");
      break;
    }
  } while (successfulReads < NUM_READS);

  err = QVD_eStreamStop(handle);
  CheckOrDie(err, "Stopping stream");

  free(data);
  free(scanList);

  printf("\nDone with %d iterations\n", NUM_READS);
}

int main() {
  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");

  // The N2 is turned away before this program writes any stream or trigger register.
  if (GetDeviceType(handle) == QVD_dtN2) {
    printf("The N2 does not support triggered stream.\n");
    printf("Exiting now.\n");
    exit(1);
  }

  DisableStreamIfEnabled(handle);

  RunTriggeredStream(handle);

  CloseOrDie(handle);

  WaitForEnter();
  return 0;
}
