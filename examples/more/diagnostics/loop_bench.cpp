// Times each of 1000 exchanges of one mixed batch: write the analog output
// and a digital line, read an analog input and another digital line.
#include <cstdio>

#include "QVD_Utilities.h"

enum { NUM_ITERATIONS = 1000, NUM_FRAMES = 4 };

// Any non-zero result ends the program before the line is printed.
static void ConfigureN2(int handle) {
  WriteNameOrDie(handle, "DIO_INHIBIT", 3999);
  // The printed number is a separate literal from the one written above, so a change has to be
  // made in both. 3999 shows as 0xf9f, the low twelve bits without bits 5 and 6.
  printf("    DIO_INHIBIT : 0x%x\n", 3999);
  WriteNameOrDie(handle, "DIO_ANALOG_ENABLE", 0);
  printf("    DIO_ANALOG_ENABLE : 0x%x\n", 0);
}

static void ConfigureOther(int handle) {
  WriteNameOrDie(handle, "AIN0_NEGATIVE_CH", 199);
  printf("    AIN0_NEGATIVE_CH : %d\n", 199);
  WriteNameOrDie(handle, "AIN0_RANGE", 10.0);
  printf("    AIN0_RANGE : %d\n", 10);
}

static void ConfigureAIN0(int handle) {
  WriteNameOrDie(handle, "AIN0_RESOLUTION_INDEX", 1.0);
  printf("    AIN0_RESOLUTION_INDEX : %d\n", 1);
  WriteNameOrDie(handle, "AIN0_SETTLING_US", 0.0);
  printf("    AIN0_SETTLING_US : %d\n", 0);
}

int main() {
  int err;
  int handle = 0;
  int errorAddress;
  const char* n2Names[NUM_FRAMES] = {"DAC0", "FIO5", "AIN0", "FIO6"};
  const char* otherNames[NUM_FRAMES] = {"DAC0", "FIO1", "AIN0", "FIO2"};
  // 1 marks a write and 0 a read, so the first two elements of values go out to the device and the
  // last two are filled by the call.
  const int writes[NUM_FRAMES] = {1, 1, 0, 0};
  const int numValues[NUM_FRAMES] = {1, 1, 1, 1};
  double values[NUM_FRAMES] = {0.0, 0.0, 0.0, 0.0};
  long long total = 0;
  long long maximum = 0;
  long long minimum = 0;

  err = QVD_Open(0, 0, "QVD_idANY", &handle);
  CheckOrDie(err, "QVD_Open");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");
  errorAddress = NO_ERROR_ADDRESS;

  const int deviceType = GetDeviceType(handle);
  printf("Configuring...\n");
  if (deviceType == QVD_dtN2) {
    ConfigureN2(handle);
  } else {
    ConfigureOther(handle);
  }
  ConfigureAIN0(handle);
  printf("\n");

  const char* const* names = deviceType == QVD_dtN2 ? n2Names : otherNames;
  total = 0;

  for (int i = 0; i < NUM_ITERATIONS; i++) {
    // The measured span includes setting the two outputs and checking the result, but not the
    // printing further down.
    const long long t0 = QVD_GetHostTick();
    // The analog output steps through 0 to 5 and the digital line alternates between 0 and 1. The
    // last pass, i = 999, leaves 3 and 1, which the final report shows.
    values[0] = (double)(i % 6);
    values[1] = (double)(i % 2);
    err = QVD_names_batch_demo(handle, NUM_FRAMES, names, writes, numValues, values, &errorAddress);
    CheckOrDieWithAddress(err, errorAddress, "QVD_names_batch_demo");
    const long long elapsed = QVD_GetHostTick() - t0;
    total += elapsed;

    // The first pass sets both limits; a minimum left at 0 would never be undercut by a real time.
    if (i == 0) {
      minimum = elapsed;
      maximum = elapsed;
    } else {
      if (elapsed < minimum) {
        minimum = elapsed;
      }
      if (elapsed > maximum) {
        maximum = elapsed;
      }
    }
    printf("Time for iteration %i:  %lld microseconds", i + 1, elapsed);
    printf("\n");
  }

  printf("\nQVD_names_batch_demo results of final iteration:\n");
  // Runs on across frames, because values holds the elements of all frames back to back. With one
  // value per frame it equals the frame number.
  int valueIndex = 0;
  for (int frame = 0; frame < NUM_FRAMES; frame++) {
    printf("\t");
    if (writes[frame] == 1) {
      printf("Wrote");
    } else {
      printf("Read ");
    }
    printf(" - %s: [", names[frame]);
    for (int i = 0; i < numValues[frame]; i++) {
      printf(" %f", values[valueIndex++]);
    }
    printf(" ]\n");
  }

  printf("Total time:  %lld microseconds\n", total);
  // Integer division drops the fraction: a total of 1234567 gives 1234.
  printf("Average time:  %lld microseconds\n", total / NUM_ITERATIONS);
  printf("Maximum time:  %lld microseconds\n", maximum);
  printf("Minimum time:  %lld microseconds\n", minimum);

  err = QVD_Close(handle);
  CheckOrDie(err, "QVD_Close");
  WaitForEnter();
  return 0;
}
