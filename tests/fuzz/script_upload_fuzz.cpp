// Runs arbitrary bytes as a device script in the sandbox, with small
// limits and a host that answers every access. Whatever the bytes, the run
// ends, and a script that did not end on its own says why. The sandbox runs
// in-process here, as the device's runner runs it: each input ends well
// within a second unless something loops where the sandbox cannot stop it,
// which libFuzzer's -timeout (tests/fuzz/run) then reports as a hang.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "subsystems/script_sandbox.h"

namespace {

using namespace qvd::device;

// Ends a script that keeps calling the device, which no limit stops: after
// 2000 calls, or once it has run for a second.
class Host : public ScriptHost {
 public:
  explicit Host(std::atomic<bool>& stop)
      : stop_(stop), end_(std::chrono::steady_clock::now() + std::chrono::seconds(1)) {}
  void Print(std::string_view) override { Call(); }
  int64_t TickMs() override { return Call(); }
  int Access(int address, int, bool write, double* value) override {
    Call();
    if (!write) *value = address % 7;
    return address % 5 == 0 ? 2602 : 0;
  }
  const char* ErrorText(int) override { return "refused"; }
  void Idle(std::chrono::nanoseconds) override { Call(); }

 private:
  int64_t Call() {
    if (++calls_ > 2000 || std::chrono::steady_clock::now() > end_) stop_ = true;
    return calls_;
  }
  std::atomic<bool>& stop_;
  const std::chrono::steady_clock::time_point end_;
  int64_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptLimits limits;
  limits.memory_bytes = 256 * 1024;
  limits.instructions = 20000;
  limits.wall = std::chrono::milliseconds(100);
  std::atomic<bool> stop{false};
  Host host(stop);
  ScriptSandbox sandbox(host, limits, stop);
  const ScriptSandbox::Outcome out =
      sandbox.Run(std::string_view(reinterpret_cast<const char*>(data), size));
  const bool said = !out.report.empty() && out.report.back() == '\n';
  if ((out.kind == ScriptSandbox::Outcome::kError || out.kind == ScriptSandbox::Outcome::kLimit) !=
      said)
    std::abort();
  return 0;
}
