// One stream run against a device, measured: bench/run calls it for each
// transport and rate and prints the results side by side. Prints one JSON
// object per run on stdout.
//
//   stream_bench --kind usb|tcp|inproc --rate SCANS_PER_S [--channels N]
//                [--seconds S] [--scans-per-read N] [--device-pid PID]
//                [--device-buffer BYTES]
//   stream_bench --kind K --search [--channels N] [--seconds S] ...
//
// The device is found as qvd_bench finds it (QVD_DEVICE_DIR, QVD_BENCH_SERIAL).
// --search doubles the rate from --rate until a run skips a scan or the
// device refuses the rate, and reports the highest rate held with none lost.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QuvaneM.h"
#include "process_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string kind = "usb";
  double rate = 12500;
  int channels = 8;
  double seconds = 60;
  int scans_per_read = 1000;
  int device_pid = 0;
  bool search = false;
  int device_buffer = 0;  // STREAM_BUFFER_SIZE_BYTES; 0: the device's own
};

struct Result {
  int rc = 0;  // the first library failure, or 0
  std::string failed_call;
  double rate = 0;  // actual
  long long scans = 0, skipped = 0;
  double client_cpu = 0, device_cpu = -1;              // % of one core; -1: not measured
  double delay_p50 = 0, delay_p99 = 0, delay_max = 0;  // ms
  double batch_ms = 0;
  double rtt_idle = 0, rtt_stream = 0;  // us, medians
  double start_call_ms = 0;
  double switches_per_s = 0;  // context switches of this process's threads
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long long ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

using qvd::bench::OtherCpu;
using qvd::bench::ProcessCpu;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

int Open(const std::string& kind, int* h) {
  const char* serial = std::getenv("QVD_BENCH_SERIAL");
  if (kind == "inproc") return QVD_Open(QVD_dtDEMO, QVD_ctANY, "ANY", h);
  return QVD_Open(QVD_dtANY, kind == "usb" ? QVD_ctUSB : QVD_ctETHERNET, serial ? serial : "ANY",
                  h);
}

// Median round trip of a register read, in microseconds, over `count`
// reads spaced `gap` apart (so that probing costs the stream little).
double ProbeRoundTrips(int h, int count, std::chrono::milliseconds gap,
                       const std::atomic<bool>* stop, std::vector<double>* out) {
  for (int i = 0; i < count && !(stop && stop->load()); ++i) {
    double v = 0;
    const auto t = Clock::now();
    if (QVD_read_by_name(h, "SERIAL_NUMBER", &v) != 0) break;
    out->push_back(Seconds(Clock::now() - t) * 1e6);
    std::this_thread::sleep_for(gap);
  }
  return Percentile(*out, 0.5);
}

Result Run(const Options& o) {
  Result r;
  int h = 0;
  auto fail = [&r](int rc, const char* call) {
    if (rc != 0 && r.rc == 0) {
      r.rc = rc;
      r.failed_call = call;
    }
    return rc != 0;
  };
  if (fail(Open(o.kind, &h), "QVD_Open")) return r;
  std::vector<double> idle;
  // Spaced as the probes during the stream are, so that both wake the peer alike.
  r.rtt_idle = ProbeRoundTrips(h, 40, std::chrono::milliseconds(50), nullptr, &idle);

  std::vector<int> scan_list;
  for (int c = 0; c < o.channels; ++c) scan_list.push_back(2 * (c % 14));  // AIN0, AIN1, ...
  std::vector<double> data(static_cast<size_t>(o.scans_per_read) * o.channels);
  const long long reads = std::max<long long>(
      1, static_cast<long long>(std::llround(o.seconds * o.rate / o.scans_per_read)));
  std::vector<double> delays;
  delays.reserve(static_cast<size_t>(reads));

  QVD_eWriteName(h, "STREAM_SETTLING_US", 0);
  QVD_eWriteName(h, "STREAM_RESOLUTION_INDEX", 0);
  if (o.device_buffer > 0 &&
      fail(QVD_eWriteName(h, "STREAM_BUFFER_SIZE_BYTES", o.device_buffer), "QVD_eWriteName")) {
    QVD_Close(h);
    return r;
  }
  double rate = o.rate;
  const double cpu0 = ProcessCpu(), dev0 = OtherCpu(o.device_pid);
  const long long switches0 = ContextSwitches();
  const auto before = Clock::now();
  if (fail(QVD_eStreamStart(h, o.scans_per_read, o.channels, scan_list.data(), &rate),
           "QVD_eStreamStart")) {
    QVD_Close(h);
    return r;
  }
  const auto t0 = Clock::now();
  r.start_call_ms = Seconds(t0 - before) * 1e3;
  r.rate = rate;
  r.batch_ms = 1e3 * o.scans_per_read / rate;

  std::atomic<bool> stop{false};
  std::vector<double> during;
  std::thread prober(
      [&] { ProbeRoundTrips(h, 1 << 30, std::chrono::milliseconds(50), &stop, &during); });
  for (long long i = 0; i < reads; ++i) {
    int device_backlog = 0, library_backlog = 0;
    const int rc = QVD_eStreamRead(h, data.data(), &device_backlog, &library_backlog);
    const auto now = Clock::now();
    if (fail(rc, "QVD_eStreamRead")) break;
    for (int s = 0; s < o.scans_per_read; ++s)
      if (data[static_cast<size_t>(s) * o.channels] == QVD_SKIPPED_SCAN_PLACEHOLDER) ++r.skipped;
    r.scans += o.scans_per_read;
    // The read's first scan was taken at t0 + index / rate, give or take
    // the start call's last round trip.
    const double first = static_cast<double>(i) * o.scans_per_read / rate;
    delays.push_back((Seconds(now - t0) - first) * 1e3);
  }
  const auto t1 = Clock::now();
  const double cpu1 = ProcessCpu(), dev1 = OtherCpu(o.device_pid);
  const long long switches1 = ContextSwitches();
  stop = true;
  prober.join();
  fail(QVD_eStreamStop(h), "QVD_eStreamStop");
  QVD_Close(h);

  const double wall = Seconds(t1 - before);
  r.client_cpu = 100 * (cpu1 - cpu0) / wall;
  r.switches_per_s = static_cast<double>(switches1 - switches0) / wall;
  if (dev0 >= 0 && dev1 >= 0) r.device_cpu = 100 * (dev1 - dev0) / wall;
  r.delay_p50 = Percentile(delays, 0.5);
  r.delay_p99 = Percentile(delays, 0.99);
  r.delay_max = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
  r.rtt_stream = Percentile(during, 0.5);
  return r;
}

void Print(const Options& o, const Result& r, const char* extra) {
  char error[QVD_MAX_NAME_SIZE] = "";
  if (r.rc) QVD_ErrorToString(r.rc, error);
  std::printf(
      "{\"kind\": \"%s\", \"channels\": %d, \"requested_rate\": %.1f, \"rate\": %.3f, "
      "\"samples_per_s\": %.0f, \"seconds\": %.1f, \"scans_per_read\": %d, \"scans\": %lld, "
      "\"skipped\": %lld, \"client_cpu\": %.3f, \"device_cpu\": %.3f, \"delay_p50_ms\": %.3f, "
      "\"delay_p99_ms\": %.3f, \"delay_max_ms\": %.3f, \"batch_ms\": %.3f, "
      "\"start_call_ms\": %.3f, \"rtt_idle_us\": %.1f, \"rtt_stream_us\": %.1f, \"rc\": %d, "
      "\"switches_per_s\": %.1f, \"failed_call\": \"%s\", \"error\": \"%s\"%s}\n",
      o.kind.c_str(), o.channels, o.rate, r.rate, r.rate * o.channels, o.seconds, o.scans_per_read,
      r.scans, r.skipped, r.client_cpu, r.device_cpu, r.delay_p50, r.delay_p99, r.delay_max,
      r.batch_ms, r.start_call_ms, r.rtt_idle, r.rtt_stream, r.rc, r.switches_per_s,
      r.failed_call.c_str(), error, extra);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "stream_bench: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--kind")
      o.kind = next();
    else if (a == "--rate")
      o.rate = std::atof(next());
    else if (a == "--channels")
      o.channels = std::atoi(next());
    else if (a == "--seconds")
      o.seconds = std::atof(next());
    else if (a == "--scans-per-read")
      o.scans_per_read = std::atoi(next());
    else if (a == "--device-pid")
      o.device_pid = std::atoi(next());
    else if (a == "--device-buffer")
      o.device_buffer = std::atoi(next());
    else if (a == "--search")
      o.search = true;
    else {
      std::fprintf(stderr, "stream_bench: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (o.channels < 1 || o.channels > 128 || !(o.rate > 0) || o.scans_per_read < 1) {
    std::fprintf(stderr, "stream_bench: bad --channels, --rate or --scans-per-read\n");
    return 2;
  }
  if (!o.search) {
    const Result r = Run(o);
    Print(o, r, "");
    return r.rc == 0 ? 0 : 1;
  }
  // Each step keeps batches of about 10 ms, so that the delay stays small
  // while the transfers per second stay near 100.
  double held = 0;
  for (Options step = o;; step.rate *= 2) {
    step.scans_per_read = std::max(1, static_cast<int>(step.rate / 100));
    const Result r = Run(step);
    Print(step, r, ", \"search\": true");
    if (r.rc != 0 || r.skipped != 0) break;
    held = r.rate * step.channels;
    if (held >= 64e6) break;
  }
  std::printf("{\"kind\": \"%s\", \"highest_samples_per_s_held\": %.0f}\n", o.kind.c_str(), held);
  return 0;
}
