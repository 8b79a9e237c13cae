#include "stream_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "QuvaneM.h"
#include "qvd/protocol/stream_frame.h"

namespace qvd {

namespace {

class SocketChannel : public StreamChannel {
 public:
  explicit SocketChannel(int fd) : fd_(fd) {}
  ~SocketChannel() override { close(fd_); }

  long Receive(uint8_t* buffer, size_t cap) override {
    for (;;) {
      if (interrupted_.load(std::memory_order_acquire)) return 0;
      const ssize_t n = recv(fd_, buffer, cap, 0);
      if (n > 0) return n;
      if (n < 0 && errno == EINTR) continue;
      // An interrupt shuts the socket down, which ends the wait like an EOF.
      return interrupted_.load(std::memory_order_acquire) ? 0 : -1;
    }
  }

  int Claim(const uint8_t* token, size_t size, int timeout_ms) override {
    for (size_t sent = 0; sent < size;) {
      const ssize_t k = send(fd_, token + sent, size - sent, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return QVDE_STREAM_CHANNEL_REFUSED;
      sent += static_cast<size_t>(k);
    }
    // A refused channel is closed: its end comes instead of the answer.
    constexpr size_t kAnswer = sizeof proto::kStreamChannelAccepted;
    uint8_t answer[kAnswer];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (size_t got = 0; got < kAnswer;) {
      pollfd p{fd_, POLLIN, 0};
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const int r = poll(&p, 1, timeout_ms <= 0 ? -1 : std::max<int>(0, int(left.count())));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return QVDE_STREAM_CHANNEL_REFUSED;
      const ssize_t n = recv(fd_, answer + got, kAnswer - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return QVDE_STREAM_CHANNEL_REFUSED;
      got += static_cast<size_t>(n);
    }
    return std::memcmp(answer, proto::kStreamChannelAccepted, kAnswer) == 0
               ? 0
               : QVDE_STREAM_CHANNEL_REFUSED;
  }

  // Shutting the socket down wakes a recv() that waits, without a second
  // descriptor to poll: each transfer stays one system call.
  void Interrupt() override {
    interrupted_.store(true, std::memory_order_release);
    shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  std::atomic<bool> interrupted_{false};
};

class InProcessChannel : public StreamChannel {
 public:
  explicit InProcessChannel(StreamTake take) : take_(std::move(take)) {}

  // One take per transfer, as a device's server sends: after a take the
  // channel waits for the time the device says the next one is due, so
  // that the cost grows with transfers, not with the scans made between.
  long Receive(uint8_t* buffer, size_t cap) override {
    // A device with nothing due and no stream says so with UINT64_MAX; a
    // triggered stream may start any time, so look again at this interval.
    constexpr uint64_t kIdleNs = 20'000'000;
    // The device said "due now" but had nothing: do not spin on it.
    constexpr uint64_t kMinWaitNs = 200'000;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (interrupted_) return 0;
      if (std::chrono::steady_clock::now() < due_) {
        cv_.wait_until(lock, due_, [this] { return interrupted_; });
        continue;
      }
      uint64_t next_ns = UINT64_MAX;
      lock.unlock();
      const size_t n = take_(buffer, cap, &next_ns);
      lock.lock();
      // A full take (0) may leave more waiting already.
      const uint64_t wait = n > 0 && next_ns == 0  ? 0
                            : next_ns < kMinWaitNs ? kMinWaitNs
                            : next_ns > kIdleNs    ? kIdleNs
                                                   : next_ns;
      due_ = std::chrono::steady_clock::now() + std::chrono::nanoseconds(wait);
      if (n > 0) return static_cast<long>(n);
    }
  }

  void Interrupt() override {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }

 private:
  StreamTake take_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool interrupted_ = false;
  std::chrono::steady_clock::time_point due_;  // the next take
};

}  // namespace

std::unique_ptr<StreamChannel> SocketStreamChannel(int fd) {
  return std::make_unique<SocketChannel>(fd);
}

std::unique_ptr<StreamChannel> InProcessStreamChannel(StreamTake take) {
  return std::make_unique<InProcessChannel>(std::move(take));
}

}  // namespace qvd
