// Fault control of the served devices: taking a device away and bringing
// it back, and the control calls, which the loop thread carries out (the
// faults themselves are each device's DeviceFaults).
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <new>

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

ServedDevice& Server::Find(Device* d) {
  return *std::find_if(devices_.begin(), devices_.end(),
                       [d](const ServedDevice& s) { return s.device == d; });
}

void Server::FollowReboots() {
  for (ServedDevice& s : devices_) {
    if (!s.gone) {
      if (s.device->reboots() != s.reboots_seen) TakeAway(s, false);
    } else if (!s.unplugged && s.back <= now_ && !BringBack(s)) {
      s.back = now_ + kNetworkPoll;
    }
  }
}

void Server::TakeAway(ServedDevice& s, bool unplugged) {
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
    if (!unplugged) SendBeforeReboot(c);
    Close(c);
  }
  s.gone = true;
  s.unplugged = unplugged;
  s.back = unplugged ? Clock::time_point::max() : now_ + reboot_time_;
}

// As much as the peer takes now: a peer that does not read loses the rest,
// as it would with the device gone.
void Server::SendBeforeReboot(Connection& c) {
  std::vector<uint8_t> last = std::move(c.unsent);
  if (c.listener->channel.stream) {
    // Unsent: the device was not asked for more, it still holds its end. A
    // connection that never presented its token is no channel: none.
    if (last.empty() && c.listener->served->pump.channel() == &c) {
      try {
        std::vector<uint8_t>& transfer = Transfer();
        const size_t n = c.listener->device->TakeStream(transfer.data(), transfer.size());
        last.assign(transfer.begin(), transfer.begin() + static_cast<long>(n));
      } catch (const std::bad_alloc&) {
        // No memory for it: the peer gets nothing more.
      }
    }
  } else {
    c.held.AppendAll(&last);
  }
  size_t sent = 0;
  SendNow(c.fd.get(), last.data(), last.size(), &sent);
}

bool Server::BringBack(ServedDevice& s) {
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
    ServedDevice& s = Find(d);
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
    ServedDevice& s = Find(d);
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
    ServedDevice& s = Find(d);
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
  OnLoop([&] { Find(d).faults.SetLatency(latency); });
}

void Server::Drop(Device* d, uint64_t n) {
  OnLoop([&] { Find(d).faults.SetDrops(n); });
}

void Server::StallStream(Device* d, std::chrono::milliseconds stall) {
  OnLoop([&] { Find(d).faults.StallStream(stall); });
}

void Server::SetTrace(Device* d, std::shared_ptr<TraceSink> sink) {
  OnLoop([&] { Find(d).faults.SetTrace(std::move(sink)); });
}

void Server::Traced(Device* d, const char* transport, const uint8_t* req, size_t req_size,
                    const uint8_t* reply, size_t reply_size) {
  OnLoop([&] {
    DeviceFaults& f = Find(d).faults;
    if (f.tracing()) f.Trace(*d, transport, req, req_size, reply, reply_size);
  });
}

FaultStatus Server::Status(Device* d) {
  FaultStatus f;
  OnLoop([&] {
    const ServedDevice& s = Find(d);
    f.unplugged = s.unplugged;
    f.rebooting = s.gone && !s.unplugged;
    s.faults.Report(&f);
    for (const Listener* l : s.listeners) {
      const std::string t = l->transport;
      int& n = l->channel.stream ? f.stream
               : t == "wifi"     ? f.wifi
               : t == "ethernet" ? f.ethernet
                                 : f.usb;
      n += l->open;
    }
  });
  return f;
}

}  // namespace qvd::device
