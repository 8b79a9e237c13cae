// qvd stream: scans on stdout as CSV or binary, what happened on stderr.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "commands.h"

namespace qvd_tool {

namespace {

// How long a read may wait before it hands control back, so that Ctrl+C is
// seen at once whatever the rate; the scans that came stay for the next.
constexpr int kReadWaitMs = 100;
// In microseconds, like the host tick: the status line is redrawn at most ten times a second,
// however fast the reads come.
constexpr long long kProgressEveryUs = 100000;

// Totals of one run. scans_read counts whole reads, while written stops at the target, so
// scans_read can be the larger. The two backlogs hold what the last good read reported, the two
// max fields the highest seen.
struct Tally {
  long long written = 0, placeholders = 0;
  int device_backlog = 0, library_backlog = 0, device_max = 0, library_max = 0;
  long long scans_read = 0;
};

// Summary uses these as indexes into kEnded, so the order here and there must stay the same.
enum class Ended { kDone, kInterrupted, kDeviceError, kOutputError };

// True only if all n values are the placeholder; a scan with a real value in one channel is kept
// as data, whatever the others hold.
bool IsPlaceholderScan(const double* scan, int n) {
  for (int i = 0; i < n; i++)
    if (scan[i] != QVD_SKIPPED_SCAN_PLACEHOLDER) return false;
  return true;
}

// Appends scans as CSV or as little-endian float64s; a skipped scan's
// values become nan (NaN).
void Encode(const std::string& format, const double* data, long long scans, int n,
            std::string* out) {
  for (long long s = 0; s < scans; s++) {
    // Scans lie one after another, n values each: with 3 registers, scan 2 starts at value 6.
    const double* scan = data + s * n;
    const bool skipped = IsPlaceholderScan(scan, n);
    for (int i = 0; i < n; i++) {
      const double v = skipped ? std::numeric_limits<double>::quiet_NaN() : scan[i];
      if (format == "csv") {
        if (i > 0) *out += ',';
        *out += FormatDouble(v);
      } else {
        unsigned char bytes[8];
        std::memcpy(bytes, &v, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        std::reverse(bytes, bytes + 8);
#endif
        out->append(reinterpret_cast<const char*>(bytes), 8);
      }
    }
    if (format == "csv") *out += '\n';
  }
}

// Flushes after each batch, so that a reader down a pipe gets scans as they come and a failed
// write shows at once instead of in a later batch.
bool WriteAll(const std::string& bytes, std::string* error) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
      std::fflush(stdout) != 0) {
    *error = errno == EPIPE ? "the output was closed" : std::strerror(errno);
    return false;
  }
  return true;
}

// Draws the status line over the previous one. A target of 0 means no end is known, so there is no
// bar. With 50 of 200 scans written, 24 * 50 / 200 gives 6 marks and 25%. written must not pass
// target, or the count of dots would go negative.
void Progress(const Tally& t, long long target, double seconds, double rate) {
  std::string bar;
  if (target > 0) {
    const int width = 24;
    const int done = static_cast<int>(width * t.written / target);
    bar = "[" + std::string(done, '#') + std::string(width - done, '.') + "] " +
          std::to_string(100 * t.written / target) + "% ";
  }
  std::fprintf(stderr,
               "\r%s%lld%s scans, %.1f s, %g Hz, skipped %lld, backlog device %d library %d\033[K",
               bar.c_str(), t.written, target > 0 ? ("/" + std::to_string(target)).c_str() : "",
               seconds, rate, t.placeholders, t.device_backlog, t.library_backlog);
}

// Goes to stderr in both forms, since stdout carries the scans. seconds runs to the last good read
// and is 0 if there was none; the received rate is then given as 0 instead of dividing by it.
void Summary(const StreamOptions& o, Ended ended, const std::string& error, const Tally& t,
             double rate, int scans_per_read, double seconds) {
  static const char* const kEnded[] = {"done", "interrupted", "device error", "output error"};
  const char* how = kEnded[static_cast<int>(ended)];
  const double received = seconds > 0 ? static_cast<double>(t.scans_read) / seconds : 0;
  if (o.json) {
    nlohmann::ordered_json j = {
        {"ended", how},
        {"scans_written", t.written},
        {"placeholder_scans", t.placeholders},
        {"scan_rate_hz", rate},
        {"asked_rate_hz", o.rate},
        {"scans_per_read", scans_per_read},
        {"seconds", std::round(seconds * 1000) / 1000},
        {"received_scans_per_second", std::round(received * 10) / 10},
        {"device_backlog", {{"end", t.device_backlog}, {"max", t.device_max}}},
        {"library_backlog", {{"end", t.library_backlog}, {"max", t.library_max}}}};
    if (!error.empty()) j["error"] = error;
    // The replace handler swaps bytes that are not valid UTF-8 in the error text; the default one
    // would throw, and the summary would be lost.
    std::fprintf(stderr, "%s\n",
                 j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    return;
  }
  std::fprintf(stderr, "qvd: ended: %s%s%s\n", how, error.empty() ? "" : ": ", error.c_str());
  std::fprintf(stderr, "qvd: scans written: %lld\n", t.written);
  std::fprintf(stderr, "qvd: placeholder scans: %lld\n", t.placeholders);
  std::fprintf(stderr, "qvd: scan rate: %g Hz (asked %g Hz)\n", rate, o.rate);
  std::fprintf(stderr, "qvd: received: %.1f scans/s over %.3f s\n", received, seconds);
  std::fprintf(stderr, "qvd: device backlog: %d at the end, %d at most\n", t.device_backlog,
               t.device_max);
  std::fprintf(stderr, "qvd: library backlog: %d at the end, %d at most\n", t.library_backlog,
               t.library_max);
}

}  // namespace

int RunStream(const StreamOptions& o) {
  // Written as a negation so that NaN, which fails every comparison, is turned down too.
  if (!(o.rate > 0) || !std::isfinite(o.rate))
    Usage("--rate takes a number of scans per second above 0");
  if (o.seconds < 0 || !std::isfinite(o.seconds)) Usage("--seconds takes a number above 0");
  if (o.format == "binary" && isatty(STDOUT_FILENO))
    Usage("binary scans do not go to a terminal: redirect standard output");
  if (o.names.size() > QVD_STREAM_MAX_NUM_ADDRESSES)
    Usage("a stream takes at most " + std::to_string(QVD_STREAM_MAX_NUM_ADDRESSES) + " registers");
  // The order of the names is the order of the channels in a scan, and so of the CSV columns.
  std::vector<int> addresses;
  for (const std::string& name : o.names) addresses.push_back(Resolve(name).address);
  const int n = static_cast<int>(addresses.size());
  int scans_per_read = o.scans_per_read;
  // About 20 reads a second, and never more scans in one than asked for.
  if (scans_per_read == 0) {
    // At 1000 Hz a read takes 50 scans, or 20 if only 20 are asked for; at 5 Hz the division
    // rounds to 0 and the clamp makes it 1. most stays at 1 or above, as clamp needs a low bound
    // no higher than the high one.
    long long most = 100000;
    if (o.scans > 0) most = std::min(most, o.scans);
    if (o.seconds > 0) most = std::min(most, std::max(1LL, std::llround(o.seconds * o.rate)));
    scans_per_read = static_cast<int>(std::clamp(std::llround(o.rate / 20), 1LL, most));
  }

  Device device(o.selection);
  const int h = device.handle();
  Check(QVD_WriteLibraryConfigS("QVD_STREAM_SCANS_RETURN", 2), "cannot set the library");
  Check(QVD_WriteLibraryConfigS("QVD_STREAM_RECEIVE_TIMEOUT_MS", kReadWaitMs),
        "cannot set the library");
  // Goes in as the rate asked for; after the start it is the rate used for the target, the stall
  // limit and the reports.
  double rate = o.rate;
  Check(QVD_eStreamStart(h, scans_per_read, n, addresses.data(), &rate), "cannot start the stream");

  long long target = o.scans;
  // A time limit takes the place of a scan count: 2.5 s at 400 Hz is 1000 scans. At least 1,
  // because a target of 0 means to stream until stopped.
  if (o.seconds > 0) target = std::max(1LL, std::llround(o.seconds * rate));
  const bool progress = isatty(STDERR_FILENO);
  if (!o.json) {
    std::string list;
    for (const std::string& name : o.names) list += (list.empty() ? "" : ", ") + name;
    std::fprintf(stderr, "qvd: streaming %s at %g Hz (asked %g Hz), %d scans per read\n",
                 list.c_str(), rate, o.rate, scans_per_read);
  }

  Ended ended = Ended::kDone;
  std::string error;
  Tally t;
  // Room for one full read; the cast comes before the product so that it is not worked out in int.
  std::vector<double> data(static_cast<size_t>(scans_per_read) * n);
  std::string out;
  // Only placed in the buffer here: the header goes out with the first batch, or after the loop if
  // no batch came.
  if (o.format == "csv" && o.header) {
    for (int i = 0; i < n; i++) out += (i ? "," : "") + o.names[i];
    out += '\n';
  }
  // A stream that brings nothing for this long has failed.
  const long long stall_limit_us = std::max(10000000LL, std::llround(4e6 * scans_per_read / rate));
  const long long start = QVD_GetHostTick();
  long long last_data = start, last_progress = 0, last_read = start;
  while (target == 0 || t.written < target) {
    if (StopRequested()) {
      ended = Ended::kInterrupted;
      break;
    }
    int device_backlog = 0, library_backlog = 0;
    const int err = QVD_eStreamRead(h, data.data(), &device_backlog, &library_backlog);
    const long long now = QVD_GetHostTick();
    // Tested ahead of IsError, so that a wait without scans leads back to the stop check instead
    // of ending the stream.
    if (err == QVDE_NO_SCANS_RETURNED) {
      // The limit is the time of four reads, but at least 10 s: reads of 100 scans at 5 Hz take 20
      // s each, so it is 80 s.
      if (now - last_data > stall_limit_us) {
        ended = Ended::kDeviceError;
        error =
            "no scans came for " + FormatDouble(std::round((now - last_data) / 1e5) / 10) + " s";
        break;
      }
      continue;
    }
    if (IsError(err)) {
      ended = Ended::kDeviceError;
      error = Describe(err);
      break;
    }
    last_data = last_read = now;
    t.scans_read += scans_per_read;
    t.device_backlog = device_backlog;
    t.library_backlog = library_backlog;
    t.device_max = std::max(t.device_max, device_backlog);
    t.library_max = std::max(t.library_max, library_backlog);
    long long take = scans_per_read;
    // The last read may bring more than is wanted. With a target of 250 and 100 scans per read,
    // 100, 100 and 50 are written while scans_read reaches 300.
    if (target > 0) take = std::min(take, target - t.written);
    for (long long s = 0; s < take; s++)
      if (IsPlaceholderScan(&data[s * n], n)) t.placeholders++;
    Encode(o.format, data.data(), take, n, &out);
    t.written += take;
    const bool ok = WriteAll(out, &error);
    // Emptied even after a failed write, so that the write after the loop does not send the same
    // scans again.
    out.clear();
    if (!ok) {
      ended = Ended::kOutputError;
      break;
    }
    if (progress && now - last_progress >= kProgressEveryUs) {
      Progress(t, target, (now - start) / 1e6, rate);
      last_progress = now;
    }
  }
  // What the header holds when nothing came.
  if (!out.empty() && !WriteAll(out, &error) && ended != Ended::kDeviceError)
    ended = Ended::kOutputError;
  // Runs however the loop ended. A failure here replaces any other ending, but after a device
  // error the first cause is the one kept.
  const int stop = QVD_eStreamStop(h);
  if (IsError(stop) && ended != Ended::kDeviceError) {
    ended = Ended::kDeviceError;
    error = "cannot stop the stream: " + Describe(stop);
  }
  // Wipes the status line, which has no newline of its own, so that the summary starts on a clean
  // line.
  if (progress) std::fprintf(stderr, "\r\033[K");
  Summary(o, ended, error, t, rate, scans_per_read, (last_read - start) / 1e6);

  // Skipped scans change the exit status only when the stream ran to its end; an interruption or a
  // failure takes precedence.
  switch (ended) {
    case Ended::kInterrupted: return StopStatus();
    case Ended::kDeviceError:
    case Ended::kOutputError: return kFailed;
    default: return t.placeholders > 0 ? kScansSkipped : kOk;
  }
}

}  // namespace qvd_tool
