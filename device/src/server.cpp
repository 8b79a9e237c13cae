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
#include <new>
#include <system_error>

#include "qvd/protocol/modbus.h"

namespace qvd::device {

namespace proto = ::qvd::proto;

namespace {

// A write gathers replies up to this much.
constexpr size_t kWriteSize = 16384;
constexpr int kMaxEvents = 64;
// Connections taken from one listener per wake-up, so that a flood on one
// interface does not starve the others.
constexpr int kAcceptBatch = 32;

bool OutOfDescriptors(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// The emulated USB is this user's only: the socket file's mode keeps
// others out, and this holds should it not.
bool SameUser(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == getuid();
}

}  // namespace

Server::Server(ServerLimits limits, std::chrono::milliseconds reboot_time)
    : limits_(limits), reboot_time_(reboot_time) {}

Server::~Server() { Stop(); }

Listener& Server::AddListener(UniqueFd fd, Device* device, Channel channel, size_t packet_size,
                              bool tcp, std::string path) {
  auto s = std::find_if(devices_.begin(), devices_.end(),
                        [device](const ServedDevice& x) { return x.device == device; });
  if (s == devices_.end())
    s = devices_.emplace(devices_.end(), device, static_cast<ConnectionLoop*>(this));
  Listener& l = listeners_.emplace_back();
  s->listeners.push_back(&l);
  l.fd = std::move(fd);
  l.device = device;
  l.served = &*s;
  l.channel = channel;
  l.packet_size = packet_size;
  l.tcp = tcp;
  l.path = std::move(path);
  return l;
}

bool Server::Watch(int fd, Watched* w, uint32_t events, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  return epoll_ctl(epoll_.get(), op, fd, &ev) == 0;
}

bool Server::Watch(Connection& c, uint32_t events) {
  c.events = events;
  return Watch(c.fd.get(), &c, events, EPOLL_CTL_MOD);
}

bool Server::Start(std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    epoll_.Reset();
    wake_.Reset();
    saver_.Close();
    control_.Reset();
    return false;
  };
  epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return fail("cannot create an epoll instance");
  wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return fail("cannot create an eventfd");
  if (!saver_.Open(nullptr)) return fail("cannot create an eventfd");
  control_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!control_) return fail("cannot create an eventfd");
  if (!Watch(wake_.get(), &wake_watch_, EPOLLIN, EPOLL_CTL_ADD) ||
      !Watch(saver_.finished_fd(), &saved_watch_, EPOLLIN, EPOLL_CTL_ADD) ||
      !Watch(control_.get(), &control_watch_, EPOLLIN, EPOLL_CTL_ADD))
    return fail("cannot watch the eventfd");
  now_ = Clock::now();
  for (ServedDevice& s : devices_) s.reboots_seen = s.device->reboots();
  // An interface that is down at power-up, or whose port 502 setting is
  // off, never serves.
  FollowNetwork();
  for (Listener& l : listeners_)
    if (l.fd && !Watch(l.fd.get(), &l, EPOLLIN, EPOLL_CTL_ADD))
      return fail("cannot watch a listener");
  out_.resize(kWriteSize + proto::kMaxAdu);
  try {
    saver_.Start();
    loop_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    saver_.Stop();
    if (error) *error = std::string("cannot start the server thread: ") + e.what();
    epoll_.Reset();
    wake_.Reset();
    control_.Reset();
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
  {
    // Calls that came too late are not made; their callers go on.
    std::lock_guard<std::mutex> lock(task_mutex_);
    for (Task* t : tasks_) t->done = true;
    tasks_.clear();
  }
  task_done_.notify_all();
  // Clients learn at once. The saves begun are still made, though their
  // replies are not sent: the settings in force then are those of the next start.
  for (const Listener& l : listeners_)
    if (!l.path.empty()) unlink(l.path.c_str());
  idle_.clear();
  frames_.clear();
  streaming_.clear();
  connections_.clear();
  closed_.clear();
  listeners_.clear();
  devices_.clear();
  saver_.Stop();
  epoll_.Reset();
  wake_.Reset();
  control_.Reset();
}

void Server::Loop() {
  epoll_event events[kMaxEvents];
  for (;;) {
    const int n = epoll_wait(epoll_.get(), events, kMaxEvents, NextTimeoutMs());
    if (n < 0 && errno != EINTR) return;  // only with a broken epoll descriptor
    now_ = Clock::now();
    bool saved = false, control = false;
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<Watched*>(events[i].data.ptr);
      if (w->kind == Watched::kWake) return;
      if (w->kind == Watched::kSaved) {
        saved = true;
        continue;
      }
      if (w->kind == Watched::kControl) {
        control = true;
        continue;
      }
      if (w->kind == Watched::kListener) {
        if (accepting_) Accept(*static_cast<Listener*>(w));
        continue;
      }
      Connection& c = *static_cast<Connection*>(w);
      if (c.closed) continue;
      const bool open = c.listener->channel.stream ? OnStreamEvents(c, events[i].events)
                                                   : OnEvents(c, events[i].events);
      if (!open) Close(c);
    }
    // After the events: it may close connections that have events waiting.
    if (saved) OnSaved();
    if (control) RunTasks();
    FollowReboots();
    if (delaying_ > 0) SendDelayed();
    ExpireTimeouts();
    if (now_ >= network_due_) FollowNetwork();
    PumpStreams();
    if (!accepting_ && now_ >= resume_accepting_) ResumeAccepting();
    closed_.clear();
  }
}

void Server::BeginSave(Connection& c, PendingSave save, size_t req_size, size_t at, size_t size) {
  // Made whole before it is queued, so that running out of memory here
  // costs this client only.
  std::list<SaveJob> node;
  SaveJob& job = node.emplace_back();
  job.device = c.listener->device;
  job.save = std::move(save);
  job.reply.assign(out_.begin() + static_cast<long>(at),
                   out_.begin() + static_cast<long>(at + size));
  job.reply.resize(c.listener->packet_size);
  job.size = size;
  job.connection = &c;
  if (c.listener->served->faults.tracing()) job.request.assign(c.in.data(), c.in.data() + req_size);
  c.saving = &job;
  saver_.Queue(&node);
}

void Server::OnSaved() {
  std::list<SaveJob> done = saver_.TakeFinished();
  for (SaveJob& job : done) {
    Connection* c = job.connection;
    if (!c) continue;  // closed while it waited
    c->saving = nullptr;
    bool open = false;
    try {
      std::memcpy(out_.data(), job.reply.data(), job.size);
      const size_t kept = Deliver(*c, job.request.data(), job.request.size(), 0, job.size);
      if (c->unsent.empty()) {
        open = Answer(*c, kept);
      } else {  // behind the replies the peer has not taken yet
        c->unsent.insert(c->unsent.end(), out_.begin(), out_.begin() + static_cast<long>(kept));
        open = true;
      }
    } catch (const std::bad_alloc&) {
      // No memory for its replies: this connection only.
    }
    if (!open) Close(*c);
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
    if (!l.tcp && !SameUser(fd.get())) continue;  // refused: closed at once
    if (l.channel.stream) {
      AcceptStream(l, std::move(fd));
      continue;
    }
    if (l.open >= limits_.max_connections) continue;  // refused: closed at once
    if (l.tcp) {
      const int one = 1;
      setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Nodes are made first, then spliced in, so that running out of memory
    // here costs this client only.
    std::list<Connection> node;
    std::list<Connection*> idle_node;
    try {
      idle_node.push_back(&node.emplace_back());
    } catch (const std::bad_alloc&) {
      continue;
    }
    Connection& c = node.front();
    c.fd = std::move(fd);
    c.listener = &l;
    c.last_traffic = now_;
    c.events = EPOLLIN;
    c.idle_pos = idle_node.begin();
    idle_.splice(idle_.end(), idle_node);
    connections_.splice(connections_.end(), node);
    c.self = std::prev(connections_.end());
    ++l.open;
    // A client sends its first request right after connecting: it is
    // often here already, and reading it now saves a trip through epoll.
    if (!Watch(c.fd.get(), &c, c.events, EPOLL_CTL_ADD) || !OnEvents(c, EPOLLIN)) Close(c);
  }
}

void Server::PauseAccepting() {
  for (Listener& l : listeners_)
    if (l.fd) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, l.fd.get(), nullptr);
  accepting_ = false;
  resume_accepting_ = now_ + kAcceptBackoff;
}

void Server::ResumeAccepting() {
  for (Listener& l : listeners_)
    if (l.fd) Watch(l.fd.get(), &l, EPOLLIN, EPOLL_CTL_ADD);
  accepting_ = true;
}

bool Server::OnEvents(Connection& c, uint32_t events) {
  try {
    if (events & EPOLLOUT) return OnWritable(c);
    if (events & EPOLLIN) return OnReadable(c);
  } catch (const std::bad_alloc&) {
    // No memory for its replies: this connection only.
  }
  return false;  // an error or a hang-up alone
}

bool Server::OnReadable(Connection& c) {
  // Whole ADUs are answered as they come, so less than one is ever held
  // here and there is room for more.
  size_t room = 0;
  uint8_t* tail = c.in.Tail(&room);
  ssize_t n;
  do {
    n = recv(c.fd.get(), tail, room, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0) return false;  // the peer is gone
  c.in.Grow(static_cast<size_t>(n));
  Touch(c);
  return Answer(c);
}

bool Server::SendNow(int fd, const uint8_t* data, size_t size, size_t* sent) {
  while (*sent < size) {
    const ssize_t k = send(fd, data + *sent, size - *sent, MSG_NOSIGNAL);
    if (k > 0)
      *sent += static_cast<size_t>(k);
    else if (k < 0 && errno == EINTR)
      continue;
    else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return true;
    else
      return false;
  }
  return true;
}

bool Server::OnWritable(Connection& c) {
  size_t sent = 0;
  if (!SendNow(c.fd.get(), c.unsent.data(), c.unsent.size(), &sent)) return false;
  if (sent > 0) Touch(c);
  c.unsent.erase(c.unsent.begin(), c.unsent.begin() + static_cast<long>(sent));
  if (!c.unsent.empty()) return true;
  return Answer(c);  // taken at last: answer what waited meanwhile, and read again
}

// Answers every whole ADU received with one write of the replies. Should
// the peer not take them, what it has not taken waits in unsent, what it has
// not been answered stays in the assembler, and the connection is watched
// for writing only: nothing more is read until then. A request that waits
// for its save stops the answers and the reading until its reply is out. A
// head that cannot be framed ends the connection, and so does a request the
// device will not answer.
bool Server::Answer(Connection& c, size_t out) {
  const size_t packet = c.listener->packet_size;
  Device& device = *c.listener->device;
  ServedDevice& served = *c.listener->served;
  bool answered = false, blocked = false;
  // A reply that shows an interface's new address goes once the listener
  // and the record have it.
  bool followed = true;
  auto flush = [&] {
    if (!followed) FollowNetwork(served, false);
    followed = true;
    return Flush(c, &out, &blocked);
  };
  // Once the device has rebooted nothing more is answered: it is about to
  // be taken away.
  while (!c.saving && device.reboots() == served.reboots_seen) {
    size_t size = 0;
    const proto::Framing framing = c.in.Next(&size);
    if (framing == proto::Framing::kBad) {
      flush();  // what came before still gets its answers
      return false;
    }
    if (framing == proto::Framing::kNeedMore) break;
    if (out + packet > out_.size()) {
      if (!flush()) return false;
      if (blocked) break;
    }
    const uint8_t* req = c.in.data();
    size_t reply;
    PendingSave save;
    if (size > packet) {
      proto::Mbap h;
      proto::ParseMbap(req, size, &h);
      reply = proto::BuildException(out_.data() + out, packet, h, req[7], proto::kExIllegalValue);
    } else {
      reply = device.Begin(req, size, out_.data() + out, packet, &save);
    }
    if (reply == 0) {
      flush();
      return false;
    }
    if (save.seq)
      BeginSave(c, std::move(save), size, out, reply);  // its reply goes once saved
    else
      out += Deliver(c, req, size, out, reply);
    c.in.Drop(size);
    answered = true;
    followed = false;
  }
  if (!followed) FollowNetwork(served, false);
  if (out > 0 && !Flush(c, &out, &blocked)) return false;

  // The partial-frame clock runs while a request has begun and the
  // connection is read from; a new request restarts it.
  const bool partial = !blocked && !c.saving && c.in.size() > 0;
  if (c.in_frame && (!partial || answered)) {
    frames_.erase(c.frame_pos);
    c.in_frame = false;
  }
  if (partial && !c.in_frame) {
    c.frame_start = now_;
    c.frame_pos = frames_.insert(frames_.end(), &c);
    c.in_frame = true;
  }
  if (answered) served.pump.AfterCommands();
  const uint32_t events = blocked ? uint32_t{EPOLLOUT} : c.saving ? 0u : uint32_t{EPOLLIN};
  if (events == c.events) return true;
  c.events = events;
  return Watch(c.fd.get(), &c, events, EPOLL_CTL_MOD);
}

// Sends out_[0..*out_size); what the peer does not take now is kept in
// unsent and *blocked set. False when the connection has failed.
bool Server::Flush(Connection& c, size_t* out_size, bool* blocked) {
  size_t sent = 0;
  if (!SendNow(c.fd.get(), out_.data(), *out_size, &sent)) return false;
  if (sent > 0) Touch(c);
  if (sent < *out_size) {
    c.unsent.insert(c.unsent.end(), out_.begin() + static_cast<long>(sent),
                    out_.begin() + static_cast<long>(*out_size));
    *blocked = true;
  }
  *out_size = 0;
  return true;
}

size_t Server::Deliver(Connection& c, const uint8_t* req, size_t req_size, size_t at, size_t size) {
  DeviceFaults& f = c.listener->served->faults;
  const bool drop = f.DropNext();
  if (f.tracing())
    f.Trace(*c.listener->device, c.listener->transport, req, req_size, out_.data() + at,
            drop ? 0 : size);
  if (drop) return 0;
  if (!f.delays() && c.held.empty()) return size;
  if (c.held.empty()) ++delaying_;
  c.held.Hold(f.HeldUntil(now_), out_.data() + at, size);
  return 0;
}

void Server::SendDelayed() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& c = *it++;  // closing takes it off the list
    if (c.held.empty() || c.held.next() > now_) continue;
    bool open = false;
    try {
      open = SendDelayed(c);
    } catch (const std::bad_alloc&) {
      // No memory for its replies: this connection only.
    }
    if (!open) Close(c);
  }
}

bool Server::SendDelayed(Connection& c) {
  size_t out = c.held.TakeDue(now_, out_.data(), out_.size());
  if (c.held.empty()) --delaying_;
  if (!c.unsent.empty()) {  // behind what the peer has not taken yet
    c.unsent.insert(c.unsent.end(), out_.begin(), out_.begin() + static_cast<long>(out));
    return true;
  }
  bool blocked = false;
  if (!Flush(c, &out, &blocked)) return false;
  if (!blocked) return true;
  return Watch(c, EPOLLOUT);
}

void Server::Touch(Connection& c) {
  c.last_traffic = now_;
  idle_.splice(idle_.end(), idle_, c.idle_pos);
}

void Server::Close(Connection& c) {
  if (c.closed) return;
  if (c.saving) c.saving->connection = nullptr;
  if (c.pending) c.listener->served->pump.RemovePending();
  if (ServedDevice& s = *c.listener->served; s.pump.channel() == &c) {
    streaming_.erase(s.streaming);
    s.pump.Detach();
  }
  --c.listener->open;
  if (!c.held.empty()) --delaying_;
  idle_.erase(c.idle_pos);
  if (c.in_frame) frames_.erase(c.frame_pos);
  // Closing the descriptor also leaves the epoll set; the connection itself
  // stays until the events of this wait are handled, as a handler may close
  // another connection whose event comes later in the same batch.
  c.fd.Reset();
  c.closed = true;
  closed_.splice(closed_.end(), connections_, c.self);
}

void Server::ExpireTimeouts() {
  if (limits_.idle_timeout.count() > 0) {
    while (!idle_.empty() && now_ - idle_.front()->last_traffic >= limits_.idle_timeout) {
      Connection& c = *idle_.front();
      // A program that streams may send no command for a long while; the
      // device cannot tell which of its connections is that program's.
      if (c.listener->served->pump.last_sent() + limits_.idle_timeout > now_)
        Touch(c);
      else
        Close(c);
    }
  }
  if (limits_.frame_timeout.count() > 0)
    while (!frames_.empty() && now_ - frames_.front()->frame_start >= limits_.frame_timeout)
      Close(*frames_.front());
}

// Until the next deadline: the oldest idle connection's, the oldest
// unfinished request's, the end of an accept rest, the next stream
// transfer's, the next look at the devices' networks. -1: none.
int Server::NextTimeoutMs() const {
  Clock::time_point next = Clock::time_point::max();
  for (const ServedDevice* s : streaming_)
    next = std::min(next, std::max(s->faults.stalled_until(), s->pump.next()));
  if (delaying_ > 0)
    for (const Connection& c : connections_)
      if (!c.held.empty()) next = std::min(next, c.held.next());
  for (const ServedDevice& s : devices_)
    if (s.gone && !s.unplugged) next = std::min(next, s.back);
  if (limits_.idle_timeout.count() > 0 && !idle_.empty())
    next = std::min(next, idle_.front()->last_traffic + limits_.idle_timeout);
  if (limits_.frame_timeout.count() > 0 && !frames_.empty())
    next = std::min(next, frames_.front()->frame_start + limits_.frame_timeout);
  if (!accepting_) next = std::min(next, resume_accepting_);
  next = std::min(next, network_due_);
  if (next == Clock::time_point::max()) return -1;
  const Clock::time_point now = Clock::now();
  if (next <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

void Server::FollowNetwork() {
  // Also when no listener follows the interfaces: the loop wakes then to see
  // reboots made on other threads (a watchdog's, found by a look at the
  // network from the host).
  network_due_ = now_ + kNetworkPoll;
  for (ServedDevice& s : devices_)
    if (!s.gone) FollowNetwork(s, true);
}

// An interface with no address on the emulated LAN serves nothing. (A
// loopback address that is neither interface's follows only the setting.)
bool Server::Serves(const Listener& l, const NetworkState& n) {
  if (!l.tcp) return true;
  const DeviceOptions& o = l.device->options();
  if (l.ip == o.wifi_ip) return n.wifi_ip != 0;
  if (l.ip == o.ethernet_ip && n.ethernet_ip == 0) return false;
  return !l.channel.follows_modbus_setting || n.ethernet_modbus;
}

// Bound before discovery names the address, and out of discovery before
// closed: a client that finds an endpoint is not refused there, and one
// whose connection ends finds no record to try again at once.
void Server::FollowNetwork(ServedDevice& s, bool closing) {
  const NetworkState n = s.device->Network();
  bool to_close = false;
  for (Listener* l : s.listeners) {
    const bool serve = Serves(*l, n);
    if (serve && !l->fd) ResumeServing(*l);
    to_close |= !serve && (l->fd || l->open > 0);
  }
  // A record that could not be written is tried again at the next look.
  if (presence_ && (closing || n != s.network)) presence_(s.device, &n);
  s.network = n;
  if (!to_close) return;
  for (Listener* l : s.listeners) {
    if (Serves(*l, n)) continue;
    if (closing)
      StopServing(*l);
    else
      l->fd.Reset();  // refused from now on; its connections end after the events
  }
  if (!closing) network_due_ = now_;
}

// The listener first, so that a client that sees its connection end is
// refused when it connects again.
void Server::StopServing(Listener& l) {
  l.fd.Reset();  // leaves the epoll set as it closes
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& c = *it++;  // closing takes it off the list
    if (c.listener == &l) Close(c);
  }
}

// Binding may fail while another socket holds the address: the next look
// tries again.
void Server::ResumeServing(Listener& l) {
  int port = l.port;
  UniqueFd fd = BindTcp(l.ip, &port);
  if (!fd) return;
  l.fd = std::move(fd);
  if (accepting_ && !Watch(l.fd.get(), &l, EPOLLIN, EPOLL_CTL_ADD)) l.fd.Reset();
}

// A stream connection takes nothing until it presents the token: only then
// is it its device's channel. One that never does goes at the partial-frame
// timeout, and the oldest goes first when too many wait, so that
// connections held by others never keep the host's own out.
void Server::AcceptStream(Listener& l, UniqueFd fd) {
  ServedDevice& s = *l.served;
  if (s.pump.pending() >= limits_.max_connections) {
    for (Connection* p : frames_) {
      if (p->pending && p->listener->served == &s) {
        Close(*p);
        break;
      }
    }
  }
  std::list<Connection> node;
  std::list<Connection*> idle_node, frame_node;
  try {
    idle_node.push_back(&node.emplace_back());
    frame_node.push_back(&node.front());
  } catch (const std::bad_alloc&) {
    return;
  }
  Connection& c = node.front();
  c.fd = std::move(fd);
  c.listener = &l;
  c.last_traffic = c.frame_start = now_;
  c.events = EPOLLIN;
  if (!Watch(c.fd.get(), &c, c.events, EPOLL_CTL_ADD)) return;
  c.pending = true;
  s.pump.AddPending();
  c.idle_pos = idle_node.begin();
  idle_.splice(idle_.end(), idle_node);
  c.frame_pos = frame_node.begin();
  frames_.splice(frames_.end(), frame_node);
  c.in_frame = true;
  connections_.splice(connections_.end(), node);
  c.self = std::prev(connections_.end());
  ++l.open;
  // A host sends its token right after connecting: it is often here already.
  if (!OnClaim(c)) Close(c);
}

bool Server::OnClaim(Connection& c) {
  switch (c.listener->served->pump.ReadToken(c)) {
    case StreamPump::Claim::kWaiting: return true;
    case StreamPump::Claim::kRefused: return false;
    case StreamPump::Claim::kClaimed: break;
  }
  return BecomeStream(c);
}

bool Server::BecomeStream(Connection& c) {
  Listener& l = *c.listener;
  ServedDevice& s = *l.served;
  std::list<ServedDevice*> streaming_node;
  try {
    streaming_node.push_back(&s);
  } catch (const std::bad_alloc&) {
    return false;
  }
  c.pending = false;
  s.pump.RemovePending();
  frames_.erase(c.frame_pos);
  c.in_frame = false;
  // The host that read the token last: a channel left from before goes.
  if (s.pump.channel()) Close(*s.pump.channel());
  s.streaming = streaming_node.begin();
  streaming_.splice(streaming_.end(), streaming_node);
  return s.pump.Attach(c, l.channel.stream_limit, l.tcp);
}

bool Server::OnStreamEvents(Connection& c, uint32_t events) {
  if (c.pending) return (events & EPOLLIN) != 0 && OnClaim(c);
  return c.listener->served->pump.OnEvents(c, events);
}

void Server::LinesDriven(Device* d) {
  OnLoop([this, d] { Find(d).pump.AfterCommands(); });
}

std::vector<uint8_t>& Server::Transfer() {
  if (transfer_.empty()) transfer_.resize(StreamPump::kTransfer);
  return transfer_;
}

void Server::PumpStreams() {
  for (auto it = streaming_.begin(); it != streaming_.end();) {
    ServedDevice& s = **it++;              // closing its channel takes it off the list
    if (s.faults.Stalled(now_)) continue;  // the device's buffer fills meanwhile
    bool open = false;
    try {
      open = s.pump.PumpIfDue(Transfer());
    } catch (const std::bad_alloc&) {
      // No memory to keep what the peer has not taken: this connection only.
    }
    if (!open) Close(*s.pump.channel());
  }
}

}  // namespace qvd::device
