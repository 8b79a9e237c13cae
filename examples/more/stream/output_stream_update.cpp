// Replaces the loop of stream-out channel 0 by the single value 1.23,
// whatever set the loop up; starts and stops nothing.
#include "QVD_Utilities.h"

int main() {
  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);

  WriteNameOrDie(handle, "STREAM_OUT0_LOOP_SIZE", 1);
  WriteNameOrDie(handle, "STREAM_OUT0_BUFFER_F32", 1.23);
  WriteNameOrDie(handle, "STREAM_OUT0_SET_LOOP", 1);

  CloseOrDie(handle);
  return 0;
}
