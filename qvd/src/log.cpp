#include "log.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

#include "config.h"
#include "maps.h"
#include "qvd/protocol/stoppable_thread.h"

namespace qvd {

namespace {

enum Mode { kNever = 1, kContinuous = 2, kAroundErrors = 3 };

class DebugLog {
 public:
  ~DebugLog() {
    writer_.Stop(mu_, wake_);
    Flush();
  }

  void Add(int mode, std::string entry) {
    std::lock_guard<std::mutex> lock(mu_);
    if (mode == kContinuous) {
      pending_.push_back(std::move(entry));
      StartLocked();
      return;
    }
    held_.push_back(std::move(entry));
    const auto max = static_cast<size_t>(Config::Get().Number("QVD_DEBUG_LOG_BUFFER_MAX_SIZE"));
    while (held_.size() > max) held_.pop_front();
  }

  // Mode 3: the entries held lead up to the error, which follows them.
  void Release(std::string error) {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::string& e : held_) pending_.push_back(std::move(e));
    held_.clear();
    pending_.push_back(std::move(error));
    StartLocked();
  }

  void Flush() {
    std::lock_guard<std::mutex> file_lock(file_mu_);
    std::deque<std::string> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      out.swap(pending_);
    }
    if (!out.empty()) Write(out);
  }

 private:
  // Under mu_, with an entry just pending.
  void StartLocked() {
    if (!writer_.running()) writer_.Start([this] { Run(); });
    wake_.notify_all();
  }

  // Idle until an entry comes, then gathers what more comes in the interval
  // and writes it all at once.
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return writer_.stopping() || !pending_.empty(); });
      if (writer_.stopping()) return;
      const auto ms = static_cast<long>(Config::Get().Number("QVD_DEBUG_LOG_SLEEP_TIME_MS"));
      wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return writer_.stopping(); });
      lock.unlock();
      Flush();
      lock.lock();
    }
  }

  // Under file_mu_. The file never grows past QVD_DEBUG_LOG_FILE_MAX_SIZE:
  // when an entry would take it there, it moves to FILE.1 (one older file is
  // kept) and starts anew; an entry longer than the limit is cut to it.
  static void Write(const std::deque<std::string>& entries) {
    std::string path;
    if (Config::Get().ReadString("QVD_DEBUG_LOG_FILE", &path) != 0 || path.empty()) return;
    const auto max = static_cast<size_t>(Config::Get().Number("QVD_DEBUG_LOG_FILE_MAX_SIZE"));
    struct stat st;
    size_t size = stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    FILE* f = std::fopen(path.c_str(), "a");
    for (const std::string& e : entries) {
      if (!f) return;
      const size_t n = e.size() < max ? e.size() : max;
      if (size + n > max) {
        std::fclose(f);
        std::rename(path.c_str(), (path + ".1").c_str());
        f = std::fopen(path.c_str(), "w");
        size = 0;
        if (!f) return;
      }
      std::fwrite(e.data(), 1, n, f);
      size += n;
    }
    if (f) std::fclose(f);
  }

  std::mutex mu_;       // the queues; never held while writing
  std::mutex file_mu_;  // one writer at a time
  std::condition_variable wake_;
  std::deque<std::string> pending_;  // to be written
  std::deque<std::string> held_;     // mode 3: the latest entries
  proto::StoppableThread writer_;    // its state under mu_
};

DebugLog& TheLog() {
  // The settings it reads outlive it: they are made first.
  static const double made_first = Config::Get().Number("QVD_DEBUG_LOG_MODE");
  (void)made_first;
  static DebugLog log;
  return log;
}

std::string Entry(int level, const char* text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char head[48];
  const size_t n = std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(head + n, sizeof head - n, ".%03ld [%d] ", ms, level);
  return head + std::string(text) + "\n";
}

}  // namespace

void Log(int level, const char* text) {
  const int mode = Config::Value(LockFreeParam::kDebugLogMode);
  if (mode == kNever || level < Config::Value(LockFreeParam::kDebugLogLevel)) return;
  TheLog().Add(mode, Entry(level, text));
}

void LogFailure(const char* call, int code) {
  const int mode = Config::Value(LockFreeParam::kDebugLogMode);
  if (mode == kNever) return;
  const proto::ErrorInfo* e = ErrorConstantsMap().Error(code);
  const std::string text = std::string(call) + " failed: " + std::to_string(code) + " " +
                           (e ? e->name : std::string("(unknown code)"));
  if (mode == kContinuous)
    Log(kLogError, text.c_str());
  else
    TheLog().Release(Entry(kLogError, text.c_str()));
}

void FlushLog() { TheLog().Flush(); }

}  // namespace qvd
