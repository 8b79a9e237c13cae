// When a send or a receive must be over. The clock is read when the
// deadline is set and again only after a wait that may have taken time, so
// an exchange whose reply comes in one piece reads it once.
#pragma once

#include <chrono>

namespace qvd {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // timeout_ms 0 (or less): no limit.
  explicit Deadline(int timeout_ms) : unlimited_(timeout_ms <= 0) {
    if (unlimited_) return;
    left_us_ = 1000L * timeout_ms;
    end_ = Clock::now() + std::chrono::microseconds(left_us_);
  }

  // Microseconds the next wait may take (0: no limit), or -1 once passed.
  long LeftUs() {
    if (unlimited_) return 0;
    if (waited_) {
      left_us_ = std::chrono::duration_cast<std::chrono::microseconds>(end_ - Clock::now()).count();
      waited_ = false;
    }
    return left_us_ > 0 ? left_us_ : -1;
  }
  // A wait happened: what is left must be read off the clock again.
  void Waited() { waited_ = true; }

 private:
  bool unlimited_;
  bool waited_ = false;
  long left_us_ = 0;
  Clock::time_point end_{};
};

}  // namespace qvd
