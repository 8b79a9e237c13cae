// A thread of an object's own and its stop. The stop flag lives under the
// owner's mutex, beside the state the thread waits on, so that one wait
// sees new work and the stop alike. Shared by both sides, as the library
// and the device both run such threads.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace qvd::proto {

class StoppableThread {
 public:
  // Under the owner's mutex: whether Stop has begun. Waits on the thread
  // end when it is true.
  bool stopping() const { return stopping_; }
  // Under the owner's mutex: whether a thread was started and not yet
  // stopped (it may have returned on its own since).
  bool running() const { return thread_.joinable() && !stopping_; }
  // Under the owner's mutex: whether the caller runs on the thread.
  bool current() const { return thread_.get_id() == std::this_thread::get_id(); }

  // Under the owner's mutex: runs fn on a new thread, once a thread that ran
  // before has ended (it must have returned, or be returning without the
  // mutex). False, starting nothing, once stopping.
  template <class Fn>
  bool Start(Fn fn) {
    if (stopping_) return false;
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread(std::move(fn));
    return true;
  }

  // Not under the mutex: sets the flag under mu, wakes every waiter on
  // wake and waits for the thread to end. No thread starts afterwards.
  // Called on the thread itself (a callback that ends the process), it
  // lets the thread go instead of waiting for itself.
  void Stop(std::mutex& mu, std::condition_variable& wake) {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping_ = true;
    }
    wake.notify_all();
    if (!thread_.joinable()) return;
    if (current())
      thread_.detach();
    else
      thread_.join();
  }

 private:
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qvd::proto
