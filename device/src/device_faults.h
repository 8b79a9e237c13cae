// One served device's faults, switched on by hand: replies held for a
// latency, replies dropped, the stream stalled, and the register-access
// trace. The server's loop thread owns them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "faults.h"

namespace qvd::device {

class Device;

class DeviceFaults {
 public:
  using Clock = std::chrono::steady_clock;

  // Each reply on the command channels is sent this long after its
  // request was answered.
  void SetLatency(std::chrono::milliseconds latency) { latency_ = latency; }
  // The next n replies are never sent.
  void SetDrops(uint64_t n) { drops_ = n; }
  // Nothing is taken from the stream for this long from now.
  void StallStream(std::chrono::milliseconds stall) { stall_until_ = Clock::now() + stall; }
  void SetTrace(std::shared_ptr<TraceSink> sink) { trace_ = std::move(sink); }

  // Whether the next reply is dropped (one fewer to drop then).
  bool DropNext();
  bool tracing() const { return trace_ != nullptr; }
  // The trace line of a request and its reply (reply_size 0: none went).
  void Trace(const Device& device, const char* transport, const uint8_t* req, size_t req_size,
             const uint8_t* reply, size_t reply_size);
  bool delays() const { return latency_.count() > 0; }
  // When a reply answered at now is due.
  Clock::time_point HeldUntil(Clock::time_point now) const { return now + latency_; }
  Clock::time_point stalled_until() const { return stall_until_; }
  bool Stalled(Clock::time_point now) const { return stall_until_ > now; }
  // What is switched on, into the status.
  void Report(FaultStatus* f) const;

 private:
  std::chrono::milliseconds latency_{0};
  uint64_t drops_ = 0;
  Clock::time_point stall_until_ = Clock::time_point::min();
  std::shared_ptr<TraceSink> trace_;
};

// A connection's replies held for its device's latency, in order, each
// with its time.
class HeldReplies {
 public:
  using Clock = std::chrono::steady_clock;
  bool empty() const { return held_.empty(); }
  Clock::time_point next() const { return held_.front().first; }
  // Never before the reply ahead of it, so that replies keep their order
  // when the latency is lowered.
  void Hold(Clock::time_point due, const uint8_t* reply, size_t size);
  // Moves the replies due at now, as many as fit, to out; their size.
  size_t TakeDue(Clock::time_point now, uint8_t* out, size_t cap);
  // Every held reply, due or not, behind out.
  void AppendAll(std::vector<uint8_t>* out) const;

 private:
  std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> held_;
};

}  // namespace qvd::device
