// Checks burst streams against values read beforehand: sets the digital
// ports to known states, then runs five bursts of different lengths and
// reports every value that differs, placeholders after each burst's end
// included. A test passes when it prints no mismatch line.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QVD_StreamHelpers.h"

enum { NUM_CHANNELS = 5 };
static const char* const CHANNEL_NAMES[NUM_CHANNELS] = {"AIN0", "FIO_STATE", "EIO_STATE",
                                                        "CIO_STATE", "MIO_STATE"};
// Tolerances in the order of CHANNEL_NAMES. An analog reading varies a little from scan to scan,
// while a port state is a whole number and must match exactly, which a zero asks for.
static const double DELTAS[NUM_CHANNELS] = {0.01, 0, 0, 0, 0};

// The settings of one burst. The pointers are borrowed: the three arrays need numChannels elements
// in the same channel order and must outlive the run.
struct BurstTest {
  int handle;
  double scanRate;
  int scansPerRead;
  int numScans;
  const char* name;
  int numChannels;
  const char* const* channelNames;
  const double* expectedValues;
  const double* deltas;
};

static void SetDioPorts(int handle) {
  enum { NUM_WRITES = 8 };
  const char* names[NUM_WRITES] = {"FIO_DIRECTION", "FIO_STATE", "EIO_DIRECTION", "EIO_STATE",
                                   "CIO_DIRECTION", "CIO_STATE", "MIO_DIRECTION", "MIO_STATE"};
  const double values[NUM_WRITES] = {1, 255, 1, 240, 1, 15, 1, 0};

  printf("Setting DIO direction...");
  // The text has no newline yet, so without the flush it could stay in the buffer while the writes
  // run.
  fflush(stdout);
  for (int i = 0; i < NUM_WRITES; i++) {
    WriteNameOrDie(handle, names[i], values[i]);
  }
  printf("done\n");
}

// A failed read leaves its expected value as the read left it.
static void ReadExpectedValues(int handle, double* expectedValues) {
  char errorText[QVD_MAX_NAME_SIZE];

  printf("Expecting:\n");
  for (int channel = 0; channel < NUM_CHANNELS; channel++) {
    printf("    delta of %f  --  ", DELTAS[channel]);
    int err = QVD_read_by_name(handle, CHANNEL_NAMES[channel], &expectedValues[channel]);
    if (err == 0) {
      printf("%s: %f\n", CHANNEL_NAMES[channel], expectedValues[channel]);
    } else {
      QVD_ErrorToString(err, errorText);
      printf("Could not read %s. Error was %s (%d)\n", CHANNEL_NAMES[channel], errorText, err);
    }
  }
}

// Compares one read's data, stored scan after scan, with the expected values. readOffset counts
// the reads of this burst from 0 and gives the position of the data within the burst.
static void CheckBurstScans(const BurstTest* test, const double* data, int readOffset) {
  for (int scan = 0; scan < test->scansPerRead; scan++) {
    // Scans past the burst's end must be placeholders, exactly.
    int burstScan = readOffset * test->scansPerRead + scan;
    for (int channel = 0; channel < test->numChannels; channel++) {
      // With 5 channels, channel 2 of scan 1 is element 1 * 5 + 2 = 7.
      int element = scan * test->numChannels + channel;
      double value = data[element];
      double expected = SKIPPED_SCAN_PLACEHOLDER;
      double delta = 0;
      // For 3 scans at 2 per read, the second read covers burst scans 2 and 3: scan 2 is compared
      // with the expected values, scan 3 must be a placeholder.
      if (burstScan < test->numScans) {
        expected = test->expectedValues[channel];
        delta = test->deltas[channel];
      }

      // Zero needs its own test, because the strict comparisons would reject even equal values: 0
      // < 0 is false.
      bool matches =
          delta == 0 ? value == expected : expected - value < delta && value - expected < delta;
      if (!matches) {
        printf(
            "%s - readOffset %d, scanOffset %d - Expected chan[%d] %f within delta %f, but was "
            "aData[%d] %f\n",
            test->name, readOffset, scan, channel, expected, delta, element, value);
      }
    }
  }
}

// Runs one burst from start to stop and checks each read. The test is passed by value because
// QVD_eStreamStart gets a pointer to scanRate, so any change to the rate stays in this copy.
static void RunBurstTest(BurstTest test) {
  int err;
  int deviceScanBacklog = 0;
  int QVDScanBacklog = 0;
  int totalSkippedScans = 0;
  const size_t dataSize = (size_t)test.scansPerRead * test.numChannels;
  int* scanList = (int*)malloc(sizeof(int) * test.numChannels);
  double* data = (double*)malloc(sizeof(double) * dataSize);

  printf("Test: %s\n", test.name);

  err = QVD_NamesToAddresses(test.numChannels, test.channelNames, scanList, NULL);
  CheckOrDie(err, "Getting positive channel addresses");

  // The burst length has to be set before the stream starts.
  WriteNameOrDie(test.handle, "STREAM_NUM_SCANS", test.numScans);

  err =
      QVD_eStreamStart(test.handle, test.scansPerRead, test.numChannels, scanList, &test.scanRate);
  CheckOrDie(err, "QVD_eStreamStart");

  int readOffset = 0;
  for (;;) {
    // Clearing the buffer keeps values of the previous read from passing as values of this one.
    memset(data, 0, sizeof(double) * dataSize);
    err = QVD_eStreamRead(test.handle, data, &deviceScanBacklog, &QVDScanBacklog);
    // This code is the normal end of a burst, so it leaves the loop before the error report and
    // the count of skipped scans. With 2 scans at 1 per read, reads 0 and 1 bring data and the
    // third ends the loop with readOffset still 2.
    if (err == QVDE_STREAM_BURST_COMPLETE) {
      break;
    }
    PrintIfError(err, "QVD_eStreamRead");
    totalSkippedScans += CountSkippedScanValues(test.numChannels, test.scansPerRead, data);
    CheckBurstScans(&test, data, readOffset);
    readOffset++;
    if (err != 0) {
      break;
    }
  }
  // The read that found the burst over (or failed) left placeholders too.
  CheckBurstScans(&test, data, readOffset);

  if (totalSkippedScans != 0) {
    printf("totalSkippedScans: %d\n", totalSkippedScans);
  }

  err = QVD_eStreamStop(test.handle);
  CheckOrDie(err, "Stopping stream");

  free(data);
  free(scanList);
}

int main() {
  enum { NUM_TESTS = 5 };
  double expectedValues[NUM_CHANNELS] = {0, 0, 0, 0, 0};
  // The second test is the only one whose length is not a multiple of its read size, so its last
  // data read ends in a placeholder. The fourth fits its whole burst into one read.
  const struct {
    const char* name;
    int scansPerRead;
    int numScans;
  } tests[NUM_TESTS] = {
      {"2 burst scans", 1, 2},       {"3 burst scans", 2, 3},
      {"80 burst scans", 40, 80},    {"80 burst scans with 80 scansPerRead", 80, 80},
      {"222 burst scans", 111, 222},
  };

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  ReadAndPrint(handle, "FIRMWARE_VERSION");
  printf("\n");

  DisableStreamIfEnabled(handle);
  SetupStreamConfiguration(handle, STREAM_CONFIG_SHORT);
  SetDioPorts(handle);
  // Has to follow SetDioPorts, since the expected port states are read from the device and not
  // taken from the values written.
  ReadExpectedValues(handle, expectedValues);

  for (int i = 0; i < NUM_TESTS; i++) {
    BurstTest test = {handle,        10.0,         tests[i].scansPerRead, tests[i].numScans,
                      tests[i].name, NUM_CHANNELS, CHANNEL_NAMES,         expectedValues,
                      DELTAS};
    RunBurstTest(test);
  }

  CloseOrDie(handle);

  WaitForEnter();
  return 0;
}
