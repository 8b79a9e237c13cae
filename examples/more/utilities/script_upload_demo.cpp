// Loads a short Lua script into the device, starts it, and for twenty
// seconds shows what it prints. The script is left running at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "QVD_Utilities.h"

// Uploads a Lua program through device registers and then polls its debug output. LoadAndRunScript
// stops a running script, sends this text and starts it; ReadScriptDebugOutput then fetches once
// per cycle what has been printed. The text sets a 1000 ms interval, the same as DEBUG_CYCLE_MS,
// so a cycle typically finds about one tick value.
static const char* const SCRIPT =
    "VQ.IntervalConfig(0, 1000)\n"
    "while true do\n"
    "  if VQ.CheckInterval(0) then\n"
    "    print(VQ.Tick())\n"
    "  end\n"
    "end\n";

enum { NUM_DEBUG_CYCLES = 20, DEBUG_CYCLE_MS = 1000, STOP_PAUSE_MS = 600 };

static void SleepMs(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void LoadAndRunScript(int handle) {
  // The terminating zero byte is sent too.
  const unsigned scriptSize = (unsigned)strlen(SCRIPT) + 1;
  int errorAddress = NO_ERROR_ADDRESS;

  printf("Script length: %u\n", scriptSize);

  // Stopping twice with 600 ms between gives a running script time to end before its source is
  // replaced.
  WriteNameOrDie(handle, "LUA_RUN", 0);
  SleepMs(STOP_PAUSE_MS);
  WriteNameOrDie(handle, "LUA_RUN", 0);

  // The size goes first, so the device knows how many bytes of source to expect.
  WriteNameOrDie(handle, "LUA_SOURCE_SIZE", (double)scriptSize);
  int err =
      QVD_eWriteNameByteArray(handle, "LUA_SOURCE_WRITE", (int)scriptSize, SCRIPT, &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_eWriteNameByteArray(%d, %s, %d, ...", handle,
                        "LUA_SOURCE_WRITE", (int)scriptSize);

  // Debug output is enabled before the start, so the first prints are not missed.
  WriteNameOrDie(handle, "LUA_DEBUG_ENABLE", 1);
  WriteNameOrDie(handle, "LUA_DEBUG_ENABLE_DEFAULT", 1);
  WriteNameOrDie(handle, "LUA_RUN", 1);
}

void ReadScriptDebugOutput(int handle) {
  for (int cycle = 0; cycle < NUM_DEBUG_CYCLES; cycle++) {
    SleepMs(DEBUG_CYCLE_MS);

    ReadAndPrint(handle, "LUA_RUN");

    double numBytes = 0.0;
    int err = QVD_read_by_name(handle, "LUA_DEBUG_NUM_BYTES", &numBytes);
    CheckOrDie(err, "QVD_read_by_name(%d, LUA_DEBUG_NUM_BYTES, ...)", handle);

    const int n = (int)numBytes;
    // Nothing was printed since the last read, so there is no data to fetch.
    if (n == 0) {
      continue;
    }
    printf("LUA_DEBUG_NUM_BYTES: %d\n", n);

    char* bytes = (char*)malloc(n);
    int errorAddress = NO_ERROR_ADDRESS;
    err = QVD_read_by_nameByteArray(handle, "LUA_DEBUG_DATA", n, bytes, &errorAddress);
    if (err == 0) {
      printf("LUA_DEBUG_DATA: ");
      // Exactly n characters are printed one by one, as the data need not end in a zero byte.
      for (int i = 0; i < n; i++) {
        printf("%c", bytes[i]);
      }
      printf("\n");
    }
    // Freed before the check, which ends the program on an error.
    free(bytes);
    CheckOrDie(err, "QVD_read_by_nameByteArray(%d, LUA_DEBUG_DATA, ...", handle);
  }
}

int main() {
  const int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  ReadAndPrint(handle, "FIRMWARE_VERSION");
  printf("\n");

  LoadAndRunScript(handle);

  ReadAndPrint(handle, "LUA_RUN");
  ReadAndPrint(handle, "LUA_DEBUG_NUM_BYTES");

  ReadScriptDebugOutput(handle);

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
