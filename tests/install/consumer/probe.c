/* A program of another project, built against an installed QuvaneM: opens a
 * device (DEVICE_TYPE, default ANY), reads AIN0 back from DAC0, and runs a
 * one-line script to show that the device finds its script runner. */
#include <QuvaneM.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static int Check(int err, const char* what) {
  if (err != 0) {
    char text[QVD_MAX_NAME_SIZE] = "";
    QVD_ErrorToString(err, text);
    fprintf(stderr, "probe: %s: %s (%d)\n", what, text, err);
  }
  return err;
}

/* Waits for the script's first output, polling, for up to 10 s. */
static int ScriptOutput(int handle, char* out, int size) {
  const struct timespec pause = {0, 20 * 1000 * 1000};
  for (int i = 0; i < 500; i++) {
    double n = 0;
    if (Check(QVD_read_by_name(handle, "LUA_DEBUG_NUM_BYTES", &n), "LUA_DEBUG_NUM_BYTES")) return 1;
    if (n > 0) {
      int bytes = (int)n < size - 1 ? (int)n : size - 1, address = -1;
      if (Check(QVD_read_by_nameByteArray(handle, "LUA_DEBUG_DATA", bytes, out, &address),
                "LUA_DEBUG_DATA"))
        return 1;
      out[bytes] = '\0';
      return 0;
    }
    nanosleep(&pause, NULL);
  }
  fprintf(stderr, "probe: no script output in 10 s\n");
  return 1;
}

int main(int argc, char** argv) {
  const char* type = argc > 1 ? argv[1] : "ANY";
  static const char script[] = "print(\"script ran\")\n";
  int handle = 0, address = -1;
  double ain = 0;
  char output[256];
  if (Check(QVD_OpenS(type, "ANY", "ANY", &handle), "QVD_OpenS")) return 1;
  if (Check(QVD_eWriteName(handle, "DAC0", 1.25), "DAC0") ||
      Check(QVD_read_by_name(handle, "AIN0", &ain), "AIN0"))
    return 1;
  printf("AIN0: %.3f\n", ain);
  if (Check(QVD_eWriteName(handle, "LUA_SOURCE_SIZE", sizeof script), "LUA_SOURCE_SIZE") ||
      Check(QVD_eWriteNameByteArray(handle, "LUA_SOURCE_WRITE", sizeof script, script, &address),
            "LUA_SOURCE_WRITE") ||
      Check(QVD_eWriteName(handle, "LUA_DEBUG_ENABLE", 1), "LUA_DEBUG_ENABLE") ||
      Check(QVD_eWriteName(handle, "LUA_RUN", 1), "LUA_RUN") ||
      ScriptOutput(handle, output, sizeof output))
    return 1;
  printf("script: %s", output);
  return Check(QVD_Close(handle), "QVD_Close") ? 1 : 0;
}
