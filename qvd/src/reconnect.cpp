#include "reconnect.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "qvd/protocol/stoppable_thread.h"
#include "session.h"

namespace qvd {

namespace {

// Lock order: a session's lock, then this one's; the thread takes a
// session's lock only with this one released.
class Retrier {
 public:
  ~Retrier() { thread_.Stop(mu_, wake_); }

  void Add(std::weak_ptr<Session> s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.stopping()) return;
    for (const auto& w : lost_)
      if (!w.owner_before(s) && !s.owner_before(w)) return;
    lost_.push_back(std::move(s));
    if (running_) return;
    // The last thread ended when nothing was lost; it holds no lock now.
    running_ = thread_.Start([this] { Run(); });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (thread_.stopping() || lost_.empty()) {
        running_ = false;
        return;
      }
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
      if (!lost_.empty() && !thread_.stopping())
        wake_.wait_for(lock, kRetryInterval, [this] { return thread_.stopping(); });
      lock.unlock();
      keep.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::weak_ptr<Session>> lost_;
  bool running_ = false;
  proto::StoppableThread thread_;  // its state under mu_
};

class Callbacks {
 public:
  // A callback that ends the process runs this on the thread itself, which
  // then is let go.
  ~Callbacks() { thread_.Stop(mu_, changed_); }

  void Set(int handle, QVD_ReconnectCallback cb) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cb) {
      registered_.erase(handle);
      return;
    }
    registered_[handle] = cb;
    if (!thread_.running()) thread_.Start([this] { Run(); });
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
    if (thread_.current()) return;
    changed_.wait(lock, [&] { return running_ != handle; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      changed_.wait(lock, [this] { return thread_.stopping() || !queue_.empty(); });
      if (thread_.stopping()) return;
      const int handle = queue_.front();
      queue_.pop_front();
      auto it = registered_.find(handle);
      if (it == registered_.end()) continue;
      const QVD_ReconnectCallback cb = it->second;
      running_ = handle;
      lock.unlock();
      cb(handle);
      lock.lock();
      running_ = 0;
      changed_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int, QVD_ReconnectCallback> registered_;
  std::deque<int> queue_;
  int running_ = 0;                // the handle whose callback runs now
  proto::StoppableThread thread_;  // its state under mu_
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
