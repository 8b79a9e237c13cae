// Prints the device library's configuration parameters in groups. Opens no
// device; a parameter that cannot be read is reported and skipped.
#include <cstdio>

#include "QVD_Utilities.h"

enum ParameterKind { NUMBER, TEXT };

struct LibraryParameter {
  const char* heading;  // printed before the parameter; NULL inside a group
  const char* name;
  // Selects the library call and the kind of buffer used to read the parameter, so it must match
  // the parameter's real type.
  ParameterKind kind;
};

// Printed from top to bottom. A heading belongs to the first entry of its group, so an entry
// inserted ahead of that one would appear under the previous group.
static const LibraryParameter PARAMETERS[] = {
    {NULL, "QVD_LIBRARY_VERSION", NUMBER},
    {"\nConstants file locations:\n", "QVD_ERROR_CONSTANTS_FILE", TEXT},
    {NULL, "QVD_MODBUS_MAP_CONSTANTS_FILE", TEXT},
    {"\nStreaming:\n", "QVD_STREAM_TRANSFERS_PER_SECOND", NUMBER},
    {"\nMisc:\n", "QVD_ALLOWS_AUTO_CONDENSE_ADDRESSES", NUMBER},
    {NULL, "QVD_ALLOWS_AUTO_MULTIPLE_FEEDBACKS", NUMBER},
    {NULL, "QVD_AUTO_RECONNECT_STICKY_CONNECTION", NUMBER},
    {NULL, "QVD_AUTO_RECONNECT_STICKY_SERIAL", NUMBER},
    {NULL, "QVD_ETHERNET_OPEN_TIMEOUT_MS", NUMBER},
    {NULL, "QVD_ETHERNET_SEND_RECEIVE_TIMEOUT_MS", NUMBER},
    {NULL, "QVD_OLD_FIRMWARE_CHECK", NUMBER},
    {NULL, "QVD_RETRY_ON_TRANSACTION_ID_MISMATCH", NUMBER},
    {NULL, "QVD_USB_SEND_RECEIVE_TIMEOUT_MS", NUMBER},
    {NULL, "QVD_WIFI_OPEN_TIMEOUT_MS", NUMBER},
    {NULL, "QVD_WIFI_SEND_RECEIVE_TIMEOUT_MS", NUMBER},
    {"\nDebug logging:\n", "QVD_DEBUG_LOG_FILE", TEXT},
    {NULL, "QVD_DEBUG_LOG_MODE", NUMBER},
    {NULL, "QVD_DEBUG_LOG_LEVEL", NUMBER},
    {NULL, "QVD_DEBUG_LOG_FILE_MAX_SIZE", NUMBER},
    {NULL, "QVD_DEBUG_LOG_BUFFER_MAX_SIZE", NUMBER},
    {NULL, "QVD_DEBUG_LOG_SLEEP_TIME_MS", NUMBER},
};

// Reports a failed read and prints no value, then returns normally so that the loop in main goes
// on to the next parameter.
static void PrintLibraryParameter(const LibraryParameter* parameter) {
  if (parameter->kind == TEXT) {
    // The call is given no buffer length, so the size rests on the library's own limit for names.
    char text[QVD_MAX_NAME_SIZE];
    int err = QVD_ReadLibraryConfigStringS(parameter->name, text);
    PrintIfError(err, "QVD_ReadLibraryConfigStringS: %s", parameter->name);
    if (err == 0) {
      printf("%s: %s\n", parameter->name, text);
    }
  } else {
    double value = 0.0;
    int err = QVD_ReadLibraryConfigS(parameter->name, &value);
    PrintIfError(err, "QVD_ReadLibraryConfigStringS: %s", parameter->name);
    if (err == 0) {
      printf("%s: %f\n", parameter->name, value);
    }
  }
}

int main() {
  // Taken from the table itself, so added or removed entries need no other change.
  const int numParameters = sizeof PARAMETERS / sizeof PARAMETERS[0];
  for (int i = 0; i < numParameters; i++) {
    if (PARAMETERS[i].heading != NULL) {
      // Goes through %s so that a percent sign in a heading would not be taken as a format. The
      // heading appears even if the parameter below it cannot be read.
      printf("%s", PARAMETERS[i].heading);
    }
    PrintLibraryParameter(&PARAMETERS[i]);
  }

  WaitForEnter();
  return 0;
}
