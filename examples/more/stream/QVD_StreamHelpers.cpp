/*
 * Holds the steps a stream program goes through: stop a leftover stream, write the configuration,
 * pace the reads, and report on each batch. RunBasicStream chains configuration, start, reads and
 * stop for the simple case, while the other functions can be called one by one. State passes
 * through arguments and the device's registers. Batches are flat arrays, scan after scan, so the
 * channel count is the stride throughout.
 */
#include "QVD_StreamHelpers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Older firmware cannot say whether a stream runs.
static const double STREAM_ENABLE_FIRMWARE = 1.0025;

// Asks the device first where the firmware allows it, and otherwise stops without asking. The two
// paths treat errors differently: the blind stop hands an unexpected error to CheckOrDie, while
// the other only prints it and lets the caller go on.
void DisableStreamIfEnabled(int handle) {
  int err;
  double version = ReadNameOrDie(handle, "FIRMWARE_VERSION");

  if (version < STREAM_ENABLE_FIRMWARE) {
    printf("Forcing disable of stream for handle: %d\n", handle);
    err = QVD_eStreamStop(handle);
    // Stopping blindly: "not running" is the usual answer.
    if (err == 0 || err == QVDE_STREAM_NOT_RUNNING) {
      return;
    }
    CheckOrDie(err, "QVD_eStreamStop(Handle=%d)", handle);
    return;
  }

  // An idle stream is left alone, since stopping it would only bring back an error.
  if ((int)ReadNameOrDie(handle, "STREAM_ENABLE") == 0) {
    return;
  }
  printf("Disabling stream for handle: %d\n", handle);
  err = QVD_eStreamStop(handle);
  PrintIfError(err, "QVD_eStreamStop(Handle=%d)", handle);
}

void SetupStreamConfiguration(int handle, int items, double range, const char* lineEnd) {
  printf("Writing configurations:\n");

  // The short form returns early: it ignores the other item bits, range and lineEnd, and leaves
  // resolution, settling and the analog input settings as they are.
  if (items & STREAM_CONFIG_SHORT) {
    printf("    Ensuring triggered stream is disabled. (Setting STREAM_TRIGGER_INDEX to 0)\n");
    WriteNameOrDie(handle, "STREAM_TRIGGER_INDEX", 0);
    printf("    Enabling internally-clocked stream. (Setting STREAM_CLOCK_SOURCE to 0)\n");
    WriteNameOrDie(handle, "STREAM_CLOCK_SOURCE", 0);
    printf("\n");
    return;
  }

  if (items & STREAM_CONFIG_TRIGGER) {
    printf("    Ensuring triggered stream is disabled:");
    printf("    Setting STREAM_TRIGGER_INDEX to %d\n", 0);
    WriteNameOrDie(handle, "STREAM_TRIGGER_INDEX", 0);
  }
  if (items & STREAM_CONFIG_CLOCK) {
    printf("    Enabling internally-clocked stream:");
    printf("    Setting STREAM_CLOCK_SOURCE to %d\n", 0);
    WriteNameOrDie(handle, "STREAM_CLOCK_SOURCE", 0);
  }

  printf("    Setting STREAM_RESOLUTION_INDEX to %d\n", 0);
  WriteNameOrDie(handle, "STREAM_RESOLUTION_INDEX", 0);

  printf("    Setting STREAM_SETTLING_US to %f\n", 0.0);
  WriteNameOrDie(handle, "STREAM_SETTLING_US", 0);

  printf("    Setting AIN_ALL_RANGE to %f\n", range);
  WriteNameOrDie(handle, "AIN_ALL_RANGE", range);

  printf("    Setting AIN_ALL_NEGATIVE_CH to ");
  printf("QVD_GND");
  // The caller chooses how this last line ends, for example with an extra blank line.
  printf("%s", lineEnd);
  WriteNameOrDie(handle, "AIN_ALL_NEGATIVE_CH", QVD_GND);
}

// Scales 90% of a batch's duration by the share of the batch still missing. With 1000 scans per
// read at 2000 Hz, an empty backlog gives 450 ms, a backlog of 500 gives 225 ms, and 950 gives 0.
// scanRate must be above zero, as it is a divisor.
int StreamReadSleepMs(int scansPerRead, double scanRate, int libraryBacklog) {
  double portion = (double)libraryBacklog / scansPerRead;
  double factor = 0.0;

  // Above 90% of a batch the factor stays 0. This also keeps a backlog of more than one batch from
  // producing a negative time.
  if (portion <= 0.9) {
    factor = (1 - portion) * 0.9;
  }
  return (int)(factor * 1000 * scansPerRead / scanRate);
}

void SleepBeforeStreamRead(int scansPerRead, double scanRate, int libraryBacklog) {
  int sleepMs = StreamReadSleepMs(scansPerRead, scanRate, libraryBacklog);
  // Waits that truncate to 0 ms are skipped altogether.
  if (sleepMs >= 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  }
}

int CountSkippedScanValues(int channels, int scans, const double* buffer) {
  int count = 0;

  for (int i = 0; i < channels * scans; i++) {
    // An exact comparison is enough, because the placeholder is a fixed value that is stored, not
    // calculated.
    if (buffer[i] == SKIPPED_SCAN_PLACEHOLDER) {
      count++;
    }
  }
  if (count == 0) {
    return 0;
  }

  printf("****** %d data values were placeholders for scans that were skipped ******\n", count);
  // Multiplying by 100.0 first makes the whole calculation floating point: 8 placeholders in 100
  // scans of 4 channels give 800 / 100 / 4 = 2.0%.
  printf("****** %.01f %% of the scans were skipped ******\n", count * 100.0 / scans / channels);
  return count;
}

// The low 16 bits of a value's whole part: each half of the split timer.
static unsigned int TimerHalf(double value) { return (unsigned int)(int)value & 0xFFFFu; }

void HardcodedPrintScans(const char* const* names, const double* buffer, int scansToPrint,
                         int scansPerRead, int channels, int deviceBacklog, int libraryBacklog) {
  enum { EXPECTED_CHANNELS = 4 };

  // The stride and the fixed indexes 0 to 3 below hold only for four channels.
  if (channels != EXPECTED_CHANNELS) {
    printf("%s:%d - HardcodedPrintScans() - unexpected numChannelsPerScan: %d\n", __FILE__,
           __LINE__, channels);
    return;
  }

  printf("devBacklog: % 4d - QVDBacklog: % 4d  - %d of %d scans: \n", deviceBacklog, libraryBacklog,
         scansToPrint, scansPerRead);

  for (int scan = 0; scan < scansToPrint; scan++) {
    const double* values = buffer + scan * EXPECTED_CHANNELS;

    for (int channel = 0; channel < 2; channel++) {
      printf(" % 4.03f (%s),", values[channel], names[channel]);
    }

    // The last two values are joined into one number, which makes sense only for these two
    // registers in this order.
    if (strcmp(names[2], "SYSTEM_TIMER_20HZ") != 0 ||
        strcmp(names[3], "STREAM_DATA_CAPTURE_16") != 0) {
      printf("%s:%d - HardcodedPrintScans() - unexpected register: %s and/or %s\n", __FILE__,
             __LINE__, names[2], names[3]);
      return;
    }

    // The timer is 32 bits wide and arrives as two 16-bit values. A low half of 0x5678 and a high
    // half of 0x1234 print as 0x12345678; the sum is unsigned and cannot overflow, as its maximum
    // is 0xFFFFFFFF.
    unsigned int low = TimerHalf(values[2]);
    unsigned int high = TimerHalf(values[3]);
    printf("  0x%8X (%s)", high * 65536 + low, names[2]);
    printf("\n");
  }
}

void RunBasicStream(int handle, const char* const* names, int channels, int scansPerRead,
                    double scanRate) {
  enum { NUM_READS = 10 };
  int err;
  int deviceScanBacklog = 0;
  int QVDScanBacklog = 0;
  int totalSkippedScans = 0;
  int* scanList = (int*)malloc(sizeof(int) * channels);
  // The cast to size_t comes before the multiplication, so the product is not limited to the range
  // of int.
  double* data = (double*)calloc((size_t)channels * scansPerRead, sizeof(double));

  err = QVD_NamesToAddresses(channels, names, scanList, NULL);
  CheckOrDie(err, "Getting positive channel addresses");

  SetupStreamConfiguration(handle, STREAM_CONFIG_TRIGGER | STREAM_CONFIG_CLOCK);

  printf("\n");
  printf("Starting stream...\n");
  // scanRate goes in as the requested rate and comes back as the actual one, which is printed
  // next.
  err = QVD_eStreamStart(handle, scansPerRead, channels, scanList, &scanRate);
  CheckOrDie(err, "QVD_eStreamStart");

  printf("Stream started. Actual scan rate: %.02f Hz (%.02f sample rate)\n", scanRate,
         scanRate * channels);
  printf("\n");
  printf("Now performing %d reads\n", NUM_READS);
  printf("\n");

  for (int iteration = 0; iteration < NUM_READS; iteration++) {
    // No sleep is needed here, as the read itself waits for a full batch.
    err = QVD_eStreamRead(handle, data, &deviceScanBacklog, &QVDScanBacklog);
    CheckOrDie(err, "QVD_eStreamRead");

    printf("iteration: %d - deviceScanBacklog: %d, QVDScanBacklog: %d\n", iteration,
           deviceScanBacklog, QVDScanBacklog);
    printf("  1st scan out of %d:\n", scansPerRead);
    // The first scan is simply the first channels values of the batch.
    for (int channel = 0; channel < channels; channel++) {
      printf("    %s = %0.5f\n", names[channel], data[channel]);
    }

    int skipped = CountSkippedScanValues(channels, scansPerRead, data);
    if (skipped != 0) {
      printf("  %d skipped scans in this QVD_eStreamRead\n", skipped);
      totalSkippedScans += skipped;
    }
    printf("\n");
  }

  if (totalSkippedScans != 0) {
    printf("\n****** Total number of skipped scans: %d ******\n\n", totalSkippedScans);
  }

  printf("Stopping stream\n");
  err = QVD_eStreamStop(handle);
  CheckOrDie(err, "Stopping stream");

  free(data);
  free(scanList);
}
