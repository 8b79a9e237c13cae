// Sends one hand-built Modbus TCP request (read holding registers 0 and 1,
// that is AIN0) and decodes the reply itself.
#include <cstdio>

#include "QVD_Utilities.h"

enum {
  REQUEST_SIZE = 12,
  REPLY_SIZE = 13,
  REPLY_DATA_OFFSET = 9  // after the MBAP head, function code and byte count
};

int main() {
  int err;
  int handle;
  float ain0 = 0.0f;
  unsigned char reply[REPLY_SIZE] = {0};
  const unsigned char request[REQUEST_SIZE] = {
      0x12, 0x34,  // transaction id
      0x00, 0x00,  // protocol id: Modbus
      0x00, 0x06,  // length of what follows
      0x00,        // unit id
      0x03,        // function: read holding registers
      0x00, 0x00,  // first register
      0x00, 0x02,  // register count
  };

  handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");

  err = QVD_WriteRaw(handle, request, REQUEST_SIZE);
  CheckOrDie(err, "QVD_WriteRaw");

  err = QVD_ReadRaw(handle, reply, REPLY_SIZE);
  CheckOrDie(err, "QVD_ReadRaw");

  // The reply is trusted as it came.
  QVD_ByteArrayToFLOAT32(reply + REPLY_DATA_OFFSET, 0, 1, &ain0);
  printf("AIN 0: %f\n", ain0);

  CloseOrDie(handle);

  WaitForEnter();
  return 0;
}
