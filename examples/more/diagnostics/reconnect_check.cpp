// Reads the device once per press of Enter, so that an operator can unplug
// and replug it between reads and watch the library reconnect. Runs until
// interrupted, or until its input ends.
#include <cstdio>

#include "QVD_Utilities.h"

// Runs on a library thread; it only prints, so it needs no lock. Flushed,
// as the main thread may sit waiting for Enter with the line in the buffer.
static void ReconnectCallback(int handle) {
  printf("Reconnected handle: %d\n", handle);
  fflush(stdout);
}

// ReadAndPrint for a library setting.
static void PrintLibraryVersion(void) {
  const char* name = "QVD_LIBRARY_VERSION";
  char errorText[QVD_MAX_NAME_SIZE];
  double value = 0.0;
  int err = QVD_ReadLibraryConfigS(name, &value);
  if (err == 0) {
    printf("%s: %f\n", name, value);
  } else {
    QVD_ErrorToString(err, errorText);
    printf("Could not read %s. Error was %s (%d)\n", name, errorText, err);
  }
}

int main() {
  int iteration = 0;

  PrintLibraryVersion();
  WriteLibraryConfigOrWarn("QVD_OPEN_TCP_DEVICE_TIMEOUT_MS", 500);
  WriteLibraryConfigOrWarn("QVD_SEND_RECEIVE_TIMEOUT_MS", 500);

  const int handle = OpenOrDie(0, 0, "QVD_idANY");

  int err = QVD_RegisterDeviceReconnectCallback(handle, ReconnectCallback);
  CheckOrDie(err, "QVD_RegisterDeviceReconnectCallback");

  printf("Press control + c to exit.\n");

  for (;;) {
    double value = 0.0;
    int deviceType = 0;
    int connectionType = 0;
    int serialNumber = 0;
    int ipAddress = 0;
    int port = 0;
    int maxBytesPerPacket = 0;

    printf("\n");
    printf("iteration: %d\n", iteration);
    iteration++;

    err = QVD_read_by_name(handle, "SERIAL_NUMBER", &value);
    PrintIfError(err, "QVD_read_by_name");
    if (err == 0) {
      printf("%s: %.0f\n", "SERIAL_NUMBER", value);

      err = QVD_GetHandleInfo(handle, &deviceType, &connectionType, &serialNumber, &ipAddress,
                              &port, &maxBytesPerPacket);
      PrintIfError(err, "QVD_GetHandleInfo");
      if (err == 0) {
        PrintDeviceInfo(deviceType, connectionType, serialNumber, ipAddress, port,
                        maxBytesPerPacket);
      }
    }

    printf("unplug, replug, wait\n");
    if (!WaitForEnterUnlessEnded()) {
      break;
    }
  }

  CloseOrDie(handle);
  return 0;
}
