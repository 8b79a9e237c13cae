// Device scripts: the source uploaded through the LUA_ registers runs in
// the sandbox on a thread of the device's own, and its print output goes
// to a bounded debug buffer. The script takes the engine's lock only
// around each register access, so requests are served while it runs.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "models.h"
#include "script_sandbox.h"

namespace qvd::device {

namespace {

// Print output waiting for the host, oldest first. What does not fit is
// dropped and counted, and a line says how much once there is room.
class DebugBuffer {
 public:
  static constexpr size_t kCapacity = 4096;

  void Enable(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = on;
  }
  // A stopped script's last words come too late: they are not taken.
  void Print(std::string_view text, const std::atomic<bool>& stopped) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled_ && !stopped) Add(text);
  }
  // Why a script ended: shown whether print output is enabled or not.
  void Report(std::string_view text, const std::atomic<bool>& stopped) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped) Add(text);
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
  void Add(std::string_view text) {
    Note();
    if (dropped_ == 0 && data_.size() + text.size() <= kCapacity)
      data_.append(text);
    else
      dropped_ += text.size();  // after the note that is still to come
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

// One run of a script, on its own thread.
class Run final : public ScriptHost {
 public:
  Run(Engine& engine, DebugBuffer& debug, const ScriptLimits& limits, std::string source)
      : engine_(engine),
        debug_(debug),
        limits_(limits),
        source_(std::move(source)),
        out_of_range_(engine.Code("QVDE_VALUE_OUT_OF_RANGE")) {
    thread_ = std::thread([this] { Main(); });
  }
  ~Run() override {
    Stop();
    thread_.join();
  }

  // Under the engine's lock when a request stops it, so that no register
  // access of the script follows the request's reply.
  void Stop() {
    stop_ = true;
    { std::lock_guard<std::mutex> lock(idle_mutex_); }
    idle_.notify_all();
  }
  bool running() const { return !done_; }
  bool finished() const { return done_; }

  void Print(std::string_view text) override { debug_.Print(text, stop_); }
  int64_t TickMs() override { return engine_.TickAt(engine_.Now()) / (kTicksPerSecond / 1000); }
  int Access(int address, int type, bool write, double* value) override {
    uint8_t bytes[4] = {};
    if (write && !proto::EncodeValue(type, *value, bytes)) return out_of_range_;
    const int code = engine_.ScriptAccess(address, type == 0 ? 1 : 2, write, bytes, stop_);
    if (code == 0 && !write) *value = proto::DecodeValue(type, bytes);
    return code;
  }
  const char* ErrorText(int code) override {
    const proto::ErrorInfo* e = engine_.map().Error(code);
    return e ? e->text.c_str() : "refused";
  }
  void Idle(std::chrono::nanoseconds most) override {
    std::unique_lock<std::mutex> lock(idle_mutex_);
    idle_.wait_for(lock, most, [this] { return stop_.load(); });
  }

 private:
  void Main() {
    ScriptSandbox sandbox(*this, limits_, stop_);
    const ScriptSandbox::Outcome out = sandbox.Run(source_);
    if (!out.report.empty()) debug_.Report(out.report, stop_);
    done_ = true;
  }

  Engine& engine_;
  DebugBuffer& debug_;
  const ScriptLimits limits_;
  const std::string source_;
  const int out_of_range_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::mutex idle_mutex_;
  std::condition_variable idle_;
  std::thread thread_;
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

  // The engine calls it before destroying any subsystem. Stopped under the
  // lock, no script makes another access (so none reboots the device and
  // touches the runs here); they are joined without it, as a script may
  // be waiting for it.
  void Shutdown() override {
    engine_.Locked([this] { Stop(); });
    retired_.clear();
  }

 private:
  bool Complete() const { return written_ == source_.size(); }

  void Start() {
    Stop();
    current_ = std::make_unique<Run>(engine_, debug_, limits_, source_);
  }

  // Under the engine's lock, which the script may be waiting for: a run
  // that has not ended yet is joined later, once it has.
  void Stop() {
    if (current_) {
      current_->Stop();
      retired_.push_back(std::move(current_));
    }
    retired_.erase(std::remove_if(retired_.begin(), retired_.end(),
                                  [](const std::unique_ptr<Run>& r) { return r->finished(); }),
                   retired_.end());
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
  std::unique_ptr<Run> current_;
  std::vector<std::unique_ptr<Run>> retired_;
};

}  // namespace

std::unique_ptr<Subsystem> MakeScript(Engine& e) { return std::make_unique<Script>(e); }

}  // namespace qvd::device
