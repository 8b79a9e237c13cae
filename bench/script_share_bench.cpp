// Requests against a script that loops on register accesses: how many
// in-process reads (SERIAL_NUMBER) and writes (TEST_UINT32) a second the
// engine serves with no script and with one, and the longest single
// request. With --cpu N the process is pinned to that CPU before the
// device starts, so the script's runner, which inherits it, shares it.
// One JSON line per case; nothing passes or fails.
//   script_share_bench [--cpu N] [--seconds S (1)] [--runs R (3)]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qvd/device/device.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/register_map.h"
#include "qvd/protocol/values.h"

namespace {

using namespace qvd;
using Clock = std::chrono::steady_clock;

class Bench {
 public:
  Bench() {
    device::DeviceOptions o;
    std::string message;
    d_ = device::Device::Create(o, &message);
    if (!d_) {
      std::fprintf(stderr, "script_share_bench: %s\n", message.c_str());
      std::exit(1);
    }
  }

  void Write(const char* name, const std::vector<uint8_t>& bytes) {
    const proto::Register& r = *proto::RegisterMap::Builtin().Find(name);
    uint8_t req[proto::kMaxAdu], reply[proto::kMaxAdu];
    const size_t n =
        proto::BuildWriteRequest(req, sizeof req, ++tid_, 1, r.address,
                                 static_cast<uint16_t>(bytes.size() / 2), bytes.data());
    d_->Process(req, n, reply, sizeof reply);
  }
  void Set(const char* name, double v) {
    const proto::Register& r = *proto::RegisterMap::Builtin().Find(name);
    std::vector<uint8_t> bytes(2u * r.count);
    proto::EncodeValue(r.type, v, bytes.data());
    Write(name, bytes);
  }
  double Get(const char* name) {
    const proto::Register& r = *proto::RegisterMap::Builtin().Find(name);
    uint8_t req[proto::kMaxAdu], reply[proto::kMaxAdu];
    const size_t n = proto::BuildReadRequest(req, sizeof req, ++tid_, 1, r.address, r.count);
    d_->Process(req, n, reply, sizeof reply);
    return proto::DecodeValue(r.type, reply + 9);
  }
  void Start(const std::string& source) {
    std::string bytes = source + '\0';
    if (bytes.size() % 2) bytes += '\0';
    Set("LUA_SOURCE_SIZE", static_cast<double>(source.size() + 1));
    Write("LUA_SOURCE_WRITE", std::vector<uint8_t>(bytes.begin(), bytes.end()));
    Set("LUA_DEBUG_ENABLE", 1);
    Set("LUA_RUN", 1);
  }
  void Stop() { Set("LUA_RUN", 0); }

  struct Result {
    double per_second = 0, p99_us = 0, max_us = 0;
  };
  // Requests for the given time, each timed; a script that has ended (a
  // limit stopped it) is started again, out of the timing.
  Result Requests(bool write, double seconds, const std::string& source) {
    const proto::Register& r =
        *proto::RegisterMap::Builtin().Find(write ? "TEST_UINT32" : "SERIAL_NUMBER");
    uint8_t req[proto::kMaxAdu], reply[proto::kMaxAdu];
    uint8_t value[4] = {0, 0, 0x12, 0x34};
    const size_t n = write ? proto::BuildWriteRequest(req, sizeof req, 1, 1, r.address, 2, value)
                           : proto::BuildReadRequest(req, sizeof req, 1, 1, r.address, 2);
    // Touched before the clock starts: no page faults or moves inside.
    std::vector<float> us(static_cast<size_t>(seconds * 40e6) + 1024);
    size_t count = 0;
    const Clock::time_point t0 = Clock::now();
    const Clock::time_point end =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto t = t0;
    Clock::duration restarting{};
    while (t < end && count < us.size()) {
      d_->Process(req, n, reply, sizeof reply);
      const auto t1 = Clock::now();
      us[count++] = std::chrono::duration<float, std::micro>(t1 - t).count();
      t = t1;
      if (count % 65536 == 0 && !source.empty() && Get("LUA_RUN") == 0) {
        Start(source);
        restarts_++;
        const auto t2 = Clock::now();
        restarting += t2 - t;
        t = t2;
      }
    }
    us.resize(count);
    Result res;
    res.per_second = count / std::chrono::duration<double>(t - t0 - restarting).count();
    std::sort(us.begin(), us.end());
    res.p99_us = us[count * 99 / 100];
    res.max_us = us.back();
    return res;
  }

  int restarts_ = 0;

 private:
  std::unique_ptr<device::Device> d_;
  uint16_t tid_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int cpu = -1, runs = 3;
  double seconds = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--cpu")) cpu = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      std::perror("script_share_bench: sched_setaffinity");
      return 1;
    }
  }
  const struct {
    const char* name;
    const char* source;
  } scripts[] = {
      {"none", ""},
      // Each counts its accesses in TEST_INT32 (every 64th access).
      {"writes",
       "local n = 0 while true do VQ.eWriteAddress(55110, 0, 1) n = n + 1 "
       "if n % 64 == 0 then VQ.eWriteAddress(55122, 2, n) end end"},
      {"reads",
       "local n = 0 while true do VQ.eReadAddress(60028, 1) n = n + 1 "
       "if n % 64 == 0 then VQ.eWriteAddress(55122, 2, n) end end"},
      {"prints", "while true do print('flood') end"},
      {"loop", "while true do end"},
  };
  Bench bench;
  // Interleaved, so that the machine's other load falls on every case alike.
  for (int run = 0; run < runs; ++run)
    for (bool write : {false, true})
      for (const auto& s : scripts) {
        if (*s.source) {
          bench.Start(s.source);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // under way
        }
        const double before = bench.Get("TEST_INT32");
        const auto t0 = Clock::now();
        bench.restarts_ = 0;
        const Bench::Result r = bench.Requests(write, seconds, s.source);
        const double accesses = bench.Get("TEST_INT32") - before;
        const double script_per_second =
            accesses / std::chrono::duration<double>(Clock::now() - t0).count();
        if (*s.source) bench.Stop();
        std::printf(
            "{\"cpu\": %d, \"requests\": \"%s\", \"script\": \"%s\", \"run\": %d, "
            "\"per_second\": %.0f, \"p99_us\": %.2f, \"max_us\": %.1f, \"script_per_second\": "
            "%.0f, \"restarts\": %d}\n",
            cpu, write ? "writes" : "reads", s.name, run, r.per_second, r.p99_us, r.max_us,
            *s.source ? script_per_second : 0.0, bench.restarts_);
        std::fflush(stdout);
      }
  return 0;
}
