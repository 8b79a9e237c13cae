// Requests while the device runs a script: reads of SERIAL_NUMBER and
// writes of TEST_UINT16 through the in-process engine, with no script and
// with scripts that hammer the registers, flood the debug buffer, or loop
// until a limit stops them (restarted as soon as they end). Prints the
// requests per second of each as a ratio to those with no script, and the
// longest single read; nothing passes or fails. bench/run runs it unpinned
// and on one CPU (taskset), where the script and the requests share it.
//   script_bench [--seconds S (1)] [--label TEXT] [--goals FILE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvd/device/device.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/register_map.h"
#include "qvd/protocol/values.h"

namespace {

using namespace qvd;
using Clock = std::chrono::steady_clock;

struct Run {
  long requests = 0;
  double per_s = 0;
  double max_us = 0;  // the longest single request
};

class Bench {
 public:
  Bench() {
    device::DeviceOptions o;
    std::string message;
    d_ = device::Device::Create(o, &message);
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

  // Asks whether the script still runs even with none, so that every case
  // makes the same requests.
  void Restart(const std::string& source) {
    if (Get("LUA_RUN") == 0 && !source.empty()) Start(source);
  }

  // Requests for `seconds`: reads of SERIAL_NUMBER, or writes of
  // TEST_UINT16. The script is started again whenever a limit has ended it.
  Run Requests(double seconds, const std::string& source, bool writes) {
    if (!source.empty()) Start(source);
    Run run;
    const auto t0 = Clock::now();
    const auto end =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto now = t0; now < end;) {
      for (int i = 0; i < 64; ++i) {
        if (writes)
          Set("TEST_UINT16", i);
        else
          Get("SERIAL_NUMBER");
        const auto after = Clock::now();
        run.max_us =
            std::max(run.max_us, std::chrono::duration<double, std::micro>(after - now).count());
        now = after;
      }
      run.requests += 64;
      Restart(source);
      now = Clock::now();
    }
    run.per_s = run.requests / std::chrono::duration<double>(Clock::now() - t0).count();
    Set("LUA_RUN", 0);
    return run;
  }

 private:
  std::unique_ptr<device::Device> d_;
  uint16_t tid_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  const char* label = "unpinned";
  const char* goals = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (a == "--label")
      label = argv[i + 1];
    else if (a == "--goals")
      goals = argv[i + 1];
    else {
      std::fprintf(stderr, "script_bench: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const struct {
    const char* name;
    const char* source;
  } cases[] = {
      {"no script", ""},
      {"register writes", "while true do VQ.eWriteAddress(55110, 0, 1) end"},
      {"print flood", "while true do print('flood') end"},
      {"runaway loop", "while true do pcall(function() while true do end end) end"},
      {"memory bomb", "local t = {} while true do t[#t + 1] = ('x'):rep(1000) end"},
  };
  Bench bench;
  std::FILE* out = goals ? std::fopen(goals, "a") : nullptr;
  std::printf("  %s (%.1f s of reads and %.1f s of writes per script)\n", label, seconds, seconds);
  std::printf("  %-16s %10s %6s %10s %6s %12s\n", "script", "reads/s", "x", "writes/s", "x",
              "max read us");
  Run base_reads, base_writes;
  double worst_reads = 1e9, worst_writes = 1e9, worst_wait = 0;
  for (const auto& c : cases) {
    const Run reads = bench.Requests(seconds, c.source, false);
    const Run writes = bench.Requests(seconds, c.source, true);
    if (!*c.source) base_reads = reads, base_writes = writes;
    const double xr = reads.per_s / base_reads.per_s, xw = writes.per_s / base_writes.per_s;
    const bool miss = *c.source && (xr < 0.8 || xw < 0.8 || reads.max_us > 1000);
    std::printf("  %-16s %10.0f %6.2f %10.0f %6.2f %12.0f%s\n", c.name, reads.per_s, xr,
                writes.per_s, xw, reads.max_us, miss ? "  MISS" : "");
    if (*c.source) {
      worst_reads = std::min(worst_reads, xr);
      worst_writes = std::min(worst_writes, xw);
      worst_wait = std::max(worst_wait, reads.max_us);
    }
  }
  if (out) {
    // section, figure, value, goal, 1 when met
    std::fprintf(out,
                 "script\treads with a script vs without (%s, worst script)\t%.3fx\t>= 0.8x\t%d\n",
                 label, worst_reads, worst_reads >= 0.8);
    std::fprintf(out,
                 "script\twrites with a script vs without (%s, worst script)\t%.3fx\t>= 0.8x\t%d\n",
                 label, worst_writes, worst_writes >= 0.8);
    std::fprintf(out, "script\tlongest single read with a script (%s)\t%.2f ms\t<= 1 ms\t%d\n",
                 label, worst_wait / 1000, worst_wait <= 1000);
    std::fclose(out);
  }
  return 0;
}
