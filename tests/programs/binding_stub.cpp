// A stand-in device library for runtime_binding_demo that lacks QVD_OpenS:
// the program must then look the other two functions up but never call them.
#include <cstdio>
#include <cstdlib>

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

STUB_EXPORT int QVD_read_by_name(int, const char*, double*) {
  fprintf(stderr, "binding_stub: QVD_read_by_name called without an open\n");
  abort();
}

STUB_EXPORT int QVD_Close(int) {
  fprintf(stderr, "binding_stub: QVD_Close called without an open\n");
  abort();
}
