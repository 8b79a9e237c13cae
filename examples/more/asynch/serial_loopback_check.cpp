// Sends four bytes out of the serial port on FIO1 and reads four back on
// FIO0; with the two lines wired together they are the same. The reader
// compares them.
#include <chrono>
#include <cstdio>
#include <thread>

#include "QVD_Utilities.h"

static void SleepMs(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int main() {
  int handle;
  int i;
  const int NUM_BYTES = 4;
  double dataWrite[NUM_BYTES] = {0x12, 0x34, 0x56, 0x78};
  double dataRead[NUM_BYTES] = {0};

  handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");

  PrintDeviceInfoFromHandle(handle);
  printf("\n");

  printf("Short FIO0 and FIO1 together to read back the same bytes:\n\n");

  // Off while it is configured, on last, even when it was on already.
  WriteNameOrDie(handle, "ASYNCH_ENABLE", 0);
  WriteNameOrDie(handle, "ASYNCH_RX_DIONUM", 0);
  WriteNameOrDie(handle, "ASYNCH_TX_DIONUM", 1);
  WriteNameOrDie(handle, "ASYNCH_BAUD", 9600);
  WriteNameOrDie(handle, "ASYNCH_NUM_DATA_BITS", 8);
  WriteNameOrDie(handle, "ASYNCH_PARITY", 0);
  WriteNameOrDie(handle, "ASYNCH_NUM_STOP_BITS", 1);
  WriteNameOrDie(handle, "ASYNCH_ENABLE", 1);

  printf("writing: ");
  printf("0x");
  for (i = 0; i < NUM_BYTES; i++) {
    printf("%02x ", (int)dataWrite[i]);
  }
  printf("\n");

  WriteNameOrDie(handle, "ASYNCH_NUM_BYTES_TX", NUM_BYTES);
  WriteNameArrayOrDie(handle, "ASYNCH_DATA_TX", NUM_BYTES, dataWrite);
  WriteNameOrDie(handle, "ASYNCH_TX_GO", 1);

  SleepMs(1000);

  WriteNameOrDie(handle, "ASYNCH_NUM_BYTES_RX", NUM_BYTES);
  ReadNameArrayOrDie(handle, "ASYNCH_DATA_RX", NUM_BYTES, dataRead);

  printf("read:    ");
  printf("0x");
  for (i = 0; i < NUM_BYTES; i++) {
    printf("%02x ", (int)dataRead[i]);
  }
  printf("\n");

  CloseOrDie(handle);

  WaitForEnter();
  return 0;
}
