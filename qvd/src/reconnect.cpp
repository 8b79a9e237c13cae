/*
 * Two background threads, each started on first need, share the work. The Retrier keeps weak
 * references to lost sessions and calls TryReconnect on them until they are connected or
 * destroyed, then its thread ends. A session that reconnects queues its handle, and the Callbacks
 * thread takes handles off that queue and runs what is registered for them.
 */
#include "reconnect.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "session.h"

namespace qvd {

namespace {

// Lock order: a session's lock, then this one's; the thread takes a
// session's lock only with this one released.
class Retrier {
 public:
  ~Retrier() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Add(std::weak_ptr<Session> s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    // Neither weak_ptr ordering before the other means both share one owner, which works even for
    // expired pointers. A session already listed is not added twice.
    for (const auto& w : lost_)
      if (!w.owner_before(s) && !s.owner_before(w)) return;
    lost_.push_back(std::move(s));
    if (running_) return;
    // The last thread ended when nothing was lost; it holds no lock now.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (stop_ || lost_.empty()) {
        running_ = false;
        return;
      }
      // A copy is walked because TryReconnect takes the session's lock, while a caller holding
      // that lock may be waiting in Add for mu_. Keeping mu_ here would deadlock the two.
      std::vector<std::weak_ptr<Session>> batch(lost_.begin(), lost_.end());
      lock.unlock();
      std::vector<std::shared_ptr<Session>> keep;  // released with the lock free
      for (const auto& w : batch)
        if (auto s = w.lock()) {
          if (s->lost()) s->TryReconnect();
          keep.push_back(std::move(s));
        }
      lock.lock();
      // Whether each is still lost is asked now: it may have been lost again.
      lost_.erase(std::remove_if(lost_.begin(), lost_.end(),
                                 [](const std::weak_ptr<Session>& w) {
                                   auto s = w.lock();
                                   return !s || !s->lost();
                                 }),
                  lost_.end());
      // New sessions do not cut this wait short, since the predicate looks at stop_ alone; one
      // added now gets its first try after at most the rest of the interval.
      if (!lost_.empty() && !stop_) wake_.wait_for(lock, kRetryInterval, [this] { return stop_; });
      lock.unlock();
      keep.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::weak_ptr<Session>> lost_;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

class Callbacks {
 public:
  ~Callbacks() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    if (!thread_.joinable()) return;
    // A callback that ends the process runs this on the thread itself,
    // which cannot wait for itself.
    if (std::this_thread::get_id() == thread_.get_id())
      thread_.detach();
    else
      thread_.join();
  }

  void Set(int handle, QVD_ReconnectCallback cb) {
    std::lock_guard<std::mutex> lock(mu_);
    // Removing the callback here neither clears queued entries, which Run skips, nor waits for a
    // run in progress; Forget does both.
    if (!cb) {
      registered_.erase(handle);
      return;
    }
    registered_[handle] = cb;
    if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { Run(); });
  }

  void Queue(int handle) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A handle without a callback at this moment is dropped, so a callback registered later does
      // not hear of this reconnection.
      if (!registered_.count(handle)) return;
      queue_.push_back(handle);
    }
    changed_.notify_all();
  }

  void Forget(int handle) {
    std::unique_lock<std::mutex> lock(mu_);
    registered_.erase(handle);
    queue_.erase(std::remove(queue_.begin(), queue_.end(), handle), queue_.end());
    // Called from the callback itself, running_ equals this handle until the callback returns, so
    // waiting would never end.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    changed_.wait(lock, [&] { return running_ != handle; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      const int handle = queue_.front();
      queue_.pop_front();
      auto it = registered_.find(handle);
      if (it == registered_.end()) continue;
      // Copied before unlocking: the callback may unregister itself, which erases the map entry.
      const QVD_ReconnectCallback cb = it->second;
      running_ = handle;
      lock.unlock();
      cb(handle);
      lock.lock();
      // Zero is free to mean that nothing runs, because QueueReconnectCallback lets through
      // positive handles alone. The notification wakes a Forget waiting for this handle.
      running_ = 0;
      changed_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int, QVD_ReconnectCallback> registered_;
  std::deque<int> queue_;
  int running_ = 0;  // the handle whose callback runs now
  bool stop_ = false;
  std::thread thread_;
};

Retrier& TheRetrier() {
  static Retrier r;
  return r;
}

Callbacks& TheCallbacks() {
  static Callbacks c;
  return c;
}

}  // namespace

void RetryInBackground(std::weak_ptr<Session> session) { TheRetrier().Add(std::move(session)); }

void QueueReconnectCallback(int handle) {
  if (handle > 0) TheCallbacks().Queue(handle);
}

void SetReconnectCallback(int handle, QVD_ReconnectCallback callback) {
  TheCallbacks().Set(handle, callback);
}

void ForgetReconnectCallback(int handle) { TheCallbacks().Forget(handle); }

}  // namespace qvd
