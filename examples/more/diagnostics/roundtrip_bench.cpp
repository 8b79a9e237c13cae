// Measures how long one command-response exchange takes: the same batch of
// eight analog input reads, sent 1000 times.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "QVD_Utilities.h"

enum { NUM_ITERATIONS = 1000, NUM_AIN = 8, NUM_FRAMES = 8 };

static const double resolutionAIN = 1.0;
static const double settlingIndexAIN = 0.0;
static const double rangeAIN = 10.0;
static const double rangeAINN2HighChannels = 2.4;

// One batch as parallel arrays, where index i describes frame i. The struct owns the arrays and
// each name string: BuildFrames allocates them and FreeFrames releases them.
struct Frames {
  int numFrames;
  char** names;
  int* writes;
  int* numValues;
  double* values;
};

// Sends each channel's three settings as one batch, so a failure ends the program with the earlier
// channels already configured.
static void ConfigureAIN(int handle) {
  enum { NUM_SETTINGS = 3 };
  char rangeName[QVD_MAX_NAME_SIZE];
  char resolutionName[QVD_MAX_NAME_SIZE];
  char settlingName[QVD_MAX_NAME_SIZE];
  int errorAddress = NO_ERROR_ADDRESS;

  printf("ConfigureAIN:\n");
  printf("  resolutionAIN: %f\n", resolutionAIN);
  printf("  settlingIndexAIN: %f\n", settlingIndexAIN);
  printf("\n");

  // The N2 shares its analog inputs with digital lines.
  if (GetDeviceType(handle) == QVD_dtN2) {
    WriteNameOrDie(handle, "DIO_INHIBIT", 0.0);
    // 2^8 - 1 is 255, the low eight bits, one for each of the eight inputs.
    WriteNameOrDie(handle, "DIO_ANALOG_ENABLE", pow(2, 8) - 1);
  }

  for (int i = 0; i < NUM_AIN; i++) {
    snprintf(rangeName, sizeof rangeName, "AIN%d_RANGE", i);
    snprintf(resolutionName, sizeof resolutionName, "AIN%d_RESOLUTION_INDEX", i);
    snprintf(settlingName, sizeof settlingName, "AIN%d_SETTLING_US", i);

    double range = rangeAIN;
    // On an N2, AIN3 still gets the 10.0 range, while AIN4 to AIN7 get 2.4.
    if (GetDeviceType(handle) == QVD_dtN2 && i >= 4) {
      range = rangeAINN2HighChannels;
    }

    // The array only points at the three buffers, which the next pass overwrites, so it is valid
    // for this channel's call alone.
    const char* names[NUM_SETTINGS] = {rangeName, resolutionName, settlingName};
    const double values[NUM_SETTINGS] = {range, resolutionAIN, settlingIndexAIN};
    int err = QVD_multi_write_by_name(handle, NUM_SETTINGS, names, values, &errorAddress);
    CheckOrDieWithAddress(err, errorAddress, "ConfigureAIN: QVD_multi_write_by_name");
  }
}

// One read of each of AIN0 to AIN7.
static void BuildFrames(Frames* frames) {
  frames->names = (char**)malloc(NUM_FRAMES * sizeof(char*));
  frames->writes = (int*)malloc(NUM_FRAMES * sizeof(int));
  frames->numValues = (int*)malloc(NUM_FRAMES * sizeof(int));
  frames->values = (double*)malloc(NUM_FRAMES * sizeof(double));
  if (frames->names == NULL || frames->writes == NULL || frames->numValues == NULL ||
      frames->values == NULL) {
    printf("Out of memory\n");
    exit(1);
  }

  for (int i = 0; i < NUM_FRAMES; i++) {
    // Each name needs its own buffer, since all eight must exist together when the batch is sent.
    frames->names[i] = (char*)malloc(QVD_MAX_NAME_SIZE);
    if (frames->names[i] == NULL) {
      printf("Out of memory\n");
      exit(1);
    }
    snprintf(frames->names[i], QVD_MAX_NAME_SIZE, "AIN%d", i);
    frames->writes[i] = 0;
    frames->numValues[i] = 1;
    frames->values[i] = 0.0;
  }
  // Set last, once every element is filled. A failed allocation exits before this, so FreeFrames
  // never meets a half-built batch.
  frames->numFrames = NUM_FRAMES;
}

static void FreeFrames(Frames* frames) {
  // The strings go first, because the array freed next holds the only pointers to them.
  for (int i = 0; i < frames->numFrames; i++) {
    free(frames->names[i]);
  }
  free(frames->names);
  free(frames->writes);
  free(frames->numValues);
  free(frames->values);
}

static const char* Direction(int write) { return write ? "write" : "read"; }

// Nothing but the exchanges and their checks lies between the two ticks.
static int TimeLoop(int handle, const Frames* frames) {
  int errorAddress = NO_ERROR_ADDRESS;

  printf("\nBeginning %d iterations of QVD_names_batch_demo...\n", NUM_ITERATIONS);
  // Ticks are cut to whole milliseconds before the subtraction, so the difference can be off by
  // almost one: 1999 to 2000 counts as 1, 1000 to 1999 as 0. Over 1000 exchanges this hardly
  // matters.
  const long long start = QVD_GetHostTick() / 1000;
  for (int i = 0; i < NUM_ITERATIONS; i++) {
    // The const on frames covers the pointers, not the arrays behind them, so each exchange can
    // overwrite the values of the one before.
    int err = QVD_names_batch_demo(handle, frames->numFrames, frames->names, frames->writes,
                                   frames->numValues, frames->values, &errorAddress);
    CheckOrDieWithAddress(err, errorAddress, "QVD_names_batch_demo");
  }
  const long long end = QVD_GetHostTick() / 1000;
  return (int)(end - start);
}

// Keeps the printing of the frames and of the results outside the timed loop, where it would add
// to the measured time.
static void RunSpeedTest(int handle, const Frames* frames) {
  printf("Speed test frames:\n");
  for (int i = 0; i < frames->numFrames; i++) {
    printf("    %s %s\n", Direction(frames->writes[i]), frames->names[i]);
  }

  const int elapsed = TimeLoop(handle, frames);

  printf("%d iterations performed\n", NUM_ITERATIONS);
  printf("    Approximate time taken: %d ms\n", elapsed);
  // Dividing by a double keeps the fraction: 2345 ms over 1000 iterations gives 2.345 ms.
  printf("    Approximate average time per iteration: %f ms\n",
         (unsigned int)elapsed / (double)NUM_ITERATIONS);

  printf("\nLast results:\n");
  for (int i = 0; i < frames->numFrames; i++) {
    printf("    %s %s value : %f\n", frames->names[i], Direction(frames->writes[i]),
           frames->values[i]);
  }
}

int main() {
  Frames frames;

  const int handle = OpenOrDie(0, 0, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");

  // The inputs are configured before the timing starts, so these writes do not count towards the
  // result.
  ConfigureAIN(handle);
  BuildFrames(&frames);
  RunSpeedTest(handle, &frames);
  FreeFrames(&frames);

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
