// How long requests take while the device runs a script: reads of
// SERIAL_NUMBER through the in-process engine, with no script and with
// scripts that hammer the registers, flood the debug buffer, or loop until
// a limit stops them (restarted as soon as they end). Prints the median,
// the 99th percentile and the longest wait of each; nothing passes or fails.
//   script_bench [READS per case (20000)]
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

  // Microseconds each read took; the script is started again whenever it
  // has ended.
  std::vector<double> Reads(int count, const std::string& source) {
    if (!source.empty()) Start(source);
    std::vector<double> us;
    us.reserve(count);
    for (int i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      Get("SERIAL_NUMBER");
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!source.empty() && i % 64 == 0 && Get("LUA_RUN") == 0) Start(source);
    }
    Set("LUA_RUN", 0);
    return us;
  }

 private:
  std::unique_ptr<device::Device> d_;
  uint16_t tid_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 20000;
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
  std::printf("%-16s %10s %10s %10s %8s %8s   (us per read, %d reads; x: to no script)\n", "script",
              "median", "p99", "max", "x med", "x p99", reads);
  double base_median = 0, base_p99 = 0;
  for (const auto& c : cases) {
    std::vector<double> us = bench.Reads(reads, c.source);
    std::sort(us.begin(), us.end());
    const double median = us[us.size() / 2], p99 = us[us.size() * 99 / 100];
    if (!*c.source) base_median = median, base_p99 = p99;
    std::printf("%-16s %10.2f %10.2f %10.2f %8.2f %8.2f\n", c.name, median, p99, us.back(),
                median / base_median, p99 / base_p99);
  }
  return 0;
}
