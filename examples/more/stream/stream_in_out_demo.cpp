// Streams AIN0 and AIN1 together with two stream-out channels on DAC0 and
// DAC1, and rescales both output waveforms after every read.
#include <cstdio>
#include <cstdlib>

#include "QVD_StreamHelpers.h"

// One output channel's waveform.
struct StreamOutBuffer {
  // Register name of the output to drive. SetupStreamOut turns it into an address, because the
  // STREAM_OUT target register is written as a number.
  const char* target;
  int numValues;
  // The unscaled waveform, numValues entries long. It is only read, never changed, so each
  // rescaling starts from these numbers and the scalars of successive reads do not compound.
  double* values;
};

enum { NUM_INPUTS = 2, REGISTER_NAME_SIZE = 64 };

// Prints before it writes, so the output already names the register and the value if the write
// fails.
static void PrintAndWriteNameOrDie(int handle, const char* name, double value) {
  printf("Write: %s = %f\n", name, value);
  WriteNameOrDie(handle, name, value);
}

// Loads a scaled copy of the waveform into the channel's buffer. SetupStreamOut calls it once with
// scalar 1.0 before the stream starts, and RunStreamInOut calls it again after each read while the
// stream runs. SET_LOOP is written last, once the new values and their count are both on the
// device.
static void UpdateStreamOutBuffer(int handle, int channel, const StreamOutBuffer* buffer,
                                  double scalar) {
  char loopName[REGISTER_NAME_SIZE];
  char dataName[REGISTER_NAME_SIZE];
  char setLoopName[REGISTER_NAME_SIZE];

  snprintf(loopName, sizeof(loopName), "STREAM_OUT%d_LOOP_NUM_VALUES", channel);
  snprintf(dataName, sizeof(dataName), "STREAM_OUT%d_BUFFER_F32", channel);
  snprintf(setLoopName, sizeof(setLoopName), "STREAM_OUT%d_SET_LOOP", channel);

  // Scaling goes into a temporary array, which is needed only until the array write has returned.
  double* scaled = (double*)malloc(sizeof(double) * buffer->numValues);
  for (int i = 0; i < buffer->numValues; i++) {
    scaled[i] = buffer->values[i] * scalar;
  }

  WriteNameArrayOrDie(handle, dataName, buffer->numValues, scaled);
  WriteNameOrDie(handle, loopName, buffer->numValues);
  WriteNameOrDie(handle, setLoopName, 1);

  free(scaled);
}

// Prepares one output channel and must run before QVD_eStreamStart. Target and buffer size are
// written before the channel is enabled, and the first waveform is loaded only after that.
static void SetupStreamOut(int handle, int channel, const StreamOutBuffer* buffer) {
  char targetName[REGISTER_NAME_SIZE];
  char allocateName[REGISTER_NAME_SIZE];
  char enableName[REGISTER_NAME_SIZE];
  char statusName[REGISTER_NAME_SIZE];

  int address = GetAddressFromNameOrDie(buffer->target);

  snprintf(targetName, sizeof(targetName), "STREAM_OUT%d_TARGET", channel);
  snprintf(allocateName, sizeof(allocateName), "STREAM_OUT%d_BUFFER_ALLOCATE_NUM_BYTES", channel);
  snprintf(enableName, sizeof(enableName), "STREAM_OUT%d_ENABLE", channel);
  snprintf(statusName, sizeof(statusName), "STREAM_OUT%d_BUFFER_STATUS", channel);

  PrintAndWriteNameOrDie(handle, targetName, address);
  PrintAndWriteNameOrDie(handle, allocateName, 512);
  PrintAndWriteNameOrDie(handle, enableName, 1);

  UpdateStreamOutBuffer(handle, channel, buffer, 1.0);

  ReadAndPrint(handle, statusName);
}

// The inputs first, then one STREAM_OUT entry per output channel.
static void InitializeAllocatedScanList(const char* const* inputNames, int numOutputs,
                                        int* scanList) {
  char name[REGISTER_NAME_SIZE];

  int err = QVD_NamesToAddresses(NUM_INPUTS, inputNames, scanList, NULL);
  CheckOrDie(err, "%s:%d - InitializeAllocatedScanList() - Getting channel addresses", __FILE__,
             __LINE__);

  // Outputs follow the inputs, so the caller's scanList needs NUM_INPUTS + numOutputs entries.
  // With two outputs, STREAM_OUT0 lands at index 2 and STREAM_OUT1 at index 3.
  for (int n = 0; n < numOutputs; n++) {
    snprintf(name, sizeof(name), "STREAM_OUT%d", n);
    scanList[NUM_INPUTS + n] = GetAddressFromNameOrDie(name);
  }
}

// scanRate is passed by value: QVD_eStreamStart replaces this local copy with the actual rate, and
// the caller's value stays as it was.
static void RunStreamInOut(int handle, const char* const* inputNames, int scansPerRead,
                           int numOutputs, const StreamOutBuffer* outputs, double scanRate) {
  enum { NUM_READS = 10 };
  int err;
  int deviceScanBacklog = 0;
  int QVDScanBacklog = 0;
  int totalSkippedScans = 0;
  const int numChannels = NUM_INPUTS + numOutputs;

  int* scanList = (int*)malloc(sizeof(int) * numChannels);
  // Output channels deliver no data.
  double* data = (double*)calloc((size_t)scansPerRead * NUM_INPUTS, sizeof(double));

  for (int n = 0; n < numOutputs; n++) {
    SetupStreamOut(handle, n, &outputs[n]);
  }

  InitializeAllocatedScanList(inputNames, numOutputs, scanList);

  printf("\n");
  SetupStreamConfiguration(handle, STREAM_CONFIG_TRIGGER | STREAM_CONFIG_CLOCK);
  printf("\n");
  printf("Starting stream...\n");

  // numChannels counts the outputs too, so it is 4 here, while data holds only the 2 input values
  // of each scan.
  err = QVD_eStreamStart(handle, scansPerRead, numChannels, scanList, &scanRate);
  CheckOrDie(err, "QVD_eStreamStart");

  // The sample rate counts inputs only: 8 scans per second with 2 inputs give 16 samples per
  // second.
  printf("Stream started. Actual scan rate: %.02f Hz (%.02f sample rate)\n", scanRate,
         scanRate * NUM_INPUTS);
  printf("\n");
  printf("Now performing %d reads\n", NUM_READS);
  printf("\n");

  for (int iteration = 0; iteration < NUM_READS; iteration++) {
    err = QVD_eStreamRead(handle, data, &deviceScanBacklog, &QVDScanBacklog);
    CheckOrDie(err, "QVD_eStreamRead");

    printf("iteration: %d - deviceScanBacklog: %d, QVDScanBacklog: %d\n", iteration,
           deviceScanBacklog, QVDScanBacklog);

    int skipped = 0;
    for (int scan = 0; scan < scansPerRead; scan++) {
      printf("    ");
      for (int input = 0; input < NUM_INPUTS; input++) {
        // Values are interleaved scan by scan. With 4 scans of 2 inputs, scan 3 and input 1 give
        // index 7, the last of the 8 elements.
        double value = data[scan * NUM_INPUTS + input];
        if (value == SKIPPED_SCAN_PLACEHOLDER) {
          skipped++;
        }
        printf("%s = %0.5f  ", inputNames[input], value);
      }
      printf("\n");
    }

    // Falls from 1.0 at iteration 0 to 0.1 at iteration 9, and the remainder would bring it back
    // to 1.0 at iteration 10. At iteration 5 it is 0.5, so the DAC1 value 3.0 is written as 1.5.
    double scalar = 1.0 - (iteration % 10) * 0.1;
    printf("Updating stream out with scalar: %f\n", scalar);
    for (int n = 0; n < numOutputs; n++) {
      UpdateStreamOutBuffer(handle, n, &outputs[n], scalar);
    }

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

int main() {
  enum { NUM_OUTPUTS = 2, SCANS_PER_READ = 4 };
  const char* inputNames[NUM_INPUTS] = {"AIN0", "AIN1"};
  double dac0Values[] = {0.1, 1.0};
  double dac1Values[] = {0.1, 1.0, 2.0, 3.0};
  // Each count must match the length of its array, since UpdateStreamOutBuffer reads exactly that
  // many values and has no other way to know where the array ends.
  const StreamOutBuffer outputs[NUM_OUTPUTS] = {{"DAC0", 2, dac0Values}, {"DAC1", 4, dac1Values}};

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");

  // Four scans at 8 scans per second make each read cover about half a second, so the ten reads
  // span about five seconds.
  RunStreamInOut(handle, inputNames, SCANS_PER_READ, NUM_OUTPUTS, outputs, 8.0);

  CloseOrDie(handle);

  WaitForEnter();
  return 0;
}
