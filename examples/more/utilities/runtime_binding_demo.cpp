// Does what read_by_name does, but loads the device library at run time and
// reports any function it cannot find instead of failing to start.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "QVD_WaitForEnter.h"

// Both come from the build; these are only the fallbacks.
#ifndef QVD_LIBRARY_FILE
#define QVD_LIBRARY_FILE "libQuvaneM.so.1"
#endif
#ifndef QVD_DOWNLOAD_PAGE
#define QVD_DOWNLOAD_PAGE "https://quvane.example/downloads/qvd"
#endif

typedef int (*OpenSFunction)(const char* deviceType, const char* connectionType,
                             const char* identifier, int* handle);
typedef int (*ReadNameFunction)(int handle, const char* name, double* value);
typedef int (*CloseFunction)(int handle);

// No error texts here: the library's text function is not bound.
static void ExitIfError(int err, const char* functionName) {
  if (err != 0) {
    printf("Error on %s:  %d\n", functionName, err);
    WaitForEnter();
    exit(err);
  }
}

int main() {
  int allFound = 1;
  int handle = 0;
  double value = 0.0;
  const char* name = "SERIAL_NUMBER";

  void* library = dlopen(QVD_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  const int loaded = library != NULL;
  if (loaded) {
    // Without an open there is no handle to read from or close, so the
    // read and the close are then only looked up, never called.
    int opened = 0;

    OpenSFunction openS = (OpenSFunction)dlsym(library, "QVD_OpenS");
    if (openS != NULL) {
      ExitIfError(openS("QVD_dtANY", "QVD_ctANY", "QVD_idANY", &handle), "QVD_OpenS");
      opened = 1;
    } else {
      allFound = 0;
    }

    ReadNameFunction readName = (ReadNameFunction)dlsym(library, "QVD_read_by_name");
    if (readName == NULL) {
      allFound = 0;
    } else if (opened) {
      ExitIfError(readName(handle, name, &value), "QVD_read_by_name");
      printf("\nQVD_read_by_name result - %s: %f\n", name, value);
    }

    CloseFunction closeDevice = (CloseFunction)dlsym(library, "QVD_Close");
    if (closeDevice == NULL) {
      allFound = 0;
    } else if (opened) {
      ExitIfError(closeDevice(handle), "QVD_Close");
    }

    dlclose(library);
  }

  if (!loaded || !allFound) {
    printf("Error finding at least one QVD function.\n");
    printf("Please install QVD at %s \n", QVD_DOWNLOAD_PAGE);
  }

  WaitForEnter();
  return 0;
}
