/* The in-process demo device, as a module the host library loads at run
 * time: one C entry that creates a device and hands back its request
 * handler, so that the library carries neither the device engine nor what
 * the engine links. The contract between the two sides, so it lives in
 * neither: the device's module implements it, the library loads it. */
#ifndef QVD_PROTOCOL_DEMO_MODULE_H
#define QVD_PROTOCOL_DEMO_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVD_DEMO_DEVICE_ENTRY "qvd_demo_device_create"
#define QVD_DEMO_DEVICE_MODULE "libqvd_demo_device.so"

struct qvd_demo_device {
  void* device;
  uint32_t serial; /* the serial number the device reports */
  /* Handles one request ADU and writes the reply ADU into reply[0..cap);
   * returns the reply's size, or 0 when the connection should be closed.
   * Safe to call from several threads. */
  size_t (*process)(void* device, const uint8_t* request, size_t size, uint8_t* reply, size_t cap);
  void (*destroy)(void* device);
  /* The stream channel, handed over directly: writes the stream frames that
   * are due into out[0..cap) and returns their size (0: none due);
   * *next_ns receives the nanoseconds until more are due, UINT64_MAX when
   * no stream runs. Safe to call beside process. */
  size_t (*stream_take)(void* device, uint8_t* out, size_t cap, uint64_t* next_ns);
};

/* An N6 with this serial number (0: the model's default). 0 on success;
 * otherwise out is left untouched. */
typedef int (*qvd_demo_device_create_fn)(uint32_t serial, struct qvd_demo_device* out);
int qvd_demo_device_create(uint32_t serial, struct qvd_demo_device* out);

#ifdef __cplusplus
}
#endif

#endif
