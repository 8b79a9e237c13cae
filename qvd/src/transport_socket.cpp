// Socket transports. A request is one send() and, normally, its reply one
// recv(): timeouts are socket options set only when they change, so the
// exchange costs no poll() calls (unless its timeout is short).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "QuvaneM.h"
#include "transport.h"

namespace qvd {

namespace {

// The kernel files a socket timeout in its timer wheel, whose buckets grow
// coarser with the delay: a 2.6 s timeout fired up to a quarter second
// late. A wait of at most this long stays in the wheel's finest level
// (one tick) at any tick rate, so a deadline is met within a tick.
constexpr long kSliceUs = 50'000;

// The next wait, in slices of at most kSliceUs; 0: no limit, -1: passed.
// A short one is measured on the clock afresh, so that time gone since the
// deadline was last read (the send, a busy machine) counts against it: a
// reply that comes after its timeout must not be taken.
long NextSliceUs(Deadline& deadline) {
  long left = deadline.LeftUs();
  if (left > 0 && left < kSliceUs) {
    deadline.Waited();
    left = deadline.LeftUs();
  }
  return left > kSliceUs ? kSliceUs : left;
}

class SocketTransport : public Transport {
 public:
  SocketTransport(int fd, size_t max_packet) : fd_(fd), max_packet_(max_packet) {}
  ~SocketTransport() override { close(fd_); }

  int Send(const uint8_t* data, size_t size, Deadline& deadline) override {
    // A request fits the socket's buffer: the first try never waits, so it
    // leaves the deadline's reading of the clock good for the reply.
    ssize_t n = send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return -QVDE_CONNECTION_CLOSED;
    while (sent < size) {
      const long slice = NextSliceUs(deadline);
      if (slice < 0)
        return sent == 0 ? -QVDE_NO_COMMAND_BYTES_SENT : -QVDE_INCORRECT_NUM_COMMAND_BYTES_SENT;
      if (Short(slice)) {
        const bool ready = WaitReady(POLLOUT, slice);
        deadline.Waited();
        if (!ready) continue;
        n = send(fd_, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      } else {
        SetTimeout(SO_SNDTIMEO, slice, &send_timeout_us_);
        n = send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
        deadline.Waited();
      }
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return -QVDE_CONNECTION_CLOSED;
    }
    return 0;
  }

  long Receive(uint8_t* buffer, size_t cap, Deadline& deadline) override {
    for (;;) {
      const long slice = NextSliceUs(deadline);
      if (slice < 0) return -QVDE_NO_RESPONSE_BYTES_RECEIVED;
      ssize_t n;
      if (Short(slice)) {
        const bool ready = WaitReady(POLLIN, slice);
        deadline.Waited();
        if (!ready) continue;
        n = recv(fd_, buffer, cap, MSG_DONTWAIT);
      } else {
        SetTimeout(SO_RCVTIMEO, slice, &recv_timeout_us_);
        n = recv(fd_, buffer, cap, 0);
        deadline.Waited();
      }
      if (n > 0) return n;
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return -QVDE_CONNECTION_CLOSED;
    }
  }

  size_t max_packet() const override { return max_packet_; }

 private:
  // The kernel rounds a socket timeout up to its tick (4 ms at 250 Hz), so
  // a wait shorter than a slice (the end of a deadline, or a short timeout)
  // is timed by ppoll instead: a 1 ms timeout must not wait 5 ms.
  static bool Short(long slice_us) { return slice_us > 0 && slice_us < kSliceUs; }
  // Whether the socket is ready (or failed, which the next call tells)
  // within us microseconds.
  bool WaitReady(short events, long us) {
    pollfd p{fd_, events, 0};
    const timespec ts{us / 1'000'000, (us % 1'000'000) * 1000};
    return ppoll(&p, 1, &ts, nullptr) != 0;
  }
  void SetTimeout(int option, long us, long* cached) {
    if (*cached == us) return;
    timeval tv{us / 1'000'000, us % 1'000'000};
    setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof tv);
    *cached = us;
  }

  int fd_;
  size_t max_packet_;
  long send_timeout_us_ = 0;  // what the kernel has: none
  long recv_timeout_us_ = 0;
};

// Back to blocking once connected: the transports time their waits with
// socket options.
bool Blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Waits for a connect in progress to end, at most timeout_ms (0: no limit);
// whether it succeeded.
bool Connected(int fd, int timeout_ms) {
  Deadline deadline(timeout_ms);
  for (;;) {
    const long left = deadline.LeftUs();
    if (left < 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int n = poll(&p, 1, left == 0 ? -1 : static_cast<int>((left + 999) / 1000));
    deadline.Waited();
    if (n < 0 && errno == EINTR) continue;
    int err = 0;
    socklen_t len = sizeof err;
    return n == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

}  // namespace

int ConnectUnixFd(const std::string& path, int* error) {
  *error = QVDE_CONNECTION_FAILED;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Never waits: a socket whose queue of connections is full (nobody
  // accepts on it) refuses at once, where a blocking connect would wait
  // for a place for ever. A USB device is there or it is not.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !Blocking(fd)) {
    close(fd);
    return -1;
  }
  *error = 0;
  return fd;
}

int ConnectLoopbackFd(const std::string& ip, int port, int open_timeout_ms, int* error,
                      int receive_buffer) {
  *error = QVDE_CONNECTION_FAILED;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return -1;
  // Emulated devices live on loopback; whatever a record says, nothing
  // leaves this machine.
  if (ntohl(addr.sin_addr.s_addr) >> 24 != 127) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Before connect, so that the window offered is never larger.
  if (receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINPROGRESS && Connected(fd, open_timeout_ms)) rc = 0;
  if (rc != 0 || !Blocking(fd)) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *error = 0;
  return fd;
}

std::unique_ptr<Transport> ConnectUsb(const std::string& path, size_t max_packet, int* error) {
  const int fd = ConnectUnixFd(path, error);
  if (fd < 0) return nullptr;
  return std::make_unique<SocketTransport>(fd, max_packet);
}

std::unique_ptr<Transport> ConnectTcp(const std::string& ip, int port, int open_timeout_ms,
                                      size_t max_packet, int* error) {
  const int fd = ConnectLoopbackFd(ip, port, open_timeout_ms, error);
  if (fd < 0) return nullptr;
  return std::make_unique<SocketTransport>(fd, max_packet);
}

}  // namespace qvd
