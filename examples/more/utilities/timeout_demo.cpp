// Shows what the library's send/receive timeout does to a batch call: the
// same write-and-read batch with the default timeout, with 1 ms and with no
// timeout at all.
#include <cstdio>

#include "QVD_Utilities.h"

// Writes DAC0 and reads AIN0 in one batch and reports how it went; a
// timeout is an expected outcome, any other error ends the program.
static void TestTimeout(int handle, const char* label) {
  enum { NUM_FRAMES = 2 };
  const char* names[NUM_FRAMES] = {"DAC0", "AIN0"};
  const int writes[NUM_FRAMES] = {1, 0};
  const int numValues[NUM_FRAMES] = {1, 1};
  double values[NUM_FRAMES] = {1.23, 0.0};
  int errorAddress = NO_ERROR_ADDRESS;

  printf("QVD_names_batch_demo with %s timeout... ", label);
  int err =
      QVD_names_batch_demo(handle, NUM_FRAMES, names, writes, numValues, values, &errorAddress);

  if (err == QVDE_NO_COMMAND_BYTES_SENT) {
    printf(
        "The error QVDE_NO_COMMAND_BYTES_SENT occurred, which indicates that the command "
        "timed out.\n");
    printf("\n");
  } else if (err == QVDE_NO_RESPONSE_BYTES_RECEIVED) {
    printf(
        "The error QVDE_NO_RESPONSE_BYTES_RECEIVED occurred, which indicates that the "
        "response timed out.\n");
    printf("\n");
  } else if (err == QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED) {
    printf(
        "The error QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED occurred, which indicates that "
        "the response timed out.\n");
    printf("\n");
  } else if (err != 0) {
    printf("An error occurred that wasn't a timeout error: ");
    CheckOrDieWithAddress(err, errorAddress, "QVD_names_batch_demo");
    printf("\n");
  } else {
    printf("success! No timeout.\n");
    printf("  AIN 0: %f\n", values[1]);
    printf("\n");
  }
}

int main() {
  const int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");

  // Each test's announcement must show before its call blocks.
  setvbuf(stdout, NULL, _IONBF, 0);

  TestTimeout(handle, "Default");

  int err = QVD_WriteLibraryConfigS("QVD_SEND_RECEIVE_TIMEOUT_MS", 1.0);
  CheckOrDie(err, "Setting send/receive timeout to 1 ms");
  TestTimeout(handle, "1ms");

  err = QVD_WriteLibraryConfigS("QVD_SEND_RECEIVE_TIMEOUT_MS", 0.0);
  CheckOrDie(err, "Setting send/receive timeout to no timeout");
  TestTimeout(handle, "Never-timeout");

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
