// Faults switched on by hand (qvd-device control, or its options from the
// start), so that a program's error handling can be tried for real, and the
// register-access trace that shows what a program did.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qvd/protocol/unique_fd.h"

namespace qvd::device {

// One trace file, appended to; devices traced to the same file share it.
// Each line goes out in one write of its own, so that a reader sees it at
// once and the server waits for the disk no longer than one line's write.
// Each trace begins with a header line, "# qvd-device trace begun
// 2027-01-01T17:06:31.123456Z": the UTC time its TIMEs count from, and what
// separates the runs appended to one file.
class TraceSink {
 public:
  // What a trace may go to. The control endpoint takes only what never
  // blocks its caller: a regular file or a terminal. The command line also
  // takes a pipe or FIFO that a reader holds open (--trace /dev/stdout |
  // head), as a shell would.
  enum class Target { kFileOrTerminal, kAlsoPipe };
  // Null with the reason when the file cannot be opened or is refused; the
  // open itself never waits (a FIFO without a reader is refused). "-" is
  // standard output. label_devices: the process hosts several devices, so
  // each line names its device's serial number.
  static std::shared_ptr<TraceSink> Open(const std::string& path, Target target, std::string* error,
                                         bool label_devices = false);
  const std::string& path() const { return path_; }
  bool label_devices() const { return label_devices_; }
  // Since the trace began.
  double Seconds() const;
  // line and its line end. A write that fails (a full disk, a reader gone)
  // stops the trace, with one message on stderr; false from then on. The
  // device goes on without it.
  bool Write(const std::string& line);
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  TraceSink(UniqueFd fd, std::string path, bool label_devices);
  UniqueFd fd_;
  std::string path_;
  bool label_devices_;
  std::chrono::steady_clock::time_point start_;
  std::mutex write_mutex_;  // devices on several loop threads may share it: whole lines
  std::atomic<bool> failed_{false};
};

// What is switched on for one device, as `status` shows it.
struct FaultStatus {
  bool unplugged = false;
  bool rebooting = false;  // gone for its reboot time
  std::chrono::milliseconds latency{0};
  uint64_t drops = 0;                  // replies still to drop
  std::chrono::milliseconds stall{0};  // left of a stream stall
  std::string trace;                   // its file; empty: off
  // Open connections: command channels by transport ("usb", "ethernet",
  // "wifi"), and stream channels.
  int usb = 0, ethernet = 0, wifi = 0, stream = 0;
};

}  // namespace qvd::device
