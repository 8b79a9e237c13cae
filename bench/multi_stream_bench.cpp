// Many streams at once from one host: COUNT devices with consecutive serial
// numbers from FIRST (one `qvd-device --count`), each streaming 8 channels
// at 12.5 kHz, 1000 scans per read, on a thread of its own. Prints one JSON
// object: scans, skipped scans, the host's and the device process's CPU.
//   multi_stream_bench --kind usb|tcp --count N --first SERIAL [--seconds S]
//                      [--device-pid PID]
// The devices are found in QVD_DEVICE_DIR.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QuvaneM.h"
#include "process_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;

// At these values a read covers 1000 / 12500 s, or 80 ms of samples.
constexpr int kChannels = 8;
constexpr int kScansPerRead = 1000;
constexpr double kRate = 12500;

using qvd::bench::OtherCpu;
using qvd::bench::ProcessCpu;

// One device's state. Its worker thread alone writes it while streaming, and main reads it after
// the join, so no lock is needed. The vector must not grow once threads hold references into it.
struct Stream {
  int handle = 0;
  int rc = 0;
  long long scans = 0, skipped = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string kind = "usb";
  int count = 1, first = 0, device_pid = 0;
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--kind")
      kind = argv[i + 1];
    else if (a == "--count")
      count = std::atoi(argv[i + 1]);
    else if (a == "--first")
      first = std::atoi(argv[i + 1]);
    else if (a == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (a == "--device-pid")
      device_pid = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "multi_stream_bench: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // Written as !(seconds > 0) so that NaN is refused too.
  if (count < 1 || first <= 0 || !(seconds > 0)) {
    std::fprintf(stderr, "multi_stream_bench: bad --count, --first or --seconds\n");
    return 2;
  }
  const int connection = kind == "usb" ? QVD_ctUSB : QVD_ctETHERNET;
  std::vector<Stream> streams(count);
  int rc = 0;
  // The first failure ends this loop and, through rc, keeps the threads from starting; the JSON
  // line is still printed with that code.
  for (int i = 0; i < count && !rc; ++i) {
    rc = QVD_Open(QVD_dtANY, connection, std::to_string(first + i).c_str(), &streams[i].handle);
    if (!rc) rc = QVD_eWriteName(streams[i].handle, "STREAM_SETTLING_US", 0);
  }
  // Rounds to the nearest whole read: 10 s gives 125, and 0.1 s gives 1.25, so 1.
  const long long reads = static_cast<long long>(seconds * kRate / kScansPerRead + 0.5);
  // Sampled after the devices are open, so the figures leave out opening but include starting and
  // stopping the streams.
  const double cpu0 = ProcessCpu(), dev0 = OtherCpu(device_pid);
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < count && !rc; ++i)
    threads.emplace_back([&s = streams[i], reads] {
      int scan_list[kChannels];
      for (int c = 0; c < kChannels; ++c) scan_list[c] = 2 * c;  // AIN0..AIN7
      double rate = kRate;
      if ((s.rc = QVD_eStreamStart(s.handle, kScansPerRead, kChannels, scan_list, &rate))) return;
      // Scans lie one after another, so channel c of scan k is at k * 8 + c.
      std::vector<double> data(kScansPerRead * kChannels);
      for (long long r = 0; r < reads; ++r) {
        int device_backlog = 0, library_backlog = 0;
        if ((s.rc = QVD_eStreamRead(s.handle, data.data(), &device_backlog, &library_backlog)))
          break;
        // Looks at the first channel only, so a skipped scan counts once and not eight times.
        // Skipped scans are also part of s.scans.
        for (int k = 0; k < kScansPerRead; ++k)
          if (data[static_cast<size_t>(k) * kChannels] == QVD_SKIPPED_SCAN_PLACEHOLDER) ++s.skipped;
        s.scans += kScansPerRead;
      }
      // Runs after a failed read as well, so a started stream is stopped either way; the read's
      // error is kept over the one from stopping.
      const int stop = QVD_eStreamStop(s.handle);
      if (!s.rc) s.rc = stop;
    });
  for (std::thread& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu1 = ProcessCpu(), dev1 = OtherCpu(device_pid);
  long long scans = 0, skipped = 0;
  // The code reported is the first nonzero one in device order, not the earliest in time.
  for (const Stream& s : streams) {
    scans += s.scans;
    skipped += s.skipped;
    if (!rc) rc = s.rc;
  }
  QVD_CloseAll();
  // CPU is a percentage of one core, so several threads can pass 100: 15 CPU seconds in 10 s of
  // wall time print as 150. device_cpu is -1 when either sample failed or no --device-pid was
  // given.
  std::printf(
      "{\"kind\": \"%s\", \"count\": %d, \"seconds\": %.1f, \"scans\": %lld, \"skipped\": %lld, "
      "\"client_cpu\": %.3f, \"device_cpu\": %.3f, \"rc\": %d}\n",
      kind.c_str(), count, wall, scans, skipped, 100 * (cpu1 - cpu0) / wall,
      dev0 >= 0 && dev1 >= 0 ? 100 * (dev1 - dev0) / wall : -1.0, rc);
  return rc == 0 ? 0 : 1;
}
