// Puts out a 10 kHz PWM at 25 % duty on one line, counts its edges on DIO18
// for one second, prints the count, then stops the clock and the PWM. The
// counter stays enabled.
#include <chrono>
#include <cstdio>
#include <thread>

#include "QVD_Utilities.h"

enum { NUM_FRAMES_CONFIGURE = 8, NUM_FRAMES_DISABLE = 2, NAME_SIZE = 256 };

int main() {
  int err;
  int errorAddress;
  char pwmIndexName[NAME_SIZE];
  char pwmConfigAName[NAME_SIZE];
  char pwmEnableName[NAME_SIZE];

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);

  // The N2 has no PWM on DIO0.
  const int pwmLine = GetDeviceType(handle) == QVD_dtN2 ? 6 : 0;
  snprintf(pwmIndexName, NAME_SIZE, "DIO%d_EF_INDEX", pwmLine);
  snprintf(pwmConfigAName, NAME_SIZE, "DIO%d_EF_CONFIG_A", pwmLine);
  snprintf(pwmEnableName, NAME_SIZE, "DIO%d_EF_ENABLE", pwmLine);

  // 80 MHz / 1 / 8000: 10 kHz; CONFIG_A 2000 of 8000: 25 % duty.
  const char* aNamesConfigure[NUM_FRAMES_CONFIGURE] = {
      "DIO_EF_CLOCK0_DIVISOR", "DIO_EF_CLOCK0_ROLL_VALUE",
      "DIO_EF_CLOCK0_ENABLE",  pwmIndexName,
      pwmConfigAName,          pwmEnableName,
      "DIO18_EF_INDEX",        "DIO18_EF_ENABLE"};
  const double aValuesConfigure[NUM_FRAMES_CONFIGURE] = {1, 8000, 1, 0, 2000, 1, 7, 1};
  const char* aNamesDisable[NUM_FRAMES_DISABLE] = {"DIO_EF_CLOCK0_ENABLE", pwmEnableName};
  const double aValuesDisable[NUM_FRAMES_DISABLE] = {0, 0};

  errorAddress = NO_ERROR_ADDRESS;
  err = QVD_multi_write_by_name(handle, NUM_FRAMES_CONFIGURE, aNamesConfigure, aValuesConfigure,
                                &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_multi_write_by_name - aNamesConfigure");

  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  printf("\nCounter - ");
  ReadAndPrint(handle, "DIO18_EF_READ_A");

  errorAddress = NO_ERROR_ADDRESS;
  err = QVD_multi_write_by_name(handle, NUM_FRAMES_DISABLE, aNamesDisable, aValuesDisable,
                                &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_multi_write_by_name - aNamesDisable");

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
