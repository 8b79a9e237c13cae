// The watchdog: when the host falls silent for the timeout, the device
// restarts or puts its outputs in a safe state. It runs with the power-up
// settings it took at its last start, so writing them changes nothing until
// the next one.
#include <algorithm>

#include "models.h"

namespace qvd::device {

namespace {

enum Setting {
  kEnable,
  kTimeout,
  kStartupDelay,
  kStrict,
  kKey,
  kReset,
  kDio,
  kDioState,
  kDioDirection,
  kDioInhibit,
  kDac0Enable,
  kDac0,
  kDac1Enable,
  kDac1,
  kNumSettings
};

constexpr const char* kSettingNames[kNumSettings] = {
    "ENABLE",       "TIMEOUT_S",  "STARTUP_DELAY_S", "STRICT_ENABLE", "STRICT_KEY",
    "RESET_ENABLE", "DIO_ENABLE", "DIO_STATE",       "DIO_DIRECTION", "DIO_INHIBIT",
    "DAC0_ENABLE",  "DAC0",       "DAC1_ENABLE",     "DAC1"};

Tick Seconds(double s) { return static_cast<Tick>(s) * kTicksPerSecond; }

class Watchdog : public WatchdogSubsystem {
 public:
  explicit Watchdog(Engine& e)
      : WatchdogSubsystem(e),
        dac_{&e.Need("DAC0"), &e.Need("DAC1")},
        key_reg_(e.Need("WATCHDOG_STRICT_KEY")) {
    for (int i = 0; i < kNumSettings; ++i)
      settings_[i] = &e.Need(std::string("WATCHDOG_") + kSettingNames[i] + "_DEFAULT");
  }

  void Bind(const Register& r, Behaviour& b) override {
    if (&r != &key_reg_) return;
    b.write = [this, &r](const uint8_t* data, size_t) {
      if (strict_ && proto::DecodeValue(r.type, data) == key_) Feed();
    };
  }

  void PowerUp() override {
    for (int i = 0; i < kNumSettings; ++i) v_[i] = engine_.Value(*settings_[i]);
    timeout_ = Seconds(v_[kTimeout]);
    period_ = Seconds(v_[kStartupDelay]) + timeout_;
    running_ = v_[kEnable] != 0 && timeout_ > 0;
    strict_ = v_[kStrict] != 0;
    key_ = v_[kKey];
    quiet_from_ = engine_.present() + Seconds(v_[kStartupDelay]);
    spent_ = false;
    restarted_ = false;
  }

  Tick Due(Tick now) const override {
    if (!running_ || spent_) return kNever;
    const Tick due = quiet_from_ + timeout_;
    // Restart after restart with nobody there: each would only redo the
    // last, so only the last is made.
    if (restarted_ && due <= now) return due + (now - due) / period_ * period_;
    return due;
  }

  void Fire() override {
    if (v_[kReset] != 0) {
      engine_.Reboot();  // which starts the watchdog over, from the same settings
      restarted_ = true;
    } else {
      spent_ = true;  // once per silence
    }
    if (v_[kDio] != 0) {
      Lines& lines = engine_.lines();
      const uint32_t m = lines.digital() & ~static_cast<uint32_t>(v_[kDioInhibit]);
      const uint32_t direction = static_cast<uint32_t>(v_[kDioDirection]);
      const uint32_t state = static_cast<uint32_t>(v_[kDioState]);
      lines.SetOutputs((lines.outputs() & ~m) | (direction & m),
                       (lines.latches() & ~m) | (state & m), engine_.present());
    }
    if (v_[kDac0Enable] != 0) engine_.Poke(*dac_[0], v_[kDac0]);
    if (v_[kDac1Enable] != 0) engine_.Poke(*dac_[1], v_[kDac1]);
  }

  void Command() override {
    if (!strict_) Feed();
  }

 private:
  void Feed() {
    quiet_from_ = std::max(quiet_from_, engine_.present());
    spent_ = false;
    restarted_ = false;
  }

  const Register* settings_[kNumSettings];
  const Register* dac_[2];
  const Register& key_reg_;
  // As taken at power-up.
  double v_[kNumSettings] = {};
  Tick timeout_ = 0, period_ = 0;
  bool running_ = false, strict_ = false;
  double key_ = 0;
  // The silence counts from here: the end of the start-up delay, or the
  // last command that fed it.
  Tick quiet_from_ = 0;
  bool spent_ = false;      // fired without a restart; waits for a command
  bool restarted_ = false;  // its last firing restarted the device, and nothing was heard since
};

}  // namespace

std::unique_ptr<Subsystem> MakeWatchdog(Engine& e) { return std::make_unique<Watchdog>(e); }

}  // namespace qvd::device
