// qvd-script-runner: runs one device script in the sandbox, in a process
// of its own, so that the device can always end it. The device spawns it
// with the socket of script_channel.h as descriptor 3 and nothing else
// open, and with its own pid as the only argument. Every call the script
// makes into the device goes over that socket. SIGTERM or the end of the
// socket ask it to stop; the device kills it after a short grace.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "subsystems/script_channel.h"
#include "subsystems/script_sandbox.h"

namespace {

using namespace qvd::device;
namespace ch = qvd::device::channel;
using Clock = std::chrono::steady_clock;

std::atomic<bool> stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnTerm(int) { stop.store(true, std::memory_order_relaxed); }

bool Stopping() { return stop.load(std::memory_order_relaxed); }

// The processor time a script may take without a call into the device
// before the kernel ends it (SIGXCPU): a backstop behind the sandbox's own
// limits, moved on at the script's calls.
class CpuBackstop {
 public:
  explicit CpuBackstop(std::chrono::milliseconds wall)
      : slack_(static_cast<rlim_t>((wall.count() + 999) / 1000 + 2)) {
    Move(Clock::now());
  }
  void Called() {
    const Clock::time_point now = Clock::now();
    if (now >= next_) Move(now);
  }

 private:
  void Move(Clock::time_point now) {
    next_ = now + std::chrono::milliseconds(500);
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    rlimit r{};
    if (getrlimit(RLIMIT_CPU, &r) != 0) return;
    r.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(used.tv_sec) + slack_, r.rlim_max);
    setrlimit(RLIMIT_CPU, &r);
  }
  const rlim_t slack_;
  Clock::time_point next_;
};

class Proxy final : public ScriptHost {
 public:
  explicit Proxy(std::chrono::milliseconds wall) : cpu_(wall) {}

  void Print(std::string_view text) override {
    cpu_.Called();
    if (Stopping()) return;
    ch::Print p;
    p.length = text.size();
    if (!ch::Send(ch::kRunnerFd, &p, sizeof p, text.data(), std::min(text.size(), ch::kPrintMax),
                  Stopping))
      Gone();
  }
  int64_t TickMs() override {
    int64_t ms = 0;
    const ch::Kind k = ch::kTick;
    Ask(&k, sizeof k, nullptr, 0, &ms, sizeof ms);
    return ms;
  }
  int Access(int address, int type, bool write, double* value) override {
    ch::Access a;
    a.address = address;
    a.type = type;
    a.write = write;
    a.value = *value;
    ch::AccessAnswer answer;
    if (!Ask(&a, sizeof a, nullptr, 0, &answer, sizeof answer)) return -1;  // stopped
    if (answer.code == 0 && !write) *value = answer.value;
    return answer.code;
  }
  const char* ErrorText(int code) override {
    auto it = texts_.find(code);
    if (it != texts_.end()) return it->second.c_str();
    ch::ErrorTextAsk e;
    e.code = code;
    char text[1024];
    const ssize_t n = Ask(&e, sizeof e, nullptr, 0, text, sizeof text, true);
    if (n < 0) return "refused";
    return texts_.emplace(code, std::string(text, static_cast<size_t>(n))).first->second.c_str();
  }
  // Waits here, on the socket: its end, as a stop, ends the wait.
  void Idle(std::chrono::nanoseconds most) override {
    cpu_.Called();
    if (Stopping()) return;
    const timespec t{static_cast<time_t>(most.count() / 1000000000),
                     static_cast<long>(most.count() % 1000000000)};
    pollfd p{ch::kRunnerFd, POLLIN, 0};
    if (ppoll(&p, 1, &t, nullptr) > 0) Gone();
  }

 private:
  // An answer of exactly n bytes (or up to n, if any_size); its size, or
  // -1 once the device has gone or asks to stop.
  ssize_t Ask(const void* head, size_t hn, const void* tail, size_t tn, void* answer, size_t n,
              bool any_size = false) {
    cpu_.Called();
    if (Stopping()) return -1;
    if (!ch::Send(ch::kRunnerFd, head, hn, tail, tn, Stopping)) return Gone();
    char buf[1024];
    const ssize_t got = ch::Receive(ch::kRunnerFd, buf, sizeof buf, Stopping);
    if (got < 0 || (!any_size && static_cast<size_t>(got) != n) || static_cast<size_t>(got) > n)
      return Gone();
    std::memcpy(answer, buf, static_cast<size_t>(got));
    return got;
  }
  int Gone() {
    stop.store(true, std::memory_order_relaxed);
    return -1;
  }

  CpuBackstop cpu_;
  std::map<int, std::string> texts_;
};

void Limit(int resource, rlim_t value) {
  rlimit r{};
  if (getrlimit(resource, &r) != 0) return;
  r.rlim_cur = std::min(value, r.rlim_max);
  setrlimit(resource, &r);
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with the device's thread that spawned it; if that has gone
  // already, the parent is no longer the one named.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 2 || std::to_string(getppid()) != argv[1]) return 2;

  struct sigaction sa {};
  sa.sa_handler = OnTerm;  // no SA_RESTART: a wait in a system call ends
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);

  std::vector<char> packet(ch::kPacketMax);
  const ssize_t n = ch::Receive(ch::kRunnerFd, packet.data(), packet.size(), Stopping);
  ch::Start start;
  if (n < static_cast<ssize_t>(sizeof start) || packet[0] != ch::kStart) return 2;
  std::memcpy(&start, packet.data(), sizeof start);
  ScriptLimits limits;
  limits.memory_bytes = start.memory_bytes;
  limits.instructions = start.instructions;
  limits.wall = std::chrono::milliseconds(start.wall_ms);

  Limit(RLIMIT_CORE, 0);
#ifndef QVD_SANITIZED
  // Lua's own allocator cap is the limit; this bounds anything besides it.
  // Not under a sanitizer, whose shadow memory is mapped far beyond it.
  Limit(RLIMIT_AS, static_cast<rlim_t>(limits.memory_bytes) + (rlim_t{256} << 20));
#endif

  Proxy host(limits.wall);
  ScriptSandbox sandbox(host, limits, stop);
  const ScriptSandbox::Outcome out = sandbox.Run(
      std::string_view(packet.data() + sizeof start, static_cast<size_t>(n) - sizeof start));
  if (out.kind != ScriptSandbox::Outcome::kStopped && !Stopping()) {
    ch::Outcome o;
    o.outcome = static_cast<uint8_t>(out.kind);
    o.length = out.report.size();
    ch::Send(ch::kRunnerFd, &o, sizeof o, out.report.data(),
             std::min(out.report.size(), ch::kPrintMax), Stopping);
  }
  return 0;
}
