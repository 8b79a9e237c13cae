// Collects the number of scans given on the command line of AIN0 and
// FIO_STATE in one burst call, and prints the first few.
//
//   burst_demo STREAM_NUM_SCANS
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "QVD_StreamHelpers.h"

// Checks the scan count and allocates the whole result buffer before touching a device, then stops
// any leftover stream and runs the burst. RunBurst resolves the channel names, configures and
// times the call, and passes the data on for printing and the skipped-scan report. main owns the
// buffer and frees it after RunBurst returns.
enum { NUM_CHANNELS = 2, MAX_SCANS_SHOWN = 4 };
static const char* const CHANNEL_NAMES[NUM_CHANNELS] = {"AIN0", "FIO_STATE"};

// Registers below this address are analog inputs.
static const int FIRST_NON_ANALOG_ADDRESS = 1000;

static void PrintUsageAndExit(const char* program) {
  printf("Usage: %s STREAM_NUM_SCANS\n", program);
  WaitForEnter();
  exit(1);
}

// Prints a header and up to four scans, with the format chosen by register address: analog inputs
// as signed decimals, others as two hex bytes plus the number.
static void PrintBurstScans(int numScans, const int* scanList, const double* data) {
  int shown = numScans <= MAX_SCANS_SHOWN ? numScans : MAX_SCANS_SHOWN;

  for (int channel = 0; channel < NUM_CHANNELS; channel++) {
    // The padding matches the cells below: 10 + 14 = 24 characters for an analog value with one
    // digit before the point, 10 + 24 = 34 for a hex cell.
    if (scanList[channel] < FIRST_NON_ANALOG_ADDRESS) {
      printf("%10s%14s", CHANNEL_NAMES[channel], "");
    } else {
      printf("%10s%24s", CHANNEL_NAMES[channel], "");
    }
  }
  printf("\n");

  for (int scan = 0; scan < shown; scan++) {
    for (int channel = 0; channel < NUM_CHANNELS; channel++) {
      // Scans lie one after another, so scan 2, channel 1 is element 5.
      int element = scan * NUM_CHANNELS + channel;
      double value = data[element];
      if (scanList[channel] < FIRST_NON_ANALOG_ADDRESS) {
        printf("aData[%3d]: %+.05f    ", element, value);
      } else {
        unsigned int bits = (unsigned int)(int)value & 0xFFFFu;
        printf("aData[%3d]: 0x ", element);
        // Low byte first: 4660, or 0x1234, prints as 34 12.
        printf("%02x %02x", bits & 0xFFu, bits >> 8);
        printf("  (% 7.00f)   ", value);
      }
    }
    printf("\n");
  }

  if (numScans > MAX_SCANS_SHOWN) {
    printf("%d scans were omitted from this output.\n", numScans - MAX_SCANS_SHOWN);
  }
}

// data: numScans x NUM_CHANNELS doubles, zero-filled.
static void RunBurst(int handle, int numScans, double scanRate, double* data) {
  int err;
  int scanList[NUM_CHANNELS];

  err = QVD_NamesToAddresses(NUM_CHANNELS, CHANNEL_NAMES, scanList, NULL);
  CheckOrDie(err, "Getting positive channel addresses");

  SetupStreamConfiguration(handle, STREAM_CONFIG_TRIGGER | STREAM_CONFIG_CLOCK, 10.0);

  printf("\n");
  printf("Starting stream:\n");
  printf("    scan rate: %.02f Hz (%.02f sample rate)\n", scanRate, scanRate * NUM_CHANNELS);
  printf("    number of scans  : %u\n", (unsigned int)numScans);
  printf("    number of samples: %u\n", (unsigned int)numScans * NUM_CHANNELS);

  unsigned int startMs = (unsigned int)(QVD_GetHostTick() / 1000);
  err = QVD_StreamBurst(handle, NUM_CHANNELS, scanList, &scanRate, (unsigned int)numScans, data);
  // Taken before the error check, so that only the burst is timed. The unsigned difference stays
  // right if the counter wraps: from 4294967290 to 4 is 10 ms.
  unsigned int endMs = (unsigned int)(QVD_GetHostTick() / 1000);
  CheckOrDie(err, "QVD_eStreamBurst");

  printf("\n");
  printf("Stream burst complete:\n");
  printf("    Actual scanRate was: %f\n", scanRate);
  printf("    %d scans over approximately %d milliseconds\n", numScans, (int)(endMs - startMs));
  printf("\n");

  PrintBurstScans(numScans, scanList, data);

  CountSkippedScanValues(NUM_CHANNELS, numScans, data);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    PrintUsageAndExit(argv[0]);
  }

  // Text without a leading number gives 0 and ends in the usage message. A number too large for
  // long is clamped to its limit, which the INT_MAX test below turns down.
  long numScans = strtol(argv[1], NULL, 10);
  if (numScans <= 0) {
    printf("STREAM_NUM_SCANS must be greater than 0\n");
    PrintUsageAndExit(argv[0]);
  }

  // The whole burst is held in memory, and the sample count must still fit
  // an int. Found out before any device is opened.
  double* data = NULL;
  // The limit is 1073741823 scans. Beyond it data stays NULL, so one check covers both an
  // excessive count and a failed allocation.
  if (numScans <= INT_MAX / NUM_CHANNELS) {
    data = (double*)calloc((size_t)numScans * NUM_CHANNELS, sizeof(double));
  }
  if (data == NULL) {
    printf("Cannot hold %ld scans in memory\n", numScans);
    WaitForEnter();
    return 1;
  }

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  ReadAndPrint(handle, "FIRMWARE_VERSION");
  printf("\n");

  // Has to come before the burst, which configures and starts a stream of its own.
  DisableStreamIfEnabled(handle);

  // The cast to int loses nothing, as the limit above has already been passed.
  RunBurst(handle, (int)numScans, 2000.0, data);
  free(data);

  CloseOrDie(handle);

  WaitForEnter();
  return 0;
}
