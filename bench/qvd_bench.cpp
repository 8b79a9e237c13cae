// Round trips of the library over each transport, beside the raw ping-pong of
// the same bytes and libmodbus reading the same registers. bench/run starts
// the devices and passes where they are:
//   QVD_DEVICE_DIR       registry of the one device the round trips use
//   QVD_BENCH_SERIAL     its serial number
//   QVD_BENCH_TCP        its Ethernet interface, ip:port
//   QVD_BENCH_MANY_DIR   registry of the 256 devices that the listing scans
// `qvd_bench --syscalls WHAT N` makes N calls of one kind between two marker
// writes, for strace to count what one exchange costs.
#include <benchmark/benchmark.h>
#include <modbus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QuvaneM.h"
#include "echo_peer.h"

namespace {

enum Kind { kInProcess, kUsb, kTcp };
const char* const kKindNames[] = {"inproc", "usb", "tcp"};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string TcpIp() {
  const std::string t = Env("QVD_BENCH_TCP");
  return t.substr(0, t.rfind(':'));
}

int TcpPort() {
  const std::string t = Env("QVD_BENCH_TCP");
  const size_t colon = t.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(t.c_str() + colon + 1);
}

int OpenKind(Kind kind, int* handle) {
  const std::string serial = Env("QVD_BENCH_SERIAL");
  switch (kind) {
    case kInProcess: return QVD_Open(QVD_dtDEMO, QVD_ctANY, "ANY", handle);
    case kUsb: return QVD_Open(QVD_dtANY, QVD_ctUSB, serial.c_str(), handle);
    default: return QVD_Open(QVD_dtANY, QVD_ctETHERNET, serial.c_str(), handle);
  }
}

// Why the last call or preparation failed.
std::string call_error;

bool Failed(int rc) {
  if (rc == 0) return false;
  char text[QVD_MAX_NAME_SIZE];
  QVD_ErrorToString(rc, text);
  call_error = text;
  return true;
}

bool ModbusFailed() {
  call_error = modbus_strerror(errno);
  return false;
}

// One connection per transport for the whole run: interleaved repetitions
// come back to it.
int Handle(Kind kind) {
  static std::map<Kind, int> handles;
  auto it = handles.find(kind);
  if (it != handles.end()) return it->second;
  int h = 0;
  if (Failed(OpenKind(kind, &h))) return -1;
  return handles[kind] = h;
}

modbus_t* Modbus() {
  static modbus_t* ctx = nullptr;
  if (ctx) return ctx;
  modbus_t* c = modbus_new_tcp(TcpIp().c_str(), TcpPort());
  if (!c || modbus_connect(c) != 0) {
    ModbusFailed();
    if (c) modbus_free(c);
    return nullptr;
  }
  modbus_set_slave(c, 1);
  return ctx = c;
}

// The eight frames: two writes, then reads of what a program typically polls.
struct Batch {
  std::vector<const char*> names;
  std::vector<int> writes;
  std::vector<int> counts;
  std::vector<double> values;
};

Batch Batch8() {
  return {{"DAC0", "TEST_UINT16", "TEST_UINT16", "SERIAL_NUMBER", "PRODUCT_ID", "FIRMWARE_VERSION",
           "AIN0", "AIN1"},
          {1, 1, 0, 0, 0, 0, 0, 0},
          {1, 1, 1, 1, 1, 1, 1, 1},
          {2.5, 4660, 0, 0, 0, 0, 0, 0}};
}

Batch Batch2() { return {{"DAC0", "AIN0"}, {1, 0}, {1, 1}, {2.5, 0}}; }

int RunBatch(int h, Batch& b) {
  int error_address = 0;
  return QVD_names_batch_demo(h, static_cast<int>(b.names.size()), b.names.data(), b.writes.data(),
                              b.counts.data(), b.values.data(), &error_address);
}

// The same eight frames as libmodbus does them: one exchange each. The
// device serves function 16, not 6, so both writes are write_registers.
int ModbusBatch8(modbus_t* ctx) {
  const uint16_t dac0[2] = {0x4020, 0x0000};  // 2.5 as a big-endian float
  const uint16_t test = 4660;
  uint16_t r[2];
  if (modbus_write_registers(ctx, 1000, 2, dac0) != 2) return -1;
  if (modbus_write_registers(ctx, 55110, 1, &test) != 1) return -1;
  if (modbus_read_registers(ctx, 55110, 1, r) != 1) return -1;
  for (int address : {60028, 60000, 60004, 0, 2})
    if (modbus_read_registers(ctx, address, 2, r) != 2) return -1;
  return 0;
}

// QVD_AddressesToMBFB once; each exchange then sends the same command.
bool BuildFeedback(std::vector<unsigned char>* out) {
  int addresses[2], types[2];
  const char* names[2] = {"DAC0", "AIN0"};
  if (QVD_NamesToAddresses(2, names, addresses, types)) return false;
  const int writes[2] = {1, 0}, counts[2] = {1, 1};
  const double values[2] = {2.5, 0};
  int frames = 2;
  unsigned char command[64] = {};
  if (QVD_AddressesToMBFB(64, addresses, types, writes, counts, values, &frames, command) ||
      frames != 2)
    return false;
  out->assign(command, command + sizeof command);
  return true;
}

// ---- the measured operations

// One call of an operation: true when it worked, else the reason is in
// call_error.
using Call = std::function<bool()>;

// Everything an operation needs is opened once, before its first call.
struct Operation {
  std::string name;
  std::function<Call()> prepare;  // an empty Call, with call_error set, on failure
  const int* found = nullptr;     // shown as a counter when set
};

Call ReadByName(Kind kind) {
  const int h = Handle(kind);
  if (h < 0) return {};
  return [h] {
    double value;
    return !Failed(QVD_read_by_name(h, "SERIAL_NUMBER", &value));
  };
}

Call NamesBatch(Kind kind, Batch (*make)()) {
  const int h = Handle(kind);
  if (h < 0) return {};
  return [h, b = make()]() mutable { return !Failed(RunBatch(h, b)); };
}

Call Feedback() {
  const int h = Handle(kUsb);
  std::vector<unsigned char> command;
  if (h < 0) return {};
  if (!BuildFeedback(&command)) {
    call_error = "QVD_AddressesToMBFB failed";
    return {};
  }
  return [h, command, buffer = command]() mutable {
    // The reply replaces the command in the buffer.
    std::memcpy(buffer.data(), command.data(), buffer.size());
    int error_address = 0;
    return !Failed(QVD_MBFBComm(h, 1, buffer.data(), &error_address));
  };
}

bench::EchoPeer peer;

Call RawPingPong(Kind kind) {
  const int fd = kind == kUsb ? bench::ConnectUnix(peer.unix_path)
                              : bench::ConnectTcp("127.0.0.1", peer.tcp_port);
  if (fd < 0) {
    call_error = "cannot reach the echo peer";
    return {};
  }
  return [fd] {
    if (bench::PingPong(fd)) return true;
    call_error = "the echo peer went away";
    return false;
  };
}

Call ModbusRead() {
  modbus_t* ctx = Modbus();
  if (!ctx) return {};
  return [ctx] {
    uint16_t r[2];
    return modbus_read_registers(ctx, 60028, 2, r) == 2 || ModbusFailed();
  };
}

Call ModbusBatch() {
  modbus_t* ctx = Modbus();
  if (!ctx) return {};
  return [ctx] { return ModbusBatch8(ctx) == 0 || ModbusFailed(); };
}

Call OpenClose(Kind kind) {
  return [kind] {
    int h = 0;
    if (Failed(OpenKind(kind, &h))) return false;
    QVD_Close(h);
    return true;
  };
}

// What a program pays for one value from a device it has not opened yet.
Call FirstRead(Kind kind) {
  return [kind] {
    int h = 0;
    if (Failed(OpenKind(kind, &h))) return false;
    double value;
    const bool read = !Failed(QVD_read_by_name(h, "SERIAL_NUMBER", &value));
    QVD_Close(h);
    return read;
  };
}

// Points discovery at another registry while the listing runs.
class RegistryDir {
 public:
  explicit RegistryDir(const std::string& dir) : saved_(Env("QVD_DEVICE_DIR")) {
    setenv("QVD_DEVICE_DIR", dir.c_str(), 1);
  }
  ~RegistryDir() { setenv("QVD_DEVICE_DIR", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

struct Listing {
  int addresses[2], types[2];
  static constexpr int kRegisters[2] = {25, 2};
  static constexpr int kMax = 1024;  // USB and Ethernet of each device are two entries
  std::vector<int> device_types = std::vector<int>(kMax), connection_types = device_types,
                   serials = device_types, ips = device_types;
  std::vector<unsigned char> bytes = std::vector<unsigned char>(kMax * 2 * (25 + 2));
};

// registers: read DEVICE_NAME_DEFAULT and FIRMWARE_VERSION from each, or
// list alone.
Call ListAll(int* found, bool registers) {
  auto l = std::make_shared<Listing>();
  const char* names[2] = {"DEVICE_NAME_DEFAULT", "FIRMWARE_VERSION"};
  if (Failed(QVD_NamesToAddresses(2, names, l->addresses, l->types))) return {};
  return [l, found, registers] {
    RegistryDir dir(Env("QVD_BENCH_MANY_DIR"));
    const int rc = QVD_ListAllExtended(QVD_dtANY, QVD_ctANY, registers ? 2 : 0, l->addresses,
                                       Listing::kRegisters, Listing::kMax, found,
                                       l->device_types.data(), l->connection_types.data(),
                                       l->serials.data(), l->ips.data(), l->bytes.data());
    return !Failed(rc);
  };
}

int listed = 0;

std::vector<Operation> Operations() {
  std::vector<Operation> ops;
  for (Kind k : {kInProcess, kUsb, kTcp}) {
    const std::string t = kKindNames[k];
    ops.push_back({"read_by_name/" + t, [k] { return ReadByName(k); }});
    ops.push_back({"names_batch8/" + t, [k] { return NamesBatch(k, Batch8); }});
    ops.push_back({"open_close/" + t, [k] { return OpenClose(k); }});
  }
  for (Kind k : {kUsb, kTcp}) {
    const std::string t = kKindNames[k];
    ops.push_back({"raw_pingpong/" + t, [k] { return RawPingPong(k); }});
    ops.push_back({"first_read/" + t, [k] { return FirstRead(k); }});
  }
  ops.push_back({"libmodbus_read/tcp", ModbusRead});
  ops.push_back({"libmodbus_batch8/tcp", ModbusBatch});
  ops.push_back({"feedback2/usb", Feedback});
  ops.push_back({"names_batch2/usb", [] { return NamesBatch(kUsb, Batch2); }});
  if (!Env("QVD_BENCH_MANY_DIR").empty()) {
    ops.push_back({"list_all_extended/256", [] { return ListAll(&listed, true); }, &listed});
    ops.push_back({"list_all_plain/256", [] { return ListAll(&listed, false); }, &listed});
  }
  return ops;
}

void Register() {
  for (const Operation& op : Operations()) {
    // Interleaved repetitions come back to the same prepared call.
    auto call = std::make_shared<Call>();
    benchmark::RegisterBenchmark(
        op.name.c_str(),
        [prepare = op.prepare, found = op.found, call](benchmark::State& state) {
          if (!*call) *call = prepare();
          if (!*call) return state.SkipWithError(call_error.c_str());
          for (auto _ : state)
            if (!(*call)()) {
              state.SkipWithError(call_error.c_str());
              break;
            }
          if (found) state.counters["found"] = *found;
        })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

// ---- system call counting

// A write that fails at once and that strace shows with its text.
void Marker(const char* text) { (void)!write(-1, text, std::strlen(text)); }

int CountSyscalls(const std::string& what, int n) {
  for (const Operation& op : Operations()) {
    if (op.name != what) continue;
    Call call = op.prepare();
    // The first call may set socket options, once.
    if (!call || !call()) {
      std::fprintf(stderr, "qvd_bench: %s: %s\n", what.c_str(), call_error.c_str());
      return 1;
    }
    Marker("qvd_bench: begin");
    for (int i = 0; i < n; ++i)
      if (!call()) return 1;
    Marker("qvd_bench: end");
    return 0;
  }
  std::fprintf(stderr, "qvd_bench: no operation %s\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--syscalls") == 0)
    return CountSyscalls(argv[2], std::atoi(argv[3]));

  std::string error;
  if (!bench::StartEchoPeer(&peer, &error)) {
    std::fprintf(stderr, "qvd_bench: %s\n", error.c_str());
    return 1;
  }
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QVD_CloseAll();
  bench::StopEchoPeer(&peer);
  return 0;
}
