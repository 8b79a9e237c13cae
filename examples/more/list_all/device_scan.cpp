// Lists every device connection the library finds, with each device's
// power-up name and firmware version read during the search. Opens no device.
#include <cstdio>
#include <cstdlib>

#include "QVD_Utilities.h"

enum { NUM_REGISTERS = 2, MAX_DEVICES = 128, BYTES_PER_REGISTER = 2 };

static int TypeToNumRegs(int type) {
  switch (type) {
    case QVD_UINT16: return 1;
    case QVD_UINT32:
    case QVD_INT32:
    case QVD_FLOAT32: return 2;
    case QVD_STRING: return QVD_STRING_MAX_SIZE / BYTES_PER_REGISTER;
    default:
      printf("%s:TypeToNumRegs:%d - Error: Type '%d' not recognized\n", __FILE__, __LINE__, type);
      return 0;
  }
}

// Prints the requested registers of device number deviceIndex, whose bytes
// start at deviceIndex * bytesPerDevice, the registers in the order requested.
static void PrintListedRegisters(const char* const* names, const int* addresses, const int* types,
                                 int bytesPerDevice, const unsigned char* bytes, int deviceIndex) {
  int registersBefore = 0;
  for (int j = 0; j < NUM_REGISTERS; j++) {
    printf("            * %30s (address: % 6d): ", names[j], addresses[j]);
    if (types[j] != QVD_STRING && types[j] != QVD_FLOAT32) {
      printf("0x ");
    }

    int stringEnded = 0;
    const int numRegs = TypeToNumRegs(types[j]);
    for (int k = 0; k < numRegs; k++) {
      const unsigned char* reg =
          bytes + deviceIndex * bytesPerDevice + BYTES_PER_REGISTER * (registersBefore + k);
      if (types[j] == QVD_STRING) {
        // Up to the first zero byte.
        for (int b = 0; b < BYTES_PER_REGISTER; b++) {
          if (reg[b] == 0) {
            stringEnded = 1;
          } else if (!stringEnded) {
            printf("%c", reg[b]);
          }
        }
      } else if (types[j] == QVD_FLOAT32) {
        float value = 0.0f;
        QVD_ByteArrayToFLOAT32(reg, 0, 1, &value);
        printf("%0.04f", value);
        break;  // the float's second register is part of this one
      } else {
        printf("%.02X %.02X ", reg[0], reg[1]);
      }
    }
    printf("\n");

    registersBefore += numRegs;
  }
}

int main() {
  int err;
  const char* names[NUM_REGISTERS] = {"DEVICE_NAME_DEFAULT", "FIRMWARE_VERSION"};
  int addresses[NUM_REGISTERS] = {0};
  int types[NUM_REGISTERS] = {0};
  int numRegs[NUM_REGISTERS] = {0};

  int numFound = 0;
  int deviceTypes[MAX_DEVICES];
  int connectionTypes[MAX_DEVICES];
  int serialNumbers[MAX_DEVICES];
  int ipAddresses[MAX_DEVICES];
  char ipText[QVD_IPv4_STRING_SIZE];

  err = QVD_NamesToAddresses(NUM_REGISTERS, names, addresses, types);
  CheckOrDie(err, "QVD_NamesToAddresses");

  int bytesPerDevice = 0;
  for (int j = 0; j < NUM_REGISTERS; j++) {
    numRegs[j] = TypeToNumRegs(types[j]);
    bytesPerDevice += BYTES_PER_REGISTER * numRegs[j];
  }

  // Zero-filled, so that bytes the library leaves alone print as zeros. One
  // byte at least, so that the library always gets a buffer.
  const size_t byteCount = (size_t)MAX_DEVICES * bytesPerDevice;
  unsigned char* bytes = (unsigned char*)calloc(byteCount > 0 ? byteCount : 1, 1);
  if (bytes == NULL) {
    printf("Could not allocate %zu bytes for the register values\n", byteCount);
    return EXIT_FAILURE;
  }

  const char* deviceTypeText = NumberToDeviceType(QVD_dtANY);
  const char* connectionTypeText = NumberToConnectionType(QVD_ctANY);
  printf("Calling QVD_ListAll with device type: %s, connection type: %s\n", deviceTypeText,
         connectionTypeText);

  err = QVD_ListAllExtended(QVD_dtANY, QVD_ctANY, NUM_REGISTERS, addresses, numRegs, MAX_DEVICES,
                            &numFound, deviceTypes, connectionTypes, serialNumbers, ipAddresses,
                            bytes);
  CheckOrDie(err, "QVD_ListAllExtended with device type: %s, connection type: %s", deviceTypeText,
             connectionTypeText);

  printf("Found %d device connections\n", numFound);
  for (int i = 0; i < numFound && i < MAX_DEVICES; i++) {
    err = QVD_NumberToIP((unsigned int)ipAddresses[i], ipText);
    CheckOrDie(err, "QVD_NumberToIP");

    printf("    [%3d] - aDeviceTypes: %s, aConnectionTypes: %s\n", i,
           NumberToDeviceType(deviceTypes[i]), NumberToConnectionType(connectionTypes[i]));
    printf("            aSerialNumbers: %d, aIPAddresses: %s (%u)\n", serialNumbers[i], ipText,
           (unsigned int)ipAddresses[i]);
    PrintListedRegisters(names, addresses, types, bytesPerDevice, bytes, i);
  }

  free(bytes);

  WaitForEnter();
  return 0;
}
