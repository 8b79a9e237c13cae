#include "stream_pump.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "qvd/device/device.h"
#include "qvd/protocol/stream_frame.h"

namespace qvd::device {

namespace {

// A device that is due yet gives nothing is asked again this much later,
// not in a spin.
constexpr std::chrono::milliseconds kStreamRetry{1};

}  // namespace

StreamPump::Claim StreamPump::ReadToken(Connection& c) {
  ssize_t n;
  do {
    n = recv(c.fd.get(), c.token + c.token_size, sizeof c.token - c.token_size, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Claim::kWaiting : Claim::kRefused;
  if (n == 0) return Claim::kRefused;
  c.token_size += static_cast<size_t>(n);
  if (c.token_size < sizeof c.token) return Claim::kWaiting;
  return device_->ClaimStreamChannel(c.token, sizeof c.token) ? Claim::kClaimed : Claim::kRefused;
}

bool StreamPump::Attach(Connection& c, double stream_limit, bool tcp) {
  const int sndbuf = kSendBuffer;
  setsockopt(c.fd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (tcp) {
    const int one = 1, queued = kQueued;  // a transfer goes at once, whole
    setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &queued, sizeof queued);
  }
  channel_ = &c;
  // In force before the host hears that its channel is accepted.
  device_->SetStreamChannelLimit(stream_limit);
  Reschedule();
  size_t sent = 0;
  while (sent < sizeof proto::kStreamChannelAccepted) {
    const ssize_t k = send(c.fd.get(), proto::kStreamChannelAccepted + sent,
                           sizeof proto::kStreamChannelAccepted - sent, MSG_NOSIGNAL);
    if (k > 0)
      sent += static_cast<size_t>(k);
    else if (k < 0 && errno == EINTR)
      continue;
    else
      return false;  // failed, or not taken at once: a peer that does not read
  }
  loop_->Touch(c);
  return true;
}

void StreamPump::Detach() {
  channel_ = nullptr;
  due_ = Clock::time_point::max();
}

bool StreamPump::OnEvents(Connection& c, uint32_t events) {
  if (events & EPOLLIN) {
    uint8_t dropped[4096];
    ssize_t n;
    do {
      n = recv(c.fd.get(), dropped, sizeof dropped, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (n > 0) loop_->Touch(c);
  }
  if (events & EPOLLOUT) {
    ssize_t k = 0;
    while (!c.unsent.empty() &&
           (k = send(c.fd.get(), c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL)) < 0 &&
           errno == EINTR) {
    }
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (k > 0) {
      loop_->Touch(c);
      last_sent_ = loop_->now();
      c.unsent.erase(c.unsent.begin(), c.unsent.begin() + k);
    }
    if (c.unsent.empty()) {
      // Out at last, or the socket has room again: the device has kept what
      // came meanwhile. Taken at once, so that its buffer, not the kernel's,
      // holds what the peer has not taken.
      due_ = loop_->now();
      return loop_->Watch(c, EPOLLIN);
    }
    return true;
  }
  return (events & EPOLLIN) != 0;  // an error or a hang-up alone ends it
}

bool StreamPump::PumpIfDue(std::vector<uint8_t>& transfer) {
  return due_ > loop_->now() || Pump(transfer);
}

bool StreamPump::WaitWritable(Connection& c) {
  due_ = Clock::time_point::max();
  return loop_->Watch(c, EPOLLIN | EPOLLOUT);
}

// One transfer: one take, one send, and only while the socket is writable,
// so that little is ever queued in the kernel. What the peer does not take
// now waits for it, and the device is asked for nothing more until it is out.
bool StreamPump::Pump(std::vector<uint8_t>& transfer) {
  Connection& c = *channel_;
  pollfd writable{c.fd.get(), POLLOUT, 0};
  if (poll(&writable, 1, 0) == 0) return WaitWritable(c);
  const size_t n = device_->TakeStream(transfer.data(), transfer.size());
  size_t sent = 0;
  if (n > 0) {
    ssize_t k;
    do {
      k = send(c.fd.get(), transfer.data(), n, MSG_NOSIGNAL);
    } while (k < 0 && errno == EINTR);
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (k > 0) {
      sent = static_cast<size_t>(k);
      loop_->Touch(c);
      last_sent_ = loop_->now();
    }
  }
  if (sent < n) {
    c.unsent.assign(transfer.begin() + static_cast<long>(sent),
                    transfer.begin() + static_cast<long>(n));
    return WaitWritable(c);
  }
  if (n + proto::kMaxStreamFrame > transfer.size()) {
    due_ = loop_->now();  // the transfer was full: more may wait, after the other channels
    return true;
  }
  Reschedule();
  if (n == 0 && due_ != Clock::time_point::max())
    due_ = std::max(due_, Clock::now() + kStreamRetry);
  return true;
}

void StreamPump::AfterCommands() {
  if (!channel_) return;
  // Commands keep the stream channel from idling: a stream may be armed,
  // and silent, for a while.
  loop_->Touch(*channel_);
  if (channel_->events & EPOLLOUT) return;  // blocked: nothing is taken until then
  Reschedule();
}

// Only when the device says: between transfers the loop sleeps. Scans are
// made whenever anyone looks, so a command meanwhile makes at most one
// transfer's scans, and a due time that a command moves is asked again
// after it (AfterCommands).
void StreamPump::Reschedule() { due_ = StreamDue(); }

StreamPump::Clock::time_point StreamPump::StreamDue() const {
  const DeviceClock::time_point due = device_->NextStreamDue();
  if (due == DeviceClock::time_point::max()) return Clock::time_point::max();
  // The device may keep a clock of its own: only the wait carries over.
  const auto wait = due - device_->options().clock->Now();
  const Clock::time_point now = Clock::now();
  if (wait.count() <= 0) return now;
  return wait < Clock::time_point::max() - now ? now + wait : Clock::time_point::max();
}

}  // namespace qvd::device
