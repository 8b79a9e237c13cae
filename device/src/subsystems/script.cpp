// Device scripts: the source uploaded through the LUA_ registers runs in
// the sandbox in a process of its own (qvd-script-runner), which reaches
// the device over a socket pair served by a thread of the device's, and
// its print output goes to a bounded debug buffer. The script takes the
// engine's lock only around each register access, so requests are served
// while it runs; and whatever it does, a stop ends it: after a short grace
// it is killed.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "models.h"
#include "qvd/protocol/unique_fd.h"
#include "script_channel.h"
#include "script_sandbox.h"

extern char** environ;

namespace qvd::device {

namespace {

namespace ch = channel;
using std::chrono::milliseconds;

// How long a stopped script has to end on its own before it is killed.
constexpr milliseconds kGrace{150};
// The runner's nice value: the lowest priority short of SCHED_IDLE, which
// could leave a script on a busy machine no time at all for seconds.
constexpr int kRunnerNice = 19;

// The runner lives beside the code that runs it: in bin/ beside the
// executable, or in ../bin from a module in lib/ (the in-process device),
// or the installed bin/ from the installed lib/ (lib/x86_64-linux-gnu, say).
// Found from this code's own file, never by a search of PATH.
#ifndef QVD_RUNNER_FROM_LIB
#define QVD_RUNNER_FROM_LIB "../bin/"
#endif
std::string FindRunner() {
  std::string file;
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&FindRunner), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) &&
      map && map->l_name && map->l_name[0]) {
    file = map->l_name;
  } else {
    file = "/proc/self/exe";  // the main program
  }
  char real[PATH_MAX];
  if (!realpath(file.c_str(), real)) return "";  // spawning it says why not
  std::string dir(real);
  dir.erase(dir.find_last_of('/') + 1);
  for (const char* rel : {"", "../bin/", QVD_RUNNER_FROM_LIB}) {
    const std::string path = dir + rel + "qvd-script-runner";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return dir + "qvd-script-runner";
}

// Found when the code is loaded, before anyone changes the directory that a
// relative module path would be resolved against.
const std::string& Runner() {
  static const std::string path = FindRunner();
  return path;
}
[[maybe_unused]] const std::string& runner_at_load = Runner();

// Print output waiting for the host, oldest first. What does not fit is
// dropped and counted, and a line says how much once there is room.
class DebugBuffer {
 public:
  static constexpr size_t kCapacity = 4096;

  void Enable(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = on;
  }
  // A stopped script's last words come too late: they are not taken. Text
  // of size bytes, of which only the first came if it is longer than
  // ch::kPrintMax (and so is dropped whole).
  void Print(std::string_view text, size_t size, const std::atomic<bool>& stopped) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled_ && !stopped) Add(text, size);
  }
  // Why a script ended: shown whether print output is enabled or not.
  void Report(std::string_view text, size_t size, const std::atomic<bool>& stopped) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped) Add(text, size);
  }
  uint32_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    Note();
    reported_ = data_.size();
    return static_cast<uint32_t>(reported_);
  }
  void Take(uint8_t* out, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t take = std::min(n, data_.size());
    // The library reads whole registers, so a read of an odd count comes
    // one byte longer. That pad byte is the one after the count last
    // reported: a byte printed since is not lost in it.
    if (reported_ % 2 && n == reported_ + 1) take = std::min(take, reported_);
    std::memcpy(out, data_.data(), take);
    std::memset(out + take, 0, n - take);
    data_.erase(0, take);
    reported_ -= std::min(reported_, take);
    Note();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.clear();
    dropped_ = 0;
    reported_ = 0;
  }

 private:
  void Add(std::string_view text, size_t size) {
    Note();
    if (dropped_ == 0 && data_.size() + size <= kCapacity)
      data_.append(text);
    else
      dropped_ += size;  // after the note that is still to come
  }
  void Note() {
    if (dropped_ == 0) return;
    const std::string note = "[" + std::to_string(dropped_) + " bytes dropped]\n";
    if (data_.size() + note.size() > kCapacity) return;
    data_ += note;
    dropped_ = 0;
  }

  std::mutex mutex_;
  std::string data_;
  bool enabled_ = false;
  uint64_t dropped_ = 0;
  size_t reported_ = 0;
};

static_assert(DebugBuffer::kCapacity <= ch::kPrintMax, "longer text is dropped whole");

// How many runs still have a thread that may touch the device: the model
// waits for none before it goes.
class Threads {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++n_;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    --n_;
    none_.notify_all();
  }
  void WaitForNone() {
    std::unique_lock<std::mutex> lock(mutex_);
    none_.wait(lock, [this] { return n_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_;
  int n_ = 0;
};

// One run of a script: its runner process, and the thread that spawns it
// (the runner ends with that thread), serves its calls into the device and
// reaps it. The thread holds the run, so that nobody has to join it: a
// device that is never destroyed (the in-process one) leaves no thread
// behind, and a stop never waits for a thread that waits for the lock.
class Run {
 public:
  static std::shared_ptr<Run> Start(Engine& engine, DebugBuffer& debug, Threads& threads,
                                    const ScriptLimits& limits, std::string source) {
    std::shared_ptr<Run> run(new Run(engine, debug, threads, limits, std::move(source)));
    threads.Add();
    try {
      std::thread([run] { run->Main(); }).detach();
    } catch (...) {
      threads.Done();
      throw;
    }
    return run;
  }

  // Asks the script to stop, gives it up to grace to end, then kills it;
  // on return it has ended. Under the engine's lock when a request stops
  // it, so that no register access of the script follows the request's
  // reply. The runner never waits for that lock itself: its thread here
  // does, and the runner leaves a call it waits in once stopped.
  void Stop(milliseconds grace) {
    stop_ = true;
    std::lock_guard<std::mutex> lock(process_mutex_);
    if (ended_) return;
    if (pid_ > 0) {
      Signal(SIGTERM);
      shutdown(socket_.get(), SHUT_RDWR);  // ends any wait of either side on it
      Reap(grace);
    }
    ended_ = true;
  }
  // Until the script's process is gone (or never came).
  bool running() const { return !ended_; }

 private:
  Run(Engine& engine, DebugBuffer& debug, Threads& threads, const ScriptLimits& limits,
      std::string source)
      : engine_(engine),
        debug_(debug),
        threads_(threads),
        limits_(limits),
        source_(std::move(source)),
        out_of_range_(engine.Code("QVDE_VALUE_OUT_OF_RANGE")) {}

  void Main() {
    if (Spawn()) Serve();
    bool report = false;
    int status = 0;
    {
      std::lock_guard<std::mutex> lock(process_mutex_);
      if (pid_ > 0 && !ended_) {
        Reap(milliseconds(0));  // its socket has ended: it is on its way out
        report = !stop_ && !outcome_;
        status = status_;
      }
      ended_ = true;
    }
    if (report) Report(Died(status));
    threads_.Done();  // the last touch of the device
  }

  void Report(const std::string& line) { debug_.Report(line, line.size(), stop_); }

  static std::string Died(int status) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
      return "Script stopped: processor time limit reached without a call to the device\n";
    if (WIFSIGNALED(status))
      return "Script stopped: its process ended by signal " + std::to_string(WTERMSIG(status)) +
             "\n";
    return "Script stopped: its process ended with status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
  }

  // The runner with its end of the socket pair as its descriptor 3, no
  // other, an empty environment (a sanitizer's options only) and the
  // default signal actions. False, and said why, when it cannot start.
  bool Spawn() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      Report(std::string("Script stopped: no socket for it: ") + std::strerror(errno) + "\n");
      return false;
    }
    UniqueFd mine(pair[0]), theirs(pair[1]);
    if (theirs.get() <= ch::kRunnerFd) theirs.Reset(fcntl(pair[1], F_DUPFD_CLOEXEC, 10));

    std::vector<char*> envp;
#ifdef QVD_SANITIZED
    for (char** e = environ; *e; ++e)
      for (const char* v : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS="})
        if (std::strncmp(*e, v, std::strlen(v)) == 0) envp.push_back(*e);
#endif
    envp.push_back(nullptr);
    const std::string& runner = Runner();
    const std::string parent = std::to_string(getpid());
    char* argv[] = {const_cast<char*>(runner.c_str()), const_cast<char*>(parent.c_str()), nullptr};

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
#ifndef QVD_SANITIZED
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
#endif  // else its reports go where the device's go
    posix_spawn_file_actions_adddup2(&files, theirs.get(), ch::kRunnerFd);
    posix_spawn_file_actions_addclosefrom_np(&files, ch::kRunnerFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);  // the terminal's signals are the device's to act on
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(process_mutex_);
      if (!stop_) {
        pid_t pid = 0;
        error = runner.empty()
                    ? ENOENT
                    : posix_spawn(&pid, runner.c_str(), &files, &attr, argv, envp.data());
        if (error == 0) {
          // The script takes what processor time requests leave: on a CPU it
          // shares with them, they come first. Set as soon as it has started
          // (posix_spawn returns once it runs the runner), before it has
          // loaded anything.
          setpriority(PRIO_PROCESS, static_cast<id_t>(pid), kRunnerNice);
          pid_ = pid;
          pidfd_.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
          socket_ = std::move(mine);
        }
      }
    }
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (error) {
      Report("Script stopped: " + (runner.empty() ? "qvd-script-runner" : runner) +
             " does not start: " + std::strerror(error) + "\n");
      return false;
    }
    if (!socket_) return false;  // stopped before it started

    ch::Start start;
    start.memory_bytes = limits_.memory_bytes;
    start.instructions = limits_.instructions;
    start.wall_ms = limits_.wall.count();
    ch::Send(socket_.get(), &start, sizeof start, source_.data(), source_.size(),
             [] { return false; });
    return true;
  }

  // The runner's calls, until its socket ends.
  void Serve() {
    std::vector<char> in(ch::kPacketMax);
    const int fd = socket_.get();
    auto never = [] { return false; };
    for (;;) {
      const ssize_t n = ch::Receive(fd, in.data(), in.size(), never);
      if (n <= 0) return;
      const size_t size = static_cast<size_t>(n);
      const char* p = in.data();
      switch (static_cast<ch::Kind>(p[0])) {
        case ch::kPrint:
        case ch::kOutcome: {
          ch::Print print;
          ch::Outcome outcome;
          const bool is_print = p[0] == ch::kPrint;
          const size_t head = is_print ? sizeof print : sizeof outcome;
          if (size < head) return;
          std::memcpy(is_print ? static_cast<void*>(&print) : &outcome, p, head);
          const uint64_t length = is_print ? print.length : outcome.length;
          const std::string_view text(p + head, size - head);
          if (text.size() != std::min<uint64_t>(length, ch::kPrintMax)) return;
          if (is_print) {
            debug_.Print(text, length, stop_);
          } else {
            outcome_ = true;
            debug_.Report(text, length, stop_);
          }
          break;
        }
        case ch::kTick: {
          const int64_t ms = engine_.TickAt(engine_.Now()) / (kTicksPerSecond / 1000);
          ch::Send(fd, &ms, sizeof ms, nullptr, 0, never);
          break;
        }
        case ch::kAccess: {
          ch::Access a;
          if (size != sizeof a) return;
          std::memcpy(&a, p, sizeof a);
          if (a.type < 0 || a.type > 3) return;
          ch::AccessAnswer answer;
          answer.value = a.value;
          answer.code = Access(a.address, a.type, a.write != 0, &answer.value);
          ch::Send(fd, &answer, sizeof answer, nullptr, 0, never);
          break;
        }
        case ch::kErrorText: {
          ch::ErrorTextAsk e;
          if (size != sizeof e) return;
          std::memcpy(&e, p, sizeof e);
          const proto::ErrorInfo* info = engine_.map().Error(e.code);
          const std::string text = info ? info->text : "refused";
          ch::Send(fd, text.data(), std::min<size_t>(text.size(), 1024), nullptr, 0, never);
          break;
        }
        default: return;  // not the runner's: it is ended
      }
    }
  }

  int Access(int address, int type, bool write, double* value) {
    uint8_t bytes[4] = {};
    if (write && !proto::EncodeValue(type, *value, bytes)) return out_of_range_;
    const int code = engine_.ScriptAccess(address, type == 0 ? 1 : 2, write, bytes, stop_);
    if (code == 0 && !write) *value = proto::DecodeValue(type, bytes);
    return code;
  }

  // Under process_mutex_: waits up to grace for the runner to end, kills it
  // then, and reaps it.
  void Reap(milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      const pid_t r = waitpid(pid_, &status_, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) return;
      const auto left =
          std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Without a pidfd (an old kernel), a look every millisecond.
      pollfd p{pidfd_.get(), POLLIN, 0};
      poll(pidfd_ ? &p : nullptr, pidfd_ ? 1 : 0, static_cast<int>(pidfd_ ? left.count() : 1));
    }
    Signal(SIGKILL);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }

  // Through the pidfd where there is one: it names this process even if
  // something else reaped it (a program that ignores SIGCHLD).
  void Signal(int sig) {
    if (!pidfd_ || syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0)
      if (!pidfd_ || errno == ENOSYS) kill(pid_, sig);
  }

  Engine& engine_;
  DebugBuffer& debug_;
  Threads& threads_;
  const ScriptLimits limits_;
  const std::string source_;
  const int out_of_range_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  bool outcome_ = false;  // the thread's
  // The process: spawned, signalled and reaped under process_mutex_, so
  // that no signal goes to a pid that was reaped and may be reused.
  std::mutex process_mutex_;
  pid_t pid_ = -1;
  int status_ = 0;
  UniqueFd pidfd_;
  UniqueFd socket_;
};

class Script : public Subsystem {
 public:
  explicit Script(Engine& e)
      : Subsystem(e),
        run_(e.Need("LUA_RUN")),
        debug_enable_(e.Need("LUA_DEBUG_ENABLE")),
        run_default_(e.Need("LUA_RUN_DEFAULT")),
        source_size_(e.Need("LUA_SOURCE_SIZE")),
        source_write_(e.Need("LUA_SOURCE_WRITE")),
        debug_num_bytes_(e.Need("LUA_DEBUG_NUM_BYTES")),
        debug_data_(e.Need("LUA_DEBUG_DATA")),
        power_up_(e),
        overflow_(e.Code("QVDE_LUA_SOURCE_OVERFLOW")),
        incomplete_(e.Code("QVDE_LUA_SOURCE_INCOMPLETE")) {
    power_up_.Copy("LUA_DEBUG_ENABLE", "LUA_DEBUG_ENABLE_DEFAULT");
  }

  void Bind(const Register& r, Behaviour& b) override {
    if (&r == &run_) {
      b.read = [this, &r](uint8_t* out, size_t) {
        proto::EncodeValue(r.type, current_ && current_->running() ? 1 : 0, out);
      };
      b.check_write = [this, &r](const uint8_t* data, size_t) {
        return proto::DecodeValue(r.type, data) != 0 && !Complete() ? incomplete_ : 0;
      };
      b.write = [this, &r](const uint8_t* data, size_t) {
        if (proto::DecodeValue(r.type, data) != 0)
          Start();
        else
          Stop();
      };
    } else if (&r == &source_size_) {
      b.write = [this, &r](const uint8_t* data, size_t n) {
        std::memcpy(engine_.Bytes(r), data, n);
        source_.assign(static_cast<size_t>(proto::DecodeValue(r.type, data)), '\0');
        written_ = 0;
      };
    } else if (&r == &source_write_) {
      // An odd size ends in the pad byte of its last register.
      b.check_write = [this](const uint8_t*, size_t n) {
        return written_ + n <= source_.size() + source_.size() % 2 ? 0 : overflow_;
      };
      b.write = [this](const uint8_t* data, size_t n) {
        const size_t k = std::min(n, source_.size() - written_);
        std::memcpy(&source_[written_], data, k);
        written_ += k;
      };
    } else if (&r == &debug_enable_) {
      b.write = [this, &r](const uint8_t* data, size_t n) {
        std::memcpy(engine_.Bytes(r), data, n);
        debug_.Enable(proto::DecodeValue(r.type, data) != 0);
      };
    } else if (&r == &debug_num_bytes_) {
      b.read = [this, &r](uint8_t* out, size_t) {
        proto::EncodeValue(r.type, debug_.Count(), out);
      };
    } else if (&r == &debug_data_) {
      b.read = [this](uint8_t* out, size_t n) { debug_.Take(out, n); };
    }
  }

  void Factory() override {
    source_.clear();
    written_ = 0;
  }

  // The source is kept across a reboot (not across power-off: a new
  // device), so that LUA_RUN_DEFAULT can start it again.
  void PowerUp() override {
    Stop();
    debug_.Clear();
    power_up_.Apply();
    debug_.Enable(engine_.Value(debug_enable_) != 0);
    if (engine_.Value(run_default_) != 0 && !source_.empty() && Complete()) Start();
  }

  void PowerOff() override { Stop(); }

  // The engine calls it before destroying any subsystem. Stopped under the
  // lock, no script makes another access (so none reboots the device and
  // touches the runs here); their threads are waited for without it, as
  // one may be waiting for it.
  void Shutdown() override {
    engine_.Locked([this] { Stop(); });
    threads_.WaitForNone();
  }

 private:
  bool Complete() const { return written_ == source_.size(); }

  // One run at a time: the one before is killed at once (no grace: its
  // end is not waited for with a new one starting).
  void Start() {
    End(milliseconds(0));
    current_ = Run::Start(engine_, debug_, threads_, limits_, source_);
  }
  void Stop() { End(kGrace); }

  // Under the engine's lock. The run has ended on return; its thread,
  // which may be waiting for the lock, ends once it has it.
  void End(milliseconds grace) {
    if (current_) current_->Stop(grace);
    current_.reset();
  }

  const Register& run_;
  const Register& debug_enable_;
  const Register& run_default_;
  const Register &source_size_, &source_write_, &debug_num_bytes_, &debug_data_;
  Presets power_up_;
  const int overflow_, incomplete_;
  const ScriptLimits limits_;
  std::string source_;  // LUA_SOURCE_SIZE bytes, written_ of them so far
  size_t written_ = 0;
  DebugBuffer debug_;
  Threads threads_;  // of the runs, current_ and those stopped
  std::shared_ptr<Run> current_;
};

}  // namespace

std::unique_ptr<Subsystem> MakeScript(Engine& e) { return std::make_unique<Script>(e); }

}  // namespace qvd::device
