#include "server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "qvd/protocol/modbus.h"

namespace qvd::device {

namespace proto = ::qvd::proto;

namespace {

// One read takes at most this much; a write gathers replies up to as much.
constexpr size_t kIoSize = 16384;
constexpr int kMaxEvents = 64;
// Connections taken from one listener per wake-up, so that a flood on one
// interface does not starve the others.
constexpr int kAcceptBatch = 32;

// Size of the whole ADU at the front of p[0..n): 0 while it is incomplete,
// -1 when its head cannot be framed (length below 2, or beyond the largest ADU).
long FrameSize(const uint8_t* p, size_t n) {
  proto::Mbap h;
  if (!proto::ParseMbap(p, n, &h)) return 0;
  const size_t size = proto::AduSize(h);
  if (h.length < 2 || size > proto::kMaxAdu) return -1;
  return size <= n ? static_cast<long>(size) : 0;
}

bool OutOfDescriptors(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

}  // namespace

Server::Server(ServerLimits limits) : limits_(limits) {}

Server::~Server() { Stop(); }

void Server::AddListener(UniqueFd fd, Device* device, size_t packet_size, bool tcp,
                         std::string path) {
  Listener& l = listeners_.emplace_back();
  l.fd = std::move(fd);
  l.device = device;
  l.packet_size = packet_size;
  l.tcp = tcp;
  l.path = std::move(path);
}

bool Server::Watch(int fd, Watched* w, uint32_t events, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  return epoll_ctl(epoll_.get(), op, fd, &ev) == 0;
}

bool Server::Start(std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    epoll_.Reset();
    wake_.Reset();
    return false;
  };
  epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return fail("cannot create an epoll instance");
  wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return fail("cannot create an eventfd");
  if (!Watch(wake_.get(), &wake_watch_, EPOLLIN, EPOLL_CTL_ADD))
    return fail("cannot watch the eventfd");
  for (Listener& l : listeners_)
    if (!Watch(l.fd.get(), &l, EPOLLIN, EPOLL_CTL_ADD)) return fail("cannot watch a listener");
  in_.resize(kIoSize + proto::kMaxAdu);
  out_.resize(kIoSize + proto::kMaxAdu);
  now_ = Clock::now();
  try {
    loop_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    if (error) *error = std::string("cannot start the server thread: ") + e.what();
    epoll_.Reset();
    wake_.Reset();
    return false;
  }
  return true;
}

void Server::Stop() {
  if (loop_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    loop_.join();
  }
  idle_.clear();
  frames_.clear();
  connections_.clear();
  for (const Listener& l : listeners_)
    if (!l.path.empty()) unlink(l.path.c_str());
  listeners_.clear();
  epoll_.Reset();
  wake_.Reset();
}

void Server::Loop() {
  epoll_event events[kMaxEvents];
  for (;;) {
    const int n = epoll_wait(epoll_.get(), events, kMaxEvents, NextTimeoutMs());
    if (n < 0 && errno != EINTR) return;  // only with a broken epoll descriptor
    now_ = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<Watched*>(events[i].data.ptr);
      if (w->kind == Watched::kWake) return;
      if (w->kind == Watched::kListener) {
        if (accepting_) Accept(*static_cast<Listener*>(w));
        continue;
      }
      Connection& c = *static_cast<Connection*>(w);
      const uint32_t ev = events[i].events;
      bool keep = false;
      try {
        if (ev & EPOLLOUT)
          keep = OnWritable(c);
        else if (ev & EPOLLIN)
          keep = OnReadable(c);
      } catch (const std::exception&) {
        keep = false;  // out of memory for its buffers: this connection only
      }
      if (!keep) Close(c);
    }
    ExpireTimeouts();
    if (!accepting_ && now_ >= resume_accepting_) ResumeAccepting();
  }
}

void Server::Accept(Listener& l) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    UniqueFd fd(accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors the listener stays readable: rest instead of
      // spinning, while closing connections give descriptors back.
      if (OutOfDescriptors(errno)) PauseAccepting();
      return;
    }
    if (l.open >= limits_.max_connections) continue;  // refused: closed at once
    if (l.tcp) {
      const int one = 1;
      setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Connection& c = connections_.emplace_back();
    c.self = std::prev(connections_.end());
    c.fd = std::move(fd);
    c.listener = &l;
    c.last_traffic = now_;
    c.idle_pos = idle_.insert(idle_.end(), &c);
    c.events = EPOLLIN;
    ++l.open;
    // A client sends its first request right after connecting: it is
    // often here already, and reading it now saves a trip through epoll.
    bool keep = Watch(c.fd.get(), &c, c.events, EPOLL_CTL_ADD);
    try {
      keep = keep && OnReadable(c);
    } catch (const std::exception&) {
      keep = false;
    }
    if (!keep) Close(c);
  }
}

void Server::PauseAccepting() {
  for (Listener& l : listeners_) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, l.fd.get(), nullptr);
  accepting_ = false;
  resume_accepting_ = now_ + kAcceptBackoff;
}

void Server::ResumeAccepting() {
  for (Listener& l : listeners_) Watch(l.fd.get(), &l, EPOLLIN, EPOLL_CTL_ADD);
  accepting_ = true;
}

bool Server::OnReadable(Connection& c) {
  const size_t kept = c.pending.size();  // a partial ADU: less than kMaxAdu
  std::copy(c.pending.begin(), c.pending.end(), in_.begin());
  ssize_t n;
  do {
    n = recv(c.fd.get(), in_.data() + kept, in_.size() - kept, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0) return false;  // the peer is gone
  Touch(c);
  return Answer(c, in_.data(), kept + static_cast<size_t>(n));
}

bool Server::OnWritable(Connection& c) {
  size_t sent = 0;
  while (sent < c.unsent.size()) {
    const ssize_t k =
        send(c.fd.get(), c.unsent.data() + sent, c.unsent.size() - sent, MSG_NOSIGNAL);
    if (k > 0) {
      sent += static_cast<size_t>(k);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return false;
    }
  }
  if (sent > 0) Touch(c);
  c.unsent.erase(c.unsent.begin(), c.unsent.begin() + static_cast<long>(sent));
  if (!c.unsent.empty()) return true;
  // Taken at last: answer what waited meanwhile, and read again.
  const size_t size = c.pending.size();
  std::copy(c.pending.begin(), c.pending.end(), in_.begin());
  c.pending.clear();
  return Answer(c, in_.data(), size);
}

// Answers every whole ADU in in[0..size) with one write of the replies, and
// keeps the rest. Should the peer not take the replies, what it has not
// taken waits in unsent, what it has not been answered in pending, and the
// connection is watched for writing only: nothing more is read until then.
// A head that cannot be framed ends the connection, and so does a request
// the device will not answer.
bool Server::Answer(Connection& c, uint8_t* in, size_t size) {
  const size_t packet = c.listener->packet_size;
  size_t pos = 0, out = 0;
  bool answered = false, blocked = false;
  for (;;) {
    const long adu = FrameSize(in + pos, size - pos);
    if (adu < 0) {
      Flush(c, &out, &blocked);  // what came before still gets its answers
      return false;
    }
    if (adu == 0) break;
    if (out + packet > out_.size()) {
      if (!Flush(c, &out, &blocked)) return false;
      if (blocked) break;
    }
    const uint8_t* req = in + pos;
    const size_t req_size = static_cast<size_t>(adu);
    size_t reply;
    if (req_size > packet) {
      proto::Mbap h;
      proto::ParseMbap(req, req_size, &h);
      reply = proto::BuildException(out_.data() + out, packet, h, req[7], proto::kExIllegalValue);
    } else {
      reply = c.listener->device->Process(req, req_size, out_.data() + out, packet);
    }
    if (reply == 0) {
      Flush(c, &out, &blocked);
      return false;
    }
    out += reply;
    pos += req_size;
    answered = true;
  }
  if (out > 0 && !Flush(c, &out, &blocked)) return false;
  c.pending.assign(in + pos, in + size);

  // The partial-frame clock runs while a request has begun and the
  // connection is read from; a new request restarts it.
  const bool partial = !blocked && !c.pending.empty();
  if (c.in_frame && (!partial || answered)) {
    frames_.erase(c.frame_pos);
    c.in_frame = false;
  }
  if (partial && !c.in_frame) {
    c.frame_start = now_;
    c.frame_pos = frames_.insert(frames_.end(), &c);
    c.in_frame = true;
  }
  const uint32_t events = blocked ? EPOLLOUT : EPOLLIN;
  if (events == c.events) return true;
  c.events = events;
  return Watch(c.fd.get(), &c, events, EPOLL_CTL_MOD);
}

// Sends out_[0..*out_size); what the peer does not take now is kept in
// unsent and *blocked set. False when the connection has failed.
bool Server::Flush(Connection& c, size_t* out_size, bool* blocked) {
  size_t sent = 0;
  while (sent < *out_size) {
    const ssize_t k = send(c.fd.get(), out_.data() + sent, *out_size - sent, MSG_NOSIGNAL);
    if (k > 0) {
      sent += static_cast<size_t>(k);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return false;
    }
  }
  if (sent > 0) Touch(c);
  if (sent < *out_size) {
    c.unsent.insert(c.unsent.end(), out_.begin() + static_cast<long>(sent),
                    out_.begin() + static_cast<long>(*out_size));
    *blocked = true;
  }
  *out_size = 0;
  return true;
}

void Server::Touch(Connection& c) {
  c.last_traffic = now_;
  idle_.splice(idle_.end(), idle_, c.idle_pos);
}

void Server::Close(Connection& c) {
  --c.listener->open;
  idle_.erase(c.idle_pos);
  if (c.in_frame) frames_.erase(c.frame_pos);
  connections_.erase(c.self);  // closing the descriptor also leaves the epoll set
}

void Server::ExpireTimeouts() {
  if (limits_.idle_timeout.count() > 0)
    while (!idle_.empty() && now_ - idle_.front()->last_traffic >= limits_.idle_timeout)
      Close(*idle_.front());
  if (limits_.frame_timeout.count() > 0)
    while (!frames_.empty() && now_ - frames_.front()->frame_start >= limits_.frame_timeout)
      Close(*frames_.front());
}

// Until the next deadline: the oldest idle connection's, the oldest
// unfinished request's, the end of an accept rest. -1: none.
int Server::NextTimeoutMs() const {
  Clock::time_point next = Clock::time_point::max();
  if (limits_.idle_timeout.count() > 0 && !idle_.empty())
    next = std::min(next, idle_.front()->last_traffic + limits_.idle_timeout);
  if (limits_.frame_timeout.count() > 0 && !frames_.empty())
    next = std::min(next, frames_.front()->frame_start + limits_.frame_timeout);
  if (!accepting_) next = std::min(next, resume_accepting_);
  if (next == Clock::time_point::max()) return -1;
  const Clock::time_point now = Clock::now();
  if (next <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace qvd::device
