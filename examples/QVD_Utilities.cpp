/*
 * Wraps device library calls so that an example program need not test every result itself. A
 * wrapper makes its call and passes the result code to a checker, with a printf text naming the
 * call. The public checkers forward to CheckResult, which is silent on 0, prints warnings and
 * errors, and ends the program on an error if asked to. WriteNameOrDie and WriteNameBatchOrDie
 * only report through it and leave the ending to DieIfNonZero, while ReadAndPrint does its own
 * reporting. No state is kept here; the caller holds the handle and passes it to each call.
 */
#include "QVD_Utilities.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// The one routine behind the four checkers.
static void CheckResult(int err, int errAddress, int exitOnError, const char* description,
                        va_list args) {
  char errorText[QVD_MAX_NAME_SIZE];

  if (err == 0) {
    return;
  }

  QVD_ErrorToString(err, errorText);
  // Printed without a line end, so the warning or error text continues the same line. This uses up
  // args, which therefore cannot be read again; va_end stays with the checker that started the
  // list.
  vprintf(description, args);

  // Unsigned, so that negative codes and codes below 200 fall outside too.
  if ((unsigned int)err - 200u <= 199u) {
    // Codes 200 to 399 arrive here: 399 - 200 is 199 and passes, 400 gives 200 and goes on to the
    // error part.
    printf(" warning: \"%s\" (Warning code: %d)\n", errorText, err);
    // NO_ERROR_ADDRESS is negative, so the line appears only when a register was named. Address 0
    // is a real register and must pass.
    if (errAddress >= 0) {
      printf("\terror address: %d\n", errAddress);
    }
    // Returns even when exitOnError is set, so the OrDie checkers let a program continue after a
    // warning.
    return;
  }

  printf(" error: \"%s\" (ErrorCode: %d)\n", errorText, err);
  if (errAddress >= 0) {
    printf("\terror address: %d\n", errAddress);
  }
  if (!exitOnError) {
    return;
  }

  printf("Closing all devices and exiting now\n");
  // The pause comes before the close, so the devices stay open until the user answers. exit does
  // not return, so code after an OrDie check runs only on success or a warning.
  WaitForEnter();
  QVD_CloseAll();
  exit(err);
}

// Variable arguments can be handed to a shared routine only as a va_list, so each checker starts
// and ends its own around the call.
void CheckOrDie(int err, const char* description, ...) {
  va_list args;
  va_start(args, description);
  CheckResult(err, NO_ERROR_ADDRESS, 1, description, args);
  va_end(args);
}

void CheckOrDieWithAddress(int err, int errAddress, const char* description, ...) {
  va_list args;
  va_start(args, description);
  CheckResult(err, errAddress, 1, description, args);
  va_end(args);
}

void PrintIfError(int err, const char* description, ...) {
  va_list args;
  va_start(args, description);
  CheckResult(err, NO_ERROR_ADDRESS, 0, description, args);
  va_end(args);
}

void PrintIfErrorWithAddress(int err, int errAddress, const char* description, ...) {
  va_list args;
  va_start(args, description);
  CheckResult(err, errAddress, 0, description, args);
  va_end(args);
}

// The two write wrappers end the program on warnings too, and leave the
// devices to the library and the operating system.
static void DieIfNonZero(int err) {
  // Prints no error text, so the wrappers must report through a checker first. A warning such as
  // 200 is printed there and then ends the program here.
  if (err != 0) {
    WaitForEnter();
    exit(err);
  }
}

// After a warning this still returns: the handle is what QVD_Open stored, or 0 if it stored
// nothing.
int OpenOrDie(int deviceType, int connectionType, const char* identifier) {
  int handle = 0;
  int err = QVD_Open(deviceType, connectionType, identifier, &handle);
  CheckOrDie(err, "QVD_Open(%d, %d, %s, ...)", deviceType, connectionType, identifier);
  return handle;
}

void CloseOrDie(int handle) {
  int err = QVD_Close(handle);
  CheckOrDie(err, "QVD_Close(%d)", handle);
}

// A warning does not stop the return either, and the caller cannot tell it from a success; value
// stays 0.0 unless the library stored something.
double ReadNameOrDie(int handle, const char* name) {
  double value = 0.0;
  int err = QVD_read_by_name(handle, name, &value);
  CheckOrDie(err, "QVD_read_by_name(Handle=%d, Name=%s, ...)", handle, name);
  return value;
}

int GetAddressFromNameOrDie(const char* name) {
  // Starts at -1, which is no register address, so a lookup that stores nothing cannot pass for
  // register 0.
  int address = -1;
  int err = QVD_NameToAddress(name, &address, NULL);
  CheckOrDie(err, "GetAddressFromNameOrDie > QVD_NameToAddress(%s, ...)", name);
  return address;
}

void WriteNameOrDie(int handle, const char* name, double value) {
  int err = QVD_eWriteName(handle, name, value);
  PrintIfError(err, "QVD_eWriteName(Handle=%d, Name=%s, Value=%f)", handle, name, value);
  DieIfNonZero(err);
}

void WriteNameBatchOrDie(int handle, int numFrames, const char* const* names,
                         const double* values) {
  int errAddress = NO_ERROR_ADDRESS;
  int err = QVD_multi_write_by_name(handle, numFrames, names, values, &errAddress);
  // names[0] and values[0] are read to build the arguments even when err is 0, so numFrames must
  // be at least 1.
  PrintIfErrorWithAddress(
      err, errAddress,
      "QVD_multi_write_by_name(Handle=%d, NumFrames=%d, aNames=[%s, ...], aValues=[%f, ...], ...)",
      handle, numFrames, names[0], values[0]);
  DieIfNonZero(err);
}

// Returns after an error as well, and without a result code. A caller that must recognise missing
// values should fill the array with a marker beforehand. names must not be empty, since names[0]
// goes into the message.
void ReadNameBatchOrWarn(int handle, int numFrames, const char* const* names, double* values) {
  int errAddress = NO_ERROR_ADDRESS;
  int err = QVD_multi_read_by_name(handle, numFrames, names, values, &errAddress);
  PrintIfErrorWithAddress(err, errAddress,
                          "QVD_multi_read_by_name(Handle=%d, NumFrames=%d, aNames=[%s, ...], ...)",
                          handle, numFrames, names[0]);
}

void WriteNameArrayOrDie(int handle, const char* name, int numValues, const double* values) {
  int errAddress = NO_ERROR_ADDRESS;
  int err = QVD_eWriteNameArray(handle, name, numValues, values, &errAddress);
  CheckOrDieWithAddress(err, errAddress, "Error during QVD_eWriteNameArray(%d, %s, %d, ...)",
                        handle, name, numValues);
}

// The caller provides room for numValues doubles; the count goes to the library as given.
void ReadNameArrayOrDie(int handle, const char* name, int numValues, double* values) {
  int errAddress = NO_ERROR_ADDRESS;
  int err = QVD_read_by_nameArray(handle, name, numValues, values, &errAddress);
  CheckOrDieWithAddress(err, errAddress, "Error during QVD_read_by_nameArray(%d, %s, %d, ...)",
                        handle, name, numValues);
}

void WriteNameByteArrayOrDie(int handle, const char* name, int numBytes, const char* bytes) {
  int errAddress = NO_ERROR_ADDRESS;
  int err = QVD_eWriteNameByteArray(handle, name, numBytes, bytes, &errAddress);
  CheckOrDieWithAddress(err, errAddress, "Error during QVD_eWriteNameByteArray(%d, %s, %d, ...)",
                        handle, name, numBytes);
}

// No NUL is added here after the bytes. A caller that wants a C string must leave room for one and
// add it.
void ReadNameByteArrayOrDie(int handle, const char* name, int numBytes, char* bytes) {
  int errAddress = NO_ERROR_ADDRESS;
  int err = QVD_read_by_nameByteArray(handle, name, numBytes, bytes, &errAddress);
  CheckOrDieWithAddress(err, errAddress, "Error during QVD_read_by_nameByteArray(%d, %s, %d, ...)",
                        handle, name, numBytes);
}

void WriteLibraryConfigOrWarn(const char* parameter, double value) {
  int err = QVD_WriteLibraryConfigS(parameter, value);
  PrintIfError(err, "[QVD_WriteLibraryConfigS(Parameter=%s, Value=%f)]", parameter, value);
}

void ReadAndPrint(int handle, const char* name) {
  char errorText[QVD_MAX_NAME_SIZE];
  double value = 0.0;
  int err = QVD_read_by_name(handle, name, &value);
  // Compares with 0 directly instead of using a checker, so a warning counts as a failed read and
  // its value is not printed.
  if (err == 0) {
    printf("%s: %f\n", name, value);
  } else {
    QVD_ErrorToString(err, errorText);
    printf("Could not read %s. Error was %s (%d)\n", name, errorText, err);
  }
}

const char* NumberToDeviceType(int deviceType) {
  switch (deviceType) {
    case QVD_dtDEMO: return "Demo fake usb";
    case QVD_dtANY: return "QVD_dtANY";
    case QVD_dtN2: return "QVD_dtN2";
    case QVD_dtN6: return "QVD_dtN6";
    case QVD_dtNSERIES: return "QVD_dtNSERIES";
    case QVD_dtVORDO: return "QVD_dtVORDO";
    // Reports the number but still returns a text, so the result can always be given to %s. In
    // PrintDeviceInfo this message appears before the "deviceType:" line, because the argument is
    // evaluated before printf runs.
    default:
      printf("%s:%d NumberToDeviceType: Unknown device type: %d\n", __FILE__, __LINE__, deviceType);
      return "Unknown device type";
  }
}

const char* NumberToConnectionType(int connectionType) {
  switch (connectionType) {
    case QVD_ctANY: return "QVD_ctANY";
    case QVD_ctUSB: return "QVD_ctUSB";
    case QVD_ctTCP: return "QVD_ctTCP";
    case QVD_ctETHERNET: return "QVD_ctETHERNET";
    case QVD_ctWIFI: return "QVD_ctWIFI";
    case QVD_ctNETWORK_UDP: return "QVD_ctNETWORK_UDP";
    case QVD_ctETHERNET_UDP: return "QVD_ctETHERNET_UDP";
    case QVD_ctWIFI_UDP: return "QVD_ctWIFI_UDP";
    case QVD_ctNETWORK_ANY: return "QVD_ctNETWORK_ANY";
    case QVD_ctETHERNET_ANY: return "QVD_ctETHERNET_ANY";
    case QVD_ctWIFI_ANY: return "QVD_ctWIFI_ANY";
    default: return "Unknown connection type";
  }
}

void PrintDeviceInfo(int deviceType, int connectionType, int serialNumber, int ipAddress, int port,
                     int maxBytesPerPacket) {
  char ipText[QVD_IPv4_STRING_SIZE];

  printf("deviceType: %s\n", NumberToDeviceType(deviceType));
  printf("connectionType: %s\n", NumberToConnectionType(connectionType));
  printf("serialNumber: %d\n", serialNumber);

  // Only network connections have an address.
  if (connectionType >= QVD_ctTCP && connectionType <= QVD_ctWIFI_ANY) {
    // The range test relies on the constants from QVD_ctTCP to QVD_ctWIFI_ANY all being network
    // types. The cast keeps the bits of an address whose top bit is set, which is negative as an
    // int.
    QVD_NumberToIP((unsigned int)ipAddress, ipText);
    printf("IP address: %s\n", ipText);
  }

  // The same parameter carries the pipe for USB and the port for other connections, so only the
  // label differs.
  if (connectionType == QVD_ctUSB) {
    printf("pipe: %d\n", port);
  } else {
    printf("port: %d\n", port);
  }

  printf("Maximum number of bytes per packet: %d\n", maxBytesPerPacket);
}

void PrintDeviceInfoFromHandle(int handle) {
  int deviceType = 0;
  int connectionType = 0;
  int serialNumber = 0;
  int ipAddress = 0;
  int port = 0;
  int maxBytesPerPacket = 0;

  int err = QVD_GetHandleInfo(handle, &deviceType, &connectionType, &serialNumber, &ipAddress,
                              &port, &maxBytesPerPacket);
  CheckOrDie(err, "PrintDeviceInfoFromHandle (QVD_GetHandleInfo)");

  PrintDeviceInfo(deviceType, connectionType, serialNumber, ipAddress, port, maxBytesPerPacket);
}

int GetDeviceType(int handle) {
  int deviceType = 0;
  // NULL marks the outputs that are not wanted. The library is asked on each call; nothing is
  // cached.
  int err = QVD_GetHandleInfo(handle, &deviceType, NULL, NULL, NULL, NULL, NULL);
  CheckOrDie(err, "QVD_GetHandleInfo in GetDeviceType");
  return deviceType;
}
