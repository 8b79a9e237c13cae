// Reads for callgrind to count: the library's QVD_read_by_name of
// SERIAL_NUMBER over USB or Ethernet, or libmodbus's modbus_read_registers
// of the same two registers over TCP. Collection is on only around the
// reads, so the count over N is the user-space instructions of one read.
//   valgrind --tool=callgrind --collect-atstart=no callgrind_reads KIND N
// KIND: usb, tcp, inproc (the device engine in this process) or libmodbus.
// Needs QVD_DEVICE_DIR, QVD_BENCH_SERIAL and,
// for libmodbus, QVD_BENCH_TCP (ip:port), as bench/run sets them.
#include <modbus.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QuvaneM.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int Library(int connection, int n) {
  int h = 0;
  const int rc = connection == QVD_ctANY
                     ? QVD_Open(QVD_dtDEMO, QVD_ctANY, "ANY", &h)
                     : QVD_Open(QVD_dtANY, connection, Env("QVD_BENCH_SERIAL").c_str(), &h);
  if (rc) return 1;
  double value = 0;
  // The first read sets what a connection sets once.
  if (QVD_read_by_name(h, "SERIAL_NUMBER", &value)) return 1;
  int failed = 0;
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < n; ++i) failed |= QVD_read_by_name(h, "SERIAL_NUMBER", &value);
  CALLGRIND_TOGGLE_COLLECT;
  QVD_Close(h);
  return failed != 0;
}

int Modbus(int n) {
  const std::string tcp = Env("QVD_BENCH_TCP");
  const size_t colon = tcp.rfind(':');
  if (colon == std::string::npos) return 1;
  modbus_t* ctx = modbus_new_tcp(tcp.substr(0, colon).c_str(), std::atoi(tcp.c_str() + colon + 1));
  if (!ctx || modbus_connect(ctx) != 0) return 1;
  modbus_set_slave(ctx, 1);
  uint16_t r[2];
  if (modbus_read_registers(ctx, 60028, 2, r) != 2) return 1;
  int failed = 0;
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < n; ++i) failed |= modbus_read_registers(ctx, 60028, 2, r) != 2;
  CALLGRIND_TOGGLE_COLLECT;
  modbus_close(ctx);
  modbus_free(ctx);
  return failed != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: callgrind_reads usb|tcp|inproc|libmodbus N\n");
    return 2;
  }
  const int n = std::atoi(argv[2]);
  int rc = 2;
  if (std::strcmp(argv[1], "usb") == 0) rc = Library(QVD_ctUSB, n);
  if (std::strcmp(argv[1], "tcp") == 0) rc = Library(QVD_ctETHERNET, n);
  if (std::strcmp(argv[1], "inproc") == 0) rc = Library(QVD_ctANY, n);
  if (std::strcmp(argv[1], "libmodbus") == 0) rc = Modbus(n);
  if (rc == 1) std::fprintf(stderr, "callgrind_reads: %s failed\n", argv[1]);
  return rc;
}
