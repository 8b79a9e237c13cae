// Streams eight consecutive analog inputs, AIN0 to AIN7, whose names are
// built at run time, and reports ten reads.
#include <cstdio>
#include <cstdlib>

#include "QVD_StreamHelpers.h"

int main() {
  enum { NUM_CHANNELS = 8, SCANS_PER_READ = 500, NAME_SIZE = 20 };
  const double scanRate = 1000.0;

  char** channelNames = (char**)malloc(sizeof(char*) * NUM_CHANNELS);
  for (int i = 0; i < NUM_CHANNELS; i++) {
    channelNames[i] = (char*)calloc(NAME_SIZE, sizeof(char));
    snprintf(channelNames[i], NAME_SIZE, "AIN%d", i);
  }

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");

  RunBasicStream(handle, channelNames, NUM_CHANNELS, SCANS_PER_READ, scanRate);

  for (int i = 0; i < NUM_CHANNELS; i++) {
    free(channelNames[i]);
  }
  free(channelNames);

  CloseOrDie(handle);

  WaitForEnter();
  return 0;
}
