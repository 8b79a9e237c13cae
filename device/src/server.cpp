#include "server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
#include "qvd/protocol/register_map.h"
#include "qvd/protocol/stream_frame.h"
#include "trace.h"

namespace qvd::device {

namespace proto = ::qvd::proto;

namespace {

// A write gathers replies up to this much.
constexpr size_t kWriteSize = 16384;
constexpr int kMaxEvents = 64;
// Connections taken from one listener per wake-up, so that a flood on one
// interface does not starve the others.
constexpr int kAcceptBatch = 32;
// A device that is due yet gives nothing is asked again this much later,
// not in a spin.
constexpr std::chrono::milliseconds kStreamRetry{1};
// Between transfers a running stream is brought up to now this often, so
// that a command never waits while the device makes many scans at once.
constexpr std::chrono::milliseconds kStreamCatchUp{2};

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

Server::Listener& Server::AddListener(UniqueFd fd, Device* device, Channel channel,
                                      size_t packet_size, bool tcp, std::string path) {
  auto s = std::find_if(streamed_.begin(), streamed_.end(),
                        [device](const Streamed& x) { return x.device == device; });
  if (s == streamed_.end()) {
    s = streamed_.emplace(streamed_.end());
    s->device = device;
  }
  Listener& l = listeners_.emplace_back();
  s->listeners.push_back(&l);
  l.fd = std::move(fd);
  l.device = device;
  l.streamed = &*s;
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

bool Server::Start(std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    epoll_.Reset();
    wake_.Reset();
    saved_.Reset();
    control_.Reset();
    return false;
  };
  epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return fail("cannot create an epoll instance");
  wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return fail("cannot create an eventfd");
  saved_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!saved_) return fail("cannot create an eventfd");
  control_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!control_) return fail("cannot create an eventfd");
  if (!Watch(wake_.get(), &wake_watch_, EPOLLIN, EPOLL_CTL_ADD) ||
      !Watch(saved_.get(), &saved_watch_, EPOLLIN, EPOLL_CTL_ADD) ||
      !Watch(control_.get(), &control_watch_, EPOLLIN, EPOLL_CTL_ADD))
    return fail("cannot watch the eventfd");
  now_ = Clock::now();
  for (Streamed& s : streamed_) s.reboots_seen = s.device->reboots();
  // An interface that is down at power-up, or whose port 502 setting is
  // off, never serves.
  FollowNetwork();
  for (Listener& l : listeners_)
    if (l.fd && !Watch(l.fd.get(), &l, EPOLLIN, EPOLL_CTL_ADD))
      return fail("cannot watch a listener");
  out_.resize(kWriteSize + proto::kMaxAdu);
  if (std::any_of(listeners_.begin(), listeners_.end(),
                  [](const Listener& l) { return l.channel.stream; }))
    transfer_.resize(kStreamTransfer);
  try {
    saver_ = std::thread([this] { SaveLoop(); });
    loop_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    StopSaver();
    if (error) *error = std::string("cannot start the server thread: ") + e.what();
    epoll_.Reset();
    wake_.Reset();
    saved_.Reset();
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
  pumped_.clear();
  connections_.clear();
  listeners_.clear();
  streamed_.clear();
  StopSaver();
  to_save_.clear();
  saved_jobs_.clear();
  epoll_.Reset();
  wake_.Reset();
  saved_.Reset();
  control_.Reset();
}

void Server::StopSaver() {
  if (!saver_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(save_mutex_);
    stopping_ = true;
  }
  save_ready_.notify_one();
  saver_.join();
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
  }
}

void Server::SaveLoop() {
  std::unique_lock<std::mutex> lock(save_mutex_);
  for (;;) {
    save_ready_.wait(lock, [this] { return stopping_ || !to_save_.empty(); });
    if (to_save_.empty()) return;  // stopping, and every save is made
    // The loop only adds behind it, and touches only its connection.
    SaveJob& job = to_save_.front();
    lock.unlock();
    job.size = job.device->Finish(job.save, job.reply.data(), job.size, job.reply.size());
    lock.lock();
    saved_jobs_.splice(saved_jobs_.end(), to_save_, to_save_.begin());
    const uint64_t one = 1;
    (void)!write(saved_.get(), &one, sizeof one);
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
  if (c.listener->streamed->trace) job.request.assign(c.in.data(), c.in.data() + req_size);
  c.saving = &job;
  {
    std::lock_guard<std::mutex> lock(save_mutex_);
    to_save_.splice(to_save_.end(), node);
  }
  save_ready_.notify_one();
}

void Server::OnSaved() {
  uint64_t count;
  (void)!read(saved_.get(), &count, sizeof count);
  std::list<SaveJob> done;
  {
    std::lock_guard<std::mutex> lock(save_mutex_);
    done.swap(saved_jobs_);
  }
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
  Streamed& streamed = *c.listener->streamed;
  bool answered = false, blocked = false;
  // A reply that shows an interface's new address goes once the listener
  // and the record have it.
  bool followed = true;
  auto flush = [&] {
    if (!followed) FollowNetwork(streamed, false);
    followed = true;
    return Flush(c, &out, &blocked);
  };
  // Once the device has rebooted nothing more is answered: it is about to
  // be taken away.
  while (!c.saving && device.reboots() == streamed.reboots_seen) {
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
  if (!followed) FollowNetwork(streamed, false);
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
  if (answered) Commanded(*c.listener->streamed);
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
  Streamed& s = *c.listener->streamed;
  const bool drop = s.drops > 0;
  if (drop) --s.drops;
  if (s.trace) {
    const auto& map = c.listener->device->options().map;
    if (!s.trace->Write(TraceLine(map ? *map : proto::RegisterMap::Builtin(), s.trace->Seconds(),
                                  c.listener->transport, req, req_size, out_.data() + at,
                                  drop ? 0 : size)))
      s.trace.reset();  // it failed, and said so
  }
  if (drop) return 0;
  if (s.latency.count() <= 0 && c.delayed.empty()) return size;
  // Never before the reply ahead of it, so that replies keep their order
  // when the latency is lowered.
  Clock::time_point due = now_ + s.latency;
  if (!c.delayed.empty())
    due = std::max(due, c.delayed.back().first);
  else
    ++delaying_;
  c.delayed.emplace_back(due, std::vector<uint8_t>(out_.begin() + static_cast<long>(at),
                                                   out_.begin() + static_cast<long>(at + size)));
  return 0;
}

void Server::SendDelayed() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& c = *it++;  // closing takes it off the list
    if (c.delayed.empty() || c.delayed.front().first > now_) continue;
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
  size_t out = 0;
  while (!c.delayed.empty() && c.delayed.front().first <= now_ &&
         out + c.delayed.front().second.size() <= out_.size()) {
    const std::vector<uint8_t>& reply = c.delayed.front().second;
    std::memcpy(out_.data() + out, reply.data(), reply.size());
    out += reply.size();
    c.delayed.pop_front();
  }
  if (c.delayed.empty()) --delaying_;
  if (!c.unsent.empty()) {  // behind what the peer has not taken yet
    c.unsent.insert(c.unsent.end(), out_.begin(), out_.begin() + static_cast<long>(out));
    return true;
  }
  bool blocked = false;
  if (!Flush(c, &out, &blocked)) return false;
  if (!blocked) return true;
  c.events = EPOLLOUT;
  return Watch(c.fd.get(), &c, c.events, EPOLL_CTL_MOD);
}

void Server::Touch(Connection& c) {
  c.last_traffic = now_;
  idle_.splice(idle_.end(), idle_, c.idle_pos);
}

void Server::Close(Connection& c) {
  if (c.saving) c.saving->connection = nullptr;
  if (c.claiming) --c.listener->streamed->claiming;
  if (Streamed& s = *c.listener->streamed; s.connection == &c) {
    pumped_.erase(s.pumped);
    s.connection = nullptr;
    s.due = s.catch_up = Clock::time_point::max();
  }
  --c.listener->open;
  if (!c.delayed.empty()) --delaying_;
  idle_.erase(c.idle_pos);
  if (c.in_frame) frames_.erase(c.frame_pos);
  connections_.erase(c.self);  // closing the descriptor also leaves the epoll set
}

void Server::ExpireTimeouts() {
  if (limits_.idle_timeout.count() > 0) {
    while (!idle_.empty() && now_ - idle_.front()->last_traffic >= limits_.idle_timeout) {
      Connection& c = *idle_.front();
      // A program that streams may send no command for a long while; the
      // device cannot tell which of its connections is that program's.
      if (c.listener->streamed->last_sent + limits_.idle_timeout > now_)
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
  for (const Streamed* s : pumped_)
    next = std::min(next, std::max(s->stall_until, std::min(s->due, s->catch_up)));
  if (delaying_ > 0)
    for (const Connection& c : connections_)
      if (!c.delayed.empty()) next = std::min(next, c.delayed.front().first);
  for (const Streamed& s : streamed_)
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
  for (Streamed& s : streamed_)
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
void Server::FollowNetwork(Streamed& s, bool closing) {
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
  Streamed& s = *l.streamed;
  if (s.claiming >= limits_.max_connections) {
    for (Connection* p : frames_) {
      if (p->claiming && p->listener->streamed == &s) {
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
  c.claiming = true;
  ++s.claiming;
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
  ssize_t n;
  do {
    n = recv(c.fd.get(), c.token + c.token_size, sizeof c.token - c.token_size, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0) return false;
  c.token_size += static_cast<size_t>(n);
  if (c.token_size < sizeof c.token) return true;
  if (!c.listener->device->ClaimStreamChannel(c.token, sizeof c.token)) return false;
  return BecomeStream(c);
}

bool Server::BecomeStream(Connection& c) {
  Listener& l = *c.listener;
  Streamed& s = *l.streamed;
  std::list<Streamed*> pumped_node;
  try {
    pumped_node.push_back(&s);
  } catch (const std::bad_alloc&) {
    return false;
  }
  c.claiming = false;
  --s.claiming;
  frames_.erase(c.frame_pos);
  c.in_frame = false;
  // The host that read the token last: a channel left from before goes.
  if (s.connection) Close(*s.connection);
  const int sndbuf = kStreamSendBuffer;
  setsockopt(c.fd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (l.tcp) {
    const int one = 1, queued = kStreamQueued;  // a transfer goes at once, whole
    setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &queued, sizeof queued);
  }
  s.pumped = pumped_node.begin();
  pumped_.splice(pumped_.end(), pumped_node);
  s.connection = &c;
  // In force before the host hears that its channel is accepted.
  s.device->SetStreamChannelLimit(l.channel.stream_limit);
  Reschedule(s);
  size_t sent = 0;
  if (!SendNow(c.fd.get(), proto::kStreamChannelAccepted, sizeof proto::kStreamChannelAccepted,
               &sent) ||
      sent < sizeof proto::kStreamChannelAccepted)
    return false;
  Touch(c);
  return true;
}

bool Server::OnStreamEvents(Connection& c, uint32_t events) {
  if (c.claiming) return (events & EPOLLIN) != 0 && OnClaim(c);
  if (events & EPOLLIN) {
    uint8_t dropped[4096];
    ssize_t n;
    do {
      n = recv(c.fd.get(), dropped, sizeof dropped, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (n > 0) Touch(c);
  }
  if (events & EPOLLOUT) {
    ssize_t k = 0;
    while (!c.unsent.empty() &&
           (k = send(c.fd.get(), c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL)) < 0 &&
           errno == EINTR) {
    }
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (k > 0) {
      Touch(c);
      c.listener->streamed->last_sent = now_;
      c.unsent.erase(c.unsent.begin(), c.unsent.begin() + k);
    }
    if (c.unsent.empty()) {
      // Out at last, or the socket has room again: the device has kept what
      // came meanwhile.
      c.events = EPOLLIN;
      c.listener->streamed->due = now_;
      return Watch(c.fd.get(), &c, c.events, EPOLL_CTL_MOD);
    }
    return true;
  }
  return (events & EPOLLIN) != 0;  // an error or a hang-up alone ends it
}

void Server::PumpStreams() {
  for (auto it = pumped_.begin(); it != pumped_.end();) {
    Streamed& s = **it++;                // closing its connection takes it off the list
    if (s.stall_until > now_) continue;  // the device's buffer fills meanwhile
    if (s.due > now_) {
      if (s.catch_up <= now_) Reschedule(s);  // asking when brings the stream up to now
      continue;
    }
    bool open = false;
    try {
      open = Pump(s);
    } catch (const std::bad_alloc&) {
      // No memory to keep what the peer has not taken: this connection only.
    }
    if (!open) Close(*s.connection);
  }
}

// One transfer: one take, one send, and only while the socket is writable,
// so that little is ever queued in the kernel. What the peer does not take
// now waits for it, and the device is asked for nothing more until it is out.
bool Server::Pump(Streamed& s) {
  Connection& c = *s.connection;
  pollfd writable{c.fd.get(), POLLOUT, 0};
  if (poll(&writable, 1, 0) == 0) {
    s.due = s.catch_up = Clock::time_point::max();
    c.events = EPOLLIN | EPOLLOUT;
    return Watch(c.fd.get(), &c, c.events, EPOLL_CTL_MOD);
  }
  const size_t n = s.device->TakeStream(transfer_.data(), transfer_.size());
  size_t sent = 0;
  if (n > 0) {
    ssize_t k;
    do {
      k = send(c.fd.get(), transfer_.data(), n, MSG_NOSIGNAL);
    } while (k < 0 && errno == EINTR);
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (k > 0) {
      sent = static_cast<size_t>(k);
      Touch(c);
      s.last_sent = now_;
    }
  }
  if (sent < n) {
    c.unsent.assign(transfer_.begin() + static_cast<long>(sent),
                    transfer_.begin() + static_cast<long>(n));
    s.due = s.catch_up = Clock::time_point::max();
    c.events = EPOLLIN | EPOLLOUT;
    return Watch(c.fd.get(), &c, c.events, EPOLL_CTL_MOD);
  }
  if (n + proto::kMaxStreamFrame > transfer_.size()) {
    s.due = now_;  // the transfer was full: more may wait, after the other connections
    return true;
  }
  Reschedule(s);
  if (n == 0 && s.due != Clock::time_point::max())
    s.due = std::max(s.due, Clock::now() + kStreamRetry);
  return true;
}

void Server::Reschedule(Streamed& s) {
  s.due = StreamDue(*s.device);
  s.catch_up =
      s.due == Clock::time_point::max() ? Clock::time_point::max() : Clock::now() + kStreamCatchUp;
}

Server::Clock::time_point Server::StreamDue(Device& d) {
  const DeviceClock::time_point due = d.NextStreamDue();
  if (due == DeviceClock::time_point::max()) return Clock::time_point::max();
  // The device may keep a clock of its own: only the wait carries over.
  const auto wait = due - d.options().clock->Now();
  const Clock::time_point now = Clock::now();
  if (wait.count() <= 0) return now;
  return wait < Clock::time_point::max() - now ? now + wait : Clock::time_point::max();
}

void Server::Commanded(Streamed& s) {
  if (!s.connection) return;
  // Commands keep the stream channel from idling: a stream may be armed,
  // and silent, for a while.
  Touch(*s.connection);
  if (s.connection->events & EPOLLOUT) return;  // blocked: nothing is taken until then
  Reschedule(s);
}

}  // namespace qvd::device
