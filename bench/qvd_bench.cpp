// Round trips of the library over each transport, beside the raw ping-pong of
// the same bytes and libmodbus reading the same registers. bench/run starts
// the devices and passes where they are:
//   QVD_DEVICE_DIR       registry of the one device the round trips use
//   QVD_BENCH_SERIAL     its serial number
//   QVD_BENCH_TCP        its Ethernet interface, ip:port
//   QVD_BENCH_MANY_DIR   registry of the 128 devices that the listing scans
// `qvd_bench --syscalls WHAT N` makes N calls of one kind between two marker
// writes, for strace to count what one exchange costs.
#include <modbus.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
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

// One connection per transport for the whole run: interleaved repetitions
// come back to it.
int Handle(Kind kind, benchmark::State* state) {
  static std::map<Kind, int> handles;
  auto it = handles.find(kind);
  if (it != handles.end()) return it->second;
  int h = 0;
  if (int rc = OpenKind(kind, &h)) {
    char text[QVD_MAX_NAME_SIZE];
    QVD_ErrorToString(rc, text);
    if (state) state->SkipWithError(text);
    return -1;
  }
  return handles[kind] = h;
}

modbus_t* Modbus(benchmark::State* state) {
  static modbus_t* ctx = nullptr;
  if (ctx) return ctx;
  modbus_t* c = modbus_new_tcp(TcpIp().c_str(), TcpPort());
  if (!c || modbus_connect(c) != 0) {
    if (state) state->SkipWithError(modbus_strerror(errno));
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
  return {{"DAC0", "TEST_UINT16", "TEST_UINT16", "SERIAL_NUMBER", "PRODUCT_ID",
           "FIRMWARE_VERSION", "AIN0", "AIN1"},
          {1, 1, 0, 0, 0, 0, 0, 0},
          {1, 1, 1, 1, 1, 1, 1, 1},
          {2.5, 4660, 0, 0, 0, 0, 0, 0}};
}

Batch Batch2() { return {{"DAC0", "AIN0"}, {1, 0}, {1, 1}, {2.5, 0}}; }

int RunBatch(int h, Batch& b) {
  int error_address = 0;
  return QVD_names_batch_demo(h, static_cast<int>(b.names.size()), b.names.data(),
                              b.writes.data(), b.counts.data(), b.values.data(),
                              &error_address);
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

void Check(benchmark::State& state, int rc) {
  if (rc == 0) return;
  char text[QVD_MAX_NAME_SIZE];
  QVD_ErrorToString(rc, text);
  state.SkipWithError(text);
}

// ---- the benchmarks

void ReadByName(benchmark::State& state, Kind kind) {
  const int h = Handle(kind, &state);
  if (h < 0) return;
  double value = 0;
  for (auto _ : state) {
    if (int rc = QVD_read_by_name(h, "SERIAL_NUMBER", &value)) {
      Check(state, rc);
      break;
    }
  }
}

void NamesBatch(benchmark::State& state, Kind kind, Batch (*make)()) {
  const int h = Handle(kind, &state);
  if (h < 0) return;
  Batch b = make();
  for (auto _ : state) {
    if (int rc = RunBatch(h, b)) {
      Check(state, rc);
      break;
    }
  }
}

void Feedback(benchmark::State& state) {
  const int h = Handle(kUsb, &state);
  std::vector<unsigned char> command;
  if (h < 0) return;
  if (!BuildFeedback(&command)) {
    state.SkipWithError("QVD_AddressesToMBFB failed");
    return;
  }
  std::vector<unsigned char> buffer(command.size());
  for (auto _ : state) {
    // The reply replaces the command in the buffer.
    std::memcpy(buffer.data(), command.data(), buffer.size());
    int error_address = 0;
    if (int rc = QVD_MBFBComm(h, 1, buffer.data(), &error_address)) {
      Check(state, rc);
      break;
    }
  }
}

bench::EchoPeer peer;

void RawPingPong(benchmark::State& state, Kind kind) {
  static std::map<Kind, int> fds;
  if (!fds.count(kind))
    fds[kind] = kind == kUsb ? bench::ConnectUnix(peer.unix_path)
                             : bench::ConnectTcp("127.0.0.1", peer.tcp_port);
  const int fd = fds[kind];
  if (fd < 0) {
    state.SkipWithError("cannot reach the echo peer");
    return;
  }
  for (auto _ : state) {
    if (!bench::PingPong(fd)) {
      state.SkipWithError("echo peer went away");
      break;
    }
  }
}

void ModbusRead(benchmark::State& state) {
  modbus_t* ctx = Modbus(&state);
  if (!ctx) return;
  uint16_t r[2];
  for (auto _ : state) {
    if (modbus_read_registers(ctx, 60028, 2, r) != 2) {
      state.SkipWithError(modbus_strerror(errno));
      break;
    }
  }
}

void ModbusBatch(benchmark::State& state) {
  modbus_t* ctx = Modbus(&state);
  if (!ctx) return;
  for (auto _ : state) {
    if (ModbusBatch8(ctx)) {
      state.SkipWithError(modbus_strerror(errno));
      break;
    }
  }
}

void Open(benchmark::State& state, Kind kind) {
  for (auto _ : state) {
    int h = 0;
    if (int rc = OpenKind(kind, &h)) {
      Check(state, rc);
      break;
    }
    state.PauseTiming();
    QVD_Close(h);
    state.ResumeTiming();
  }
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

void ListAll(benchmark::State& state) {
  RegistryDir dir(Env("QVD_BENCH_MANY_DIR"));
  int addresses[2], types[2];
  const char* names[2] = {"DEVICE_NAME_DEFAULT", "FIRMWARE_VERSION"};
  if (int rc = QVD_NamesToAddresses(2, names, addresses, types)) return Check(state, rc);
  const int registers[2] = {25, 2};
  constexpr int kMax = 512;  // USB and Ethernet of each device are two entries
  std::vector<int> device_types(kMax), connection_types(kMax), serials(kMax), ips(kMax);
  std::vector<unsigned char> bytes(kMax * 2 * (25 + 2));
  int found = 0;
  for (auto _ : state) {
    if (int rc = QVD_ListAllExtended(QVD_dtANY, QVD_ctANY, 2, addresses, registers, kMax, &found,
                                     device_types.data(), connection_types.data(),
                                     serials.data(), ips.data(), bytes.data())) {
      Check(state, rc);
      break;
    }
  }
  state.counters["found"] = found;
}

void Register() {
  auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  };
  for (Kind k : {kInProcess, kUsb, kTcp}) {
    const std::string t = kKindNames[k];
    add("read_by_name/" + t, [k](benchmark::State& s) { ReadByName(s, k); });
    add("names_batch8/" + t, [k](benchmark::State& s) { NamesBatch(s, k, Batch8); });
    add("open/" + t, [k](benchmark::State& s) { Open(s, k); });
  }
  for (Kind k : {kUsb, kTcp})
    add(std::string("raw_pingpong/") + kKindNames[k],
        [k](benchmark::State& s) { RawPingPong(s, k); });
  add("libmodbus_read/tcp", ModbusRead);
  add("libmodbus_batch8/tcp", ModbusBatch);
  add("feedback2/usb", Feedback);
  add("names_batch2/usb", [](benchmark::State& s) { NamesBatch(s, kUsb, Batch2); });
  if (!Env("QVD_BENCH_MANY_DIR").empty()) add("list_all_extended/128", ListAll);
}

// ---- system call counting

// A write that fails at once and that strace shows with its text.
void Marker(const char* text) { (void)!write(-1, text, std::strlen(text)); }

int CountSyscalls(const std::string& what, int n) {
  std::function<int()> call;
  Batch batch = Batch8();
  if (what == "read_by_name/usb" || what == "read_by_name/tcp" ||
      what == "read_by_name/inproc" || what == "names_batch8/usb" ||
      what == "names_batch8/tcp") {
    const std::string kind = what.substr(what.find('/') + 1);
    const Kind k = kind == "usb" ? kUsb : kind == "tcp" ? kTcp : kInProcess;
    const int h = Handle(k, nullptr);
    if (h < 0) return 1;
    if (what.rfind("read_by_name", 0) == 0)
      call = [h] {
        double v;
        return QVD_read_by_name(h, "SERIAL_NUMBER", &v);
      };
    else
      call = [h, &batch] { return RunBatch(h, batch); };
  } else if (what == "libmodbus_read/tcp" || what == "libmodbus_batch8/tcp") {
    modbus_t* ctx = Modbus(nullptr);
    if (!ctx) return 1;
    if (what == "libmodbus_read/tcp")
      call = [ctx] {
        uint16_t r[2];
        return modbus_read_registers(ctx, 60028, 2, r) == 2 ? 0 : -1;
      };
    else
      call = [ctx] { return ModbusBatch8(ctx); };
  } else {
    std::fprintf(stderr, "qvd_bench: cannot count %s\n", what.c_str());
    return 2;
  }
  if (call()) return 1;  // the first call may set socket options once
  Marker("qvd_bench: begin");
  for (int i = 0; i < n; ++i)
    if (call()) return 1;
  Marker("qvd_bench: end");
  return 0;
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
