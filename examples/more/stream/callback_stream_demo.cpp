// Streams with a data-ready callback: the library calls StreamReadCallback on
// a thread of its own for each batch, while the main thread only sleeps.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "QVD_StreamHelpers.h"

// Shared by the main thread and the library's callback thread. The main
// thread writes every field before the callback is registered and only
// `done` afterwards.
struct StreamCallbackInfo {
  int handle;
  double scanRate;
  int scansPerRead;
  int streamLengthMs;
  std::atomic<bool> done;
  QVD_StreamReadCallback callback;
  int numChannels;
  int* aScanList;
  const char* const* channelNames;
  int aDataSize;
  double* aData;
  int numScansToPrint;
};

// Only the callback thread touches it.
static int iteration = 0;

static unsigned int HostMilliseconds() { return (unsigned int)(QVD_GetHostTick() / 1000); }

static void StreamReadCallback(void* arg) {
  StreamCallbackInfo* info = (StreamCallbackInfo*)arg;
  int deviceScanBacklog = 0;
  int QVDScanBacklog = 0;

  if (info->done) {
    return;
  }

  printf("\niteration: % 3d    ", iteration);
  iteration++;

  int err = QVD_eStreamRead(info->handle, info->aData, &deviceScanBacklog, &QVDScanBacklog);

  // Printed whatever the read said, so a failed read shows what the buffer holds.
  HardcodedPrintScans(info->channelNames, info->aData, info->numScansToPrint, info->scansPerRead,
                      info->numChannels, deviceScanBacklog, QVDScanBacklog);
  CountSkippedScanValues(info->numChannels, info->scansPerRead, info->aData);

  // No batch ready yet is normal; anything else ends the stream, never the
  // process, from this thread.
  if (err != 0 && err != QVDE_STREAM_NO_SCANS_READY) {
    PrintIfError(err, "QVD_eStreamRead");
    err = QVD_eStreamStop(info->handle);
    PrintIfError(err, "QVD_eStreamStop");
  }
}

static void RunCallbackStream(StreamCallbackInfo* info) {
  int err;

  SetupStreamConfiguration(info->handle, STREAM_CONFIG_TRIGGER | STREAM_CONFIG_CLOCK, 0.0, "\n\n");

  info->aScanList = (int*)malloc(sizeof(int) * info->numChannels);
  info->aData = (double*)calloc(info->aDataSize, sizeof(double));

  err = QVD_NamesToAddresses(info->numChannels, info->channelNames, info->aScanList, NULL);
  CheckOrDie(err, "Getting positive channel addresses");

  unsigned int startMs = HostMilliseconds();
  err = QVD_eStreamStart(info->handle, info->scansPerRead, info->numChannels, info->aScanList,
                         &info->scanRate);
  CheckOrDie(err, "QVD_eStreamStart");

  err = QVD_SetStreamCallback(info->handle, info->callback, info);
  CheckOrDie(err, "QVD_SetStreamCallback");

  printf("Stream running, callback set, sleeping for %d milliseconds\n", info->streamLengthMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(info->streamLengthMs));

  printf("Stopping stream...\n");
  info->done = true;

  err = QVD_eStreamStop(info->handle);
  unsigned int stopMs = HostMilliseconds();
  CheckOrDie(err, "QVD_eStreamStop");

  printf("Stream stopped. %u milliseconds have elapsed since QVD_eStreamStart\n", stopMs - startMs);

  // No callback runs any more once the stop has returned.
  free(info->aScanList);
  free(info->aData);
}

int main() {
  enum { NUM_CHANNELS = 4 };
  const char* channelNames[NUM_CHANNELS] = {"AIN0", "FIO_STATE", "SYSTEM_TIMER_20HZ",
                                            "STREAM_DATA_CAPTURE_16"};
  StreamCallbackInfo info;

  info.scanRate = 2000.0;
  info.scansPerRead = 1000;
  info.streamLengthMs = 10000;
  info.done = false;
  info.callback = StreamReadCallback;
  info.numChannels = NUM_CHANNELS;
  info.aScanList = NULL;
  info.channelNames = channelNames;
  info.aDataSize = NUM_CHANNELS * info.scansPerRead;
  info.aData = NULL;
  info.numScansToPrint = 1;

  info.handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(info.handle);
  printf("\n");

  DisableStreamIfEnabled(info.handle);

  RunCallbackStream(&info);

  CloseOrDie(info.handle);

  WaitForEnter();
  return 0;
}
