// Faults switched on by hand (qvd-device control, or its options from the
// start), so that a program's error handling can be tried for real, and the
// register-access trace that shows what a program did.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "unique_fd.h"

namespace qvd::device {

// One trace file, appended to; devices traced to the same file share it.
// Each line goes out in one write of its own, so that a reader sees it at
// once and the server waits for the disk no longer than one line's write.
class TraceSink {
 public:
  // Null with the reason when the file cannot be opened.
  static std::shared_ptr<TraceSink> Open(const std::string& path, std::string* error);
  const std::string& path() const { return path_; }
  // Since the trace began.
  double Seconds() const;
  // line and its line end; a failing disk loses the line, not the device.
  void Write(const std::string& line);

 private:
  TraceSink(UniqueFd fd, std::string path);
  UniqueFd fd_;
  std::string path_;
  std::chrono::steady_clock::time_point start_;
};

// What is switched on for one device, as `status` shows it.
struct FaultStatus {
  bool unplugged = false;
  bool rebooting = false;  // gone for its reboot time
  std::chrono::milliseconds latency{0};
  uint64_t drops = 0;                  // replies still to drop
  std::chrono::milliseconds stall{0};  // left of a stream stall
  std::string trace;                   // its file; empty: off
};

}  // namespace qvd::device
