#include "server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvd/protocol/modbus.h"

namespace qvd::device {

namespace proto = ::qvd::proto;

Server::Server() = default;

Server::~Server() { Stop(); }

void Server::AddListener(Listener l) { listeners_.push_back(std::move(l)); }

bool Server::Start(std::string* error) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) {
    const char c = 0;
    (void)!write(wake_[1], &c, 1);
    acceptor_.join();
  }
  for (Listener& l : listeners_) {
    close(l.fd);
    if (!l.path.empty()) unlink(l.path.c_str());
  }
  listeners_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  for (Connection& c : connections_) shutdown(c.fd, SHUT_RDWR);
  for (Connection& c : connections_) {
    if (c.thread.joinable()) c.thread.join();
    close(c.fd);
  }
  connections_.clear();
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void Server::AcceptLoop() {
  std::vector<pollfd> fds(listeners_.size() + 1);
  for (size_t i = 0; i < listeners_.size(); ++i) fds[i] = {listeners_[i].fd, POLLIN, 0};
  fds.back() = {wake_[0], POLLIN, 0};
  while (!stopping_) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds.back().revents) return;
    for (size_t i = 0; i < listeners_.size(); ++i)
      if (fds[i].revents & POLLIN) Accept(listeners_[i]);
    ReapFinished();
  }
}

void Server::Accept(const Listener& l) {
  const int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;  // the peer gave up already, or out of descriptors: try again later
  if (l.tcp) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = connections_.emplace_back();
  c.fd = fd;
  Device* device = l.device;
  const size_t packet = l.packet_size;
  c.thread = std::thread([&c, device, packet] {
    Serve(c.fd, device, packet);
    // The peer sees the end now; the descriptor is closed when reaped, so
    // that Stop never shuts down a number reused by another connection.
    shutdown(c.fd, SHUT_RDWR);
    c.done = true;
  });
}

void Server::ReapFinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    close(it->fd);
    it = connections_.erase(it);
  }
}

namespace {

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

// Reads one ADU at a time by its MBAP length and answers it with one write.
// A head that cannot be framed (length below 2 or above the largest ADU)
// ends the connection; everything else gets an answer from the device.
void Server::Serve(int fd, Device* device, size_t packet_size) {
  uint8_t in[2 * proto::kMaxAdu];
  uint8_t out[proto::kMaxAdu];
  size_t have = 0;
  for (;;) {
    size_t need = proto::kMbapSize;
    proto::Mbap h;
    for (;;) {
      if (have >= proto::kMbapSize) {
        proto::ParseMbap(in, have, &h);
        if (h.length < 2 || proto::AduSize(h) > proto::kMaxAdu) return;
        need = proto::AduSize(h);
      }
      if (have >= need) break;
      const ssize_t n = recv(fd, in + have, sizeof in - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      have += static_cast<size_t>(n);
    }
    const size_t reply = need > packet_size ? proto::BuildException(out, sizeof out, h, in[7],
                                                                    proto::kExIllegalValue)
                                            : device->Process(in, need, out, packet_size);
    if (reply == 0 || !SendAll(fd, out, reply)) return;
    have -= need;
    std::memmove(in, in + need, have);
  }
}

}  // namespace qvd::device
