// How long QVD_ListAllExtended takes over every device in QVD_DEVICE_DIR,
// with DEVICE_NAME_DEFAULT and FIRMWARE_VERSION read from each and with no
// register asked for: the median and the longest of RUNS listings each,
// interleaved, as one JSON line. Meant to run under qvd-device:
//   QVD_DEVICE_DIR=DIR qvd-device run --count 256 --port 0 -- list_bench [RUNS (20)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "QuvaneM.h"

namespace {

constexpr int kMax = 4096;

struct Result {
  std::vector<double> ms;
  int found = 0;
};

bool List(bool registers, Result* r) {
  static int addresses[2], types[2];
  static bool named = false;
  if (!named) {
    const char* names[2] = {"DEVICE_NAME_DEFAULT", "FIRMWARE_VERSION"};
    if (QVD_NamesToAddresses(2, names, addresses, types) != 0) return false;
    named = true;
  }
  static const int counts[2] = {25, 2};
  static std::vector<int> device_types(kMax), connection_types(kMax), serials(kMax), ips(kMax);
  static std::vector<unsigned char> bytes(kMax * 2 * (25 + 2));
  int found = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = QVD_ListAllExtended(QVD_dtANY, QVD_ctANY, registers ? 2 : 0, addresses, counts,
                                     kMax, &found, device_types.data(), connection_types.data(),
                                     serials.data(), ips.data(), bytes.data());
  r->ms.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  r->found = found;
  if (rc != 0) std::fprintf(stderr, "list_bench: QVD_ListAllExtended: %d\n", rc);
  return rc == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  Result with, without;
  for (int i = 0; i < runs; ++i)
    if (!List(true, &with) || !List(false, &without)) return 1;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "{\"entries\": %d, \"registers_median_ms\": %.2f, \"registers_max_ms\": %.2f, "
      "\"no_registers_median_ms\": %.2f, \"no_registers_max_ms\": %.2f, \"found_without\": %d}\n",
      with.found, median(with.ms), *std::max_element(with.ms.begin(), with.ms.end()),
      median(without.ms), *std::max_element(without.ms.begin(), without.ms.end()), without.found);
  return 0;
}
