// Reads a DS1822 temperature sensor on the 1-Wire bus of DIO8: a ROM search
// finds the sensor, then two Match ROM transactions start a conversion and
// read the temperature back from the scratchpad.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "QVD_Utilities.h"

// Drives the sensor through one helper that configures, starts and reads back a bus transaction.
// The array romState links the calls: the search fills it, and the later transactions send it back
// to address the sensor found. The order in main therefore matters, with search first, then
// conversion, then scratchpad read. The two bytes received last are joined into a signed word and
// scaled to degrees.
enum {
  ONEWIRE_SEARCH_ROM = 0xF0,
  ONEWIRE_MATCH_ROM = 0x55,
  DS1822_CONVERT_T = 0x44,
  DS1822_READ_SCRATCHPAD = 0xBE,
  DS1822_POWER_ON_WORD = 0x0550  // 85 C, until a conversion completes
};

// Indexes into romState, with ROM_STATE_SIZE as its length. The 64-bit ROM code and the path are
// each held as a high and a low 32-bit half.
enum { ROM_MATCH_H, ROM_MATCH_L, PATH_H, PATH_L, ROM_STATE_SIZE };

// One bus transaction. romState goes to the device before it and takes the
// search results after it, so each transaction matches what the one before
// it found.
static void OneWireTransaction(int handle, double* romState, const unsigned char* txBytes,
                               unsigned char* rxBuffer, double dq, double dpu, double options,
                               double function, double numTx, double numRx) {
  enum { NUM_CONFIG_FRAMES = 10, NUM_RESULT_FRAMES = 4 };
  const char* configNames[NUM_CONFIG_FRAMES] = {
      "ONEWIRE_DQ_DIONUM",    "ONEWIRE_DPU_DIONUM",   "ONEWIRE_OPTIONS",     "ONEWIRE_FUNCTION",
      "ONEWIRE_NUM_BYTES_TX", "ONEWIRE_NUM_BYTES_RX", "ONEWIRE_ROM_MATCH_H", "ONEWIRE_ROM_MATCH_L",
      "ONEWIRE_PATH_H",       "ONEWIRE_PATH_L"};
  // Same order as configNames, since the batch write pairs them by index.
  const double configValues[NUM_CONFIG_FRAMES] = {dq,
                                                  dpu,
                                                  options,
                                                  function,
                                                  numTx,
                                                  numRx,
                                                  romState[ROM_MATCH_H],
                                                  romState[ROM_MATCH_L],
                                                  romState[PATH_H],
                                                  romState[PATH_L]};
  const char* resultNames[NUM_RESULT_FRAMES] = {
      "ONEWIRE_SEARCH_RESULT_H", "ONEWIRE_SEARCH_RESULT_L", "ONEWIRE_ROM_BRANCHS_FOUND_H",
      "ONEWIRE_ROM_BRANCHS_FOUND_L"};
  double results[NUM_RESULT_FRAMES] = {0.0, 0.0, 0.0, 0.0};

  WriteNameBatchOrDie(handle, NUM_CONFIG_FRAMES, configNames, configValues);

  // A search sends no data bytes, so txBytes may be NULL when numTx is 0.
  if (numTx > 0) {
    WriteNameByteArrayOrDie(handle, "ONEWIRE_DATA_TX", (int)numTx, (const char*)txBytes);
  }

  // Configuration and data must be in place before this write starts the transaction.
  WriteNameOrDie(handle, "ONEWIRE_GO", 1);

  ReadNameBatchOrWarn(handle, NUM_RESULT_FRAMES, resultNames, results);
  printf("QVD_multi_read_by_name:\n");
  for (int i = 0; i < NUM_RESULT_FRAMES; i++) {
    // Going through int64_t keeps the low 32 bits even of a negative result, where a direct cast
    // to unsigned would be undefined.
    printf("  %s: 0x%x\n", resultNames[i], (unsigned int)(uint32_t)(int64_t)results[i]);
  }

  // Follows the order of resultNames: the search result becomes the next ROM to match, the
  // branches found become the next path.
  romState[ROM_MATCH_H] = results[0];
  romState[ROM_MATCH_L] = results[1];
  romState[PATH_H] = results[2];
  romState[PATH_L] = results[3];

  if (numRx > 0) {
    const int n = (int)numRx;
    unsigned char* bytes = rxBuffer;
    // Without a caller's buffer the bytes are only printed, from a temporary one that is freed
    // below.
    if (bytes == NULL) {
      bytes = (unsigned char*)malloc(n);
    }
    ReadNameByteArrayOrDie(handle, "ONEWIRE_DATA_RX", n, (char*)bytes);
    printf("%s:\n", "ONEWIRE_DATA_RX");
    for (int i = 0; i < n; i++) {
      printf("  0x%x\n", bytes[i]);
    }
    if (bytes != rxBuffer) {
      free(bytes);
    }
  }
}

int main() {
  const double dq = 8;
  const double dpu = 0;
  const double options = 0;
  const unsigned char convertT = DS1822_CONVERT_T;
  const unsigned char readScratchpad = DS1822_READ_SCRATCHPAD;
  unsigned char rxBuffer[2] = {0, 0};
  double romState[ROM_STATE_SIZE];

  const int handle = OpenOrDie(0, 0, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");

  // The search starts from an all-zero ROM and path, as nothing has been found yet.
  for (int i = 0; i < ROM_STATE_SIZE; i++) {
    romState[i] = 0.0;
  }

  OneWireTransaction(handle, romState, NULL, NULL, dq, dpu, options, ONEWIRE_SEARCH_ROM, 0, 0);

  printf("DS1822 sensor - Set up binary temperature read\n");
  OneWireTransaction(handle, romState, &convertT, NULL, dq, dpu, options, ONEWIRE_MATCH_ROM, 1, 0);

  printf("DS1822 sensor - Read binary temperature\n");
  OneWireTransaction(handle, romState, &readScratchpad, rxBuffer, dq, dpu, options,
                     ONEWIRE_MATCH_ROM, 1, 2);

  // The low byte arrives first: 0x50 then 0x05 gives 80 + 256 * 5 = 1360, or 0x0550.
  const int word = rxBuffer[0] + 256 * rxBuffer[1];
  // The cast to int16_t restores the sign and each step is 1/16 degree: 1360 gives 85.0, and
  // 0xFF5E becomes -162, or -10.125.
  const double celsius = (int16_t)word * 0.0625;
  printf("DS1822 temperature: %f C\n", celsius);
  // A sensor really at 85 C gives the same word, so this is only a hint.
  if (word == DS1822_POWER_ON_WORD) {
    printf("The DS1822 power on reset value of the temperature register is 85 C.\n");
    printf("Read again get the real temperature.\n");
  }

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
