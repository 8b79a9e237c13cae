// Fault control of the served devices: taking a device away and bringing
// it back, and the control calls, which the loop thread carries out.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include "server.h"

namespace qvd::device {

void Server::OnLoop(std::function<void()> fn) {
  if (!loop_.joinable() || std::this_thread::get_id() == loop_.get_id()) {
    fn();  // not started yet: nothing else runs
    return;
  }
  Task task;
  task.run = std::move(fn);
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    tasks_.push_back(&task);
  }
  const uint64_t one = 1;
  (void)!write(control_.get(), &one, sizeof one);
  std::unique_lock<std::mutex> lock(task_mutex_);
  task_done_.wait(lock, [&task] { return task.done; });
}

void Server::RunTasks() {
  uint64_t count;
  (void)!read(control_.get(), &count, sizeof count);
  std::list<Task*> tasks;
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    tasks.swap(tasks_);
  }
  for (Task* t : tasks) t->run();
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    for (Task* t : tasks) t->done = true;
  }
  task_done_.notify_all();
}

Server::Streamed& Server::Of(Device* d) {
  return *std::find_if(streamed_.begin(), streamed_.end(),
                       [d](const Streamed& s) { return s.device == d; });
}

void Server::FollowReboots() {
  for (Streamed& s : streamed_) {
    if (!s.gone) {
      if (s.device->reboots() != s.reboots_seen) TakeAway(s, false);
    } else if (!s.unplugged && s.back <= now_ && !BringBack(s)) {
      s.back = now_ + kNetworkPoll;
    }
  }
}

void Server::TakeAway(Streamed& s, bool unplugged) {
  // Out of discovery first, so that a client that sees its connection end
  // finds no record to try again at once.
  if (presence_) presence_(s.device, nullptr);
  for (Listener& l : listeners_) {
    if (l.device != s.device || !l.fd) continue;
    l.fd.Reset();  // leaves the epoll set as it closes
    if (!l.path.empty()) unlink(l.path.c_str());
  }
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& c = *it++;  // closing takes it off the list
    if (c.listener->device != s.device) continue;
    if (!unplugged) LastWords(c);
    Close(c);
  }
  s.gone = true;
  s.unplugged = unplugged;
  s.back = unplugged ? Clock::time_point::max() : now_ + reboot_time_;
}

// As much as the peer takes now: a peer that does not read loses the rest,
// as it would with the device gone.
void Server::LastWords(Connection& c) {
  std::vector<uint8_t> last = std::move(c.unsent);
  if (c.listener->channel.stream) {
    // Unsent: the device was not asked for more, it still holds its end. A
    // connection that never presented its token is no channel: none.
    if (last.empty() && c.listener->streamed->connection == &c) {
      const size_t n = c.listener->device->TakeStream(transfer_.data(), transfer_.size());
      last.assign(transfer_.begin(), transfer_.begin() + static_cast<long>(n));
    }
  } else {
    for (const auto& [due, reply] : c.delayed) last.insert(last.end(), reply.begin(), reply.end());
  }
  size_t sent = 0;
  SendNow(c.fd.get(), last.data(), last.size(), &sent);
}

bool Server::BringBack(Streamed& s) {
  std::vector<std::pair<Listener*, UniqueFd>> bound;
  auto undo = [&bound] {
    for (auto& [l, fd] : bound)
      if (!l->path.empty()) unlink(l->path.c_str());
    return false;
  };
  const NetworkState n = s.device->Network();
  for (Listener& l : listeners_) {
    if (l.device != s.device) continue;
    // The network look opens it when its interface serves.
    if (!Serves(l, n)) continue;
    int port = l.port;
    UniqueFd fd = l.tcp ? BindTcp(l.ip, &port) : BindUsb(l.path, nullptr);
    if (!fd) return undo();
    bound.emplace_back(&l, std::move(fd));
  }
  for (auto& [l, fd] : bound) {
    l->fd = std::move(fd);
    if (accepting_) Watch(l->fd.get(), l, EPOLLIN, EPOLL_CTL_ADD);
  }
  s.gone = s.unplugged = false;
  s.back = Clock::time_point::max();
  s.reboots_seen = s.device->reboots();
  s.network = n;
  if (presence_) presence_(s.device, &n);
  return true;
}

bool Server::Unplug(Device* d, std::string* error) {
  bool ok = true;
  OnLoop([&] {
    Streamed& s = Of(d);
    if (s.unplugged) {
      *error = "it is unplugged already";
      ok = false;
      return;
    }
    s.device->PowerOff();
    if (s.gone) {  // rebooting: it simply does not come back
      s.unplugged = true;
      s.back = Clock::time_point::max();
    } else {
      TakeAway(s, true);
    }
  });
  return ok;
}

bool Server::Replug(Device* d, std::string* error) {
  bool ok = true;
  OnLoop([&] {
    Streamed& s = Of(d);
    if (!s.unplugged) {
      *error = "it is not unplugged";
      ok = false;
      return;
    }
    s.device->RebootNow();  // power-up settings, as at power-on
    s.unplugged = false;
    if (!BringBack(s)) s.back = now_ + kNetworkPoll;  // tried again until it binds
  });
  return ok;
}

bool Server::Reboot(Device* d, std::string* error) {
  bool ok = true;
  OnLoop([&] {
    Streamed& s = Of(d);
    if (s.gone) {
      *error = s.unplugged ? "it is unplugged" : "it is rebooting already";
      ok = false;
      return;
    }
    s.device->RebootNow();
    TakeAway(s, false);
  });
  return ok;
}

void Server::SetLatency(Device* d, std::chrono::milliseconds latency) {
  OnLoop([&] { Of(d).latency = latency; });
}

void Server::Drop(Device* d, uint64_t n) {
  OnLoop([&] { Of(d).drops = n; });
}

void Server::StallStream(Device* d, std::chrono::milliseconds stall) {
  OnLoop([&] { Of(d).stall_until = Clock::now() + stall; });
}

void Server::SetTrace(Device* d, std::shared_ptr<TraceSink> sink) {
  OnLoop([&] { Of(d).trace = std::move(sink); });
}

FaultStatus Server::Status(Device* d) {
  FaultStatus f;
  OnLoop([&] {
    const Streamed& s = Of(d);
    f.unplugged = s.unplugged;
    f.rebooting = s.gone && !s.unplugged;
    f.latency = s.latency;
    f.drops = s.drops;
    const Clock::time_point now = Clock::now();
    if (s.stall_until > now)
      f.stall = std::chrono::ceil<std::chrono::milliseconds>(s.stall_until - now);
    if (s.trace && !s.trace->failed()) f.trace = s.trace->path();
  });
  return f;
}

}  // namespace qvd::device
