// Reads the factory calibration constants out of the device's memory and
// prints them. The N6 and the N2 lay their records out differently.
#include <cstdio>
#include <cstring>

#include "QVD_Utilities.h"

enum {
  CAL_MEMORY_READ_ADDRESS = 61810,
  CAL_MEMORY_READ_DATA = 61812,
  CAL_BLOCK_ADDRESS = 0x3C4000,
  MAX_VALUES_PER_READ = 13,  // what one read of the memory returns at most
  // 4 HS and 4 HR ranges of 4 floats, 2 DAC pairs and 5 single values: 16 + 16 + 4 + 5 = 41.
  N6_CAL_VALUES = 41,
  // 4 HV pairs, LV, SpecV, 2 DAC pairs and 3 single values: 8 + 2 + 2 + 4 + 3 = 19.
  N2_CAL_VALUES = 19
};

typedef struct {
  float PSlope;
  float NSlope;
  float Center;
  float Offset;
} AinRangeCal;

typedef struct {
  float Slope;
  float Offset;
} LinearCal;

// The field order is the order of the values in device memory, because the record is filled by a
// plain memcpy. Swapping two fields would still pass the size check below but print values under
// the wrong names.
typedef struct {
  AinRangeCal HS[4];
  AinRangeCal HR[4];
  LinearCal DAC[2];
  float Temp_Slope;
  float Temp_Offset;
  float ISource_10u;
  float ISource_200u;
  float I_Bias;
} N6Calibration;

typedef struct {
  LinearCal HV[4];
  LinearCal LV;
  LinearCal SpecV;
  LinearCal DAC[2];
  float Temp_Slope;
  float Temp_Offset;
  float I_Bias;
} N2Calibration;

// These sizes rule out padding and keep the memcpy calls within their source arrays, which hold
// exactly this many floats.
static_assert(sizeof(N6Calibration) == 4 * N6_CAL_VALUES, "the N6 record is 41 floats");
static_assert(sizeof(N2Calibration) == 4 * N2_CAL_VALUES, "the N2 record is 19 floats");

// Reads numValues values from the start of the block, a chunk at a time,
// each from the address written for it, and narrows them into record.
static void ReadCalibrationMemory(int handle, int numValues, float* record) {
  // Sized for the larger of the two records, so numValues must not exceed N6_CAL_VALUES.
  double values[N6_CAL_VALUES];
  int errorAddress = NO_ERROR_ADDRESS;
  for (int i = 0; i < numValues; i++) {
    values[i] = 0.0;
  }

  // For 41 values the chunks start at 0, 13, 26 and 39 and the last one holds 2 values; for 19
  // values there are two chunks, of 13 and 6.
  for (int k = 0; MAX_VALUES_PER_READ * k < numValues; k++) {
    const int first = MAX_VALUES_PER_READ * k;
    // Each value takes 4 bytes, so the second chunk, with first = 13, starts 52 bytes in, at
    // 0x3C4034.
    const double address = CAL_BLOCK_ADDRESS + 4.0 * first;
    int count = numValues - first;
    if (count > MAX_VALUES_PER_READ) {
      count = MAX_VALUES_PER_READ;
    }

    int err = QVD_write_by_address(handle, CAL_MEMORY_READ_ADDRESS, QVD_UINT32, address);
    CheckOrDie(err, "QVD_write_by_address(..., %d, %d, %f)", CAL_MEMORY_READ_ADDRESS, QVD_UINT32,
               address);

    // One frame that reads count values from the single data register. The 0 in writes marks a
    // read, and the results go straight to this chunk's place in values.
    const int addresses[1] = {CAL_MEMORY_READ_DATA};
    const int types[1] = {QVD_FLOAT32};
    const int writes[1] = {0};
    const int numFrameValues[1] = {count};
    err = QVD_addresses_batch_demo(handle, 1, addresses, types, writes, numFrameValues,
                                   values + first, &errorAddress);
    CheckOrDieWithAddress(err, errorAddress, "QVD_addresses_batch_demo");
  }

  for (int i = 0; i < numValues; i++) {
    // The values were read as 32-bit floats, so narrowing them from double loses nothing.
    record[i] = (float)values[i];
  }
}

static void PrintDac(int i, const LinearCal* dac) {
  printf("DAC[%d]:\n", i);
  printf("    Slope:  %+f\n", dac->Slope);
  printf("    Offset: %+f\n", dac->Offset);
}

static void PrintTemp(float slope, float offset) {
  printf("Temp:\n");
  printf("    Temp_Slope:  %+f\n", slope);
  printf("    Temp_Offset: %+f\n", offset);
}

static void PrintAinRange(const char* group, int i, const AinRangeCal* c) {
  printf("%s[%d]:\n", group, i);
  printf("    PSlope: %+.10f\n", c->PSlope);
  printf("    NSlope: %+.10f\n", c->NSlope);
  printf("    Center: %+f\n", c->Center);
  printf("    Offset: %+f\n", c->Offset);
}

static void PrintLinear(const LinearCal* c) {
  printf("    Slope: %+.10f\n", c->Slope);
  printf("    Offset: %+f\n", c->Offset);
}

// Reads the block into a float array, then copies its bytes into the struct, which avoids treating
// the struct itself as an array of floats.
void ReadN6Calibration(int handle) {
  float values[N6_CAL_VALUES];
  N6Calibration cal;
  ReadCalibrationMemory(handle, N6_CAL_VALUES, values);
  memcpy(&cal, values, sizeof cal);

  printf("Cal values:\n");
  for (int i = 0; i < 4; i++) {
    PrintAinRange("HS", i, &cal.HS[i]);
  }
  for (int i = 0; i < 4; i++) {
    PrintAinRange("HR", i, &cal.HR[i]);
  }
  for (int i = 0; i < 2; i++) {
    PrintDac(i, &cal.DAC[i]);
  }
  PrintTemp(cal.Temp_Slope, cal.Temp_Offset);
  printf("ISource:\n");
  printf("    ISource_10u:  %+.10f\n", cal.ISource_10u);
  printf("    ISource_200u: %+.10f\n", cal.ISource_200u);
  printf("I_Bias: %+.10f\n", cal.I_Bias);
}

// Works like ReadN6Calibration but with the shorter N2 layout, where the HV, LV and SpecV entries
// have just a slope and an offset.
void ReadN2Calibration(int handle) {
  float values[N2_CAL_VALUES];
  N2Calibration cal;
  ReadCalibrationMemory(handle, N2_CAL_VALUES, values);
  memcpy(&cal, values, sizeof cal);

  printf("Cal values:\n");
  for (int i = 0; i < 4; i++) {
    printf("HV[%d]:\n", i);
    PrintLinear(&cal.HV[i]);
  }
  printf("LV:\n");
  PrintLinear(&cal.LV);
  printf("SpecV:\n");
  PrintLinear(&cal.SpecV);
  for (int i = 0; i < 2; i++) {
    PrintDac(i, &cal.DAC[i]);
  }
  PrintTemp(cal.Temp_Slope, cal.Temp_Offset);
  printf("I_Bias: %+.10f\n", cal.I_Bias);
}

int main() {
  const int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");

  const int deviceType = GetDeviceType(handle);
  // The device type picks the record layout. Other types are refused before any calibration memory
  // is read, since neither struct would describe their data.
  if (deviceType == QVD_dtN6) {
    ReadN6Calibration(handle);
  } else if (deviceType == QVD_dtN2) {
    ReadN2Calibration(handle);
  } else {
    printf("Device type %d is not supported in this program.\n", deviceType);
    QVD_CloseAll();
    WaitForEnter();
    return 1;
  }

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
