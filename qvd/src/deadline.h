// When a send or a receive must be over. The clock is read only when a
// wait is about to be timed, and again only after a wait that may have
// taken time: an exchange that never waits (in-process) never reads it, and
// one whose reply comes in one piece reads it once. The time before the
// first reading (a send that did not wait) is not counted against it.
#pragma once

#include <chrono>

namespace qvd {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // timeout_ms 0 (or less): no limit.
  explicit Deadline(int timeout_ms)
      : unlimited_(timeout_ms <= 0), left_us_(unlimited_ ? 0 : 1000L * timeout_ms) {}

  // Microseconds the next wait may take (0: no limit), or -1 once passed.
  long LeftUs() {
    if (unlimited_) return 0;
    if (!started_) {
      end_ = Clock::now() + std::chrono::microseconds(left_us_);
      started_ = true;
      waited_ = false;
    } else if (waited_) {
      left_us_ = std::chrono::duration_cast<std::chrono::microseconds>(end_ - Clock::now()).count();
      waited_ = false;
    }
    return left_us_ > 0 ? left_us_ : -1;
  }
  // A wait happened: what is left must be read off the clock again.
  void Waited() { waited_ = true; }

 private:
  bool unlimited_;
  bool started_ = false;
  bool waited_ = false;
  long left_us_;
  Clock::time_point end_{};
};

}  // namespace qvd
