// How long a bench file takes to load as it grows: WiFi networks and 1-Wire
// sensors, each checked for a repeat, and every key for a repeat in its
// object. The time per entry should stay flat as the count doubles; nothing
// passes or fails.
//   bench_file_bench [LARGEST count (200000)]
#include "qvd/device/bench.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::string Networks(long n) {
  std::string text = R"({"wifi": {"networks": [)";
  for (long i = 0; i < n; ++i) {
    char entry[96];
    std::snprintf(entry, sizeof entry, R"(%s{"ssid": "Net%07ld", "password": "k", "rssi": -50})",
                  i ? ", " : "", i);
    text += entry;
  }
  return text + "]}}";
}

}  // namespace

int main(int argc, char** argv) {
  const long largest = argc > 1 ? std::atol(argv[1]) : 200000;
  std::printf("%10s %12s %16s\n", "networks", "load ms", "us per network");
  for (long n = largest / 8 > 0 ? largest / 8 : 1; n <= largest; n *= 2) {
    const std::string text = Networks(n);
    std::string error;
    const auto start = Clock::now();
    const auto bench = qvd::device::Bench::FromJson(text, &error);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!bench) {
      std::fprintf(stderr, "bench_file_bench: %s\n", error.c_str());
      return 1;
    }
    std::printf("%10ld %12.1f %16.3f\n", n, ms, ms * 1000 / static_cast<double>(n));
  }
  return 0;
}
