#include "settings_saver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvd::device {

bool SettingsSaver::Open(std::string* error) {
  finished_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (finished_) return true;
  if (error) *error = std::string("cannot create an eventfd: ") + std::strerror(errno);
  return false;
}

void SettingsSaver::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  thread_.Start([this] { Run(); });
}

void SettingsSaver::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return thread_.stopping() || !queued_.empty(); });
    if (queued_.empty()) return;  // stopping, and every save is made
    // The loop only adds behind it, and touches only its connection.
    SaveJob& job = queued_.front();
    lock.unlock();
    job.size = job.device->Finish(job.save, job.reply.data(), job.size, job.reply.size());
    lock.lock();
    done_.splice(done_.end(), queued_, queued_.begin());
    const uint64_t one = 1;
    (void)!write(finished_.get(), &one, sizeof one);
  }
}

void SettingsSaver::Queue(std::list<SaveJob>* node) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.splice(queued_.end(), *node);
  }
  ready_.notify_one();
}

std::list<SaveJob> SettingsSaver::TakeFinished() {
  uint64_t count;
  (void)!read(finished_.get(), &count, sizeof count);
  std::list<SaveJob> done;
  std::lock_guard<std::mutex> lock(mutex_);
  done.swap(done_);
  return done;
}

void SettingsSaver::Stop() {
  thread_.Stop(mutex_, ready_);
  queued_.clear();
  done_.clear();
  finished_.Reset();
}

}  // namespace qvd::device
