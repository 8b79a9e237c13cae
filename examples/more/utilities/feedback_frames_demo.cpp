// Lets the library build one feedback packet (write DAC0, read AIN0), shows
// the command and the reply byte by byte, and decodes the reply.
#include <cstdio>

#include "QVD_Utilities.h"
#include "packet_printer.h"

enum { NUM_FRAMES = 2, PACKET_BUFFER_SIZE = 64, MAX_BYTES_PER_PACKET = 62 };

int main() {
  int err;
  int handle = 0;
  int errorAddress = NO_ERROR_ADDRESS;
  int numFrames = NUM_FRAMES;
  unsigned char packet[PACKET_BUFFER_SIZE] = {0};

  const char* names[NUM_FRAMES] = {"DAC0", "AIN0"};
  int addresses[NUM_FRAMES] = {0};
  int types[NUM_FRAMES] = {0};
  const int writes[NUM_FRAMES] = {1, 0};
  const int numValues[NUM_FRAMES] = {1, 1};
  double values[NUM_FRAMES] = {1.23, 0.0};

  err = QVD_NamesToAddresses(NUM_FRAMES, names, addresses, types);
  CheckOrDie(err, "QVD_NamesToAddresses");

  err = QVD_Open(QVD_dtANY, QVD_ctANY, "QVD_idANY", &handle);
  CheckOrDie(err, "QVD_Open");

  PrintDeviceInfoFromHandle(handle);

  // The library may lower numFrames to what fits.
  err = QVD_AddressesToMBFB(MAX_BYTES_PER_PACKET, addresses, types, writes, numValues, values,
                            &numFrames, packet);
  CheckOrDie(err, "QVD_AddressesToMBFB");

  printf(
      "\nQVD_MBFBComm will overwrite the Transaction ID and Unit ID of the following "
      "command\n");
  PrintPacket("Feedback command", packet, PACKET_BUFFER_SIZE, 1);

  // The reply replaces the command in the same buffer.
  err = QVD_MBFBComm(handle, 1, packet, &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_MBFBComm");

  PrintPacket("Feedback response", packet, PACKET_BUFFER_SIZE, 0);

  err = QVD_UpdateValues(packet, types, writes, numValues, numFrames, values);
  CheckOrDie(err, "QVD_UpdateValues");

  printf("%s: %f\n", names[1], values[1]);

  err = QVD_Close(handle);
  CheckOrDie(err, "QVD_Close");

  WaitForEnter();
  return 0;
}
