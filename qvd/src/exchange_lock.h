// The lock every exchange of a session holds: one atomic word and a futex.
// Taken and released by one thread almost always, where a pthread mutex
// spends a tenth of a read's instructions on its type checks. Sleeps in
// the kernel when contended, so a waiter costs no CPU.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace qvd {

class ExchangeLock {
 public:
  void lock() {
    int free = kFree;
    if (state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire)) return;
    // Marked contended before each sleep, so the unlock knows to wake.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) Wait();
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) Wake();
  }

 private:
  static constexpr int kFree = 0, kHeld = 1, kContended = 2;

  void Wait() {
    syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_PRIVATE, kContended, nullptr,
            nullptr, 0);
  }
  void Wake() {
    syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  std::atomic<int> state_{kFree};
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
};

}  // namespace qvd
