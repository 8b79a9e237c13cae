// The device's subsystems, one per file; each owns the registers whose owner
// field names it and binds its behaviour to them when the engine is built.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../engine.h"
#include "../lines.h"
#include "qvd/protocol/values.h"

namespace qvd::device {

// What the analog inputs see of the analog outputs.
class DacSubsystem : public Subsystem {
 public:
  using Subsystem::Subsystem;
  virtual double Output(int channel) = 0;  // volts
};

// What an analog input reads at tick t: the bench's signal against ground
// or the negative channel (199: ground), limited to the range. Command
// reads and the stream share it.
double MeasureAin(const Bench& bench, int ain, int negative, double range, const double* dac,
                  Rng& rng, Tick t);

// SYSTEM_TIMER_20HZ at a time: 20 counts a second from the device's start.
inline uint32_t Timer20Hz(Tick t) { return static_cast<uint32_t>(t / (kTicksPerSecond / 20)); }

// The factory calibration record of the model's unit with this serial
// number (calibration.cpp): what calibration memory holds.
std::vector<float> CalibrationRecord(Model model, uint32_t serial);
// Volts a DAC puts out for a 16-bit code, by the record; allocates nothing.
double DacCodeToVolts(Model model, uint32_t serial, int dac, uint16_t code);

// Extended digital features: waveforms on the lines, their read-outs.
class DioEfSubsystem : public Subsystem {
 public:
  using Subsystem::Subsystem;
  // DIO#_EF_READ_A of the line at t.
  virtual uint32_t ReadA(int line, Tick t) = 0;
};

// Stream-out channels 0-3: a loop of values each, played one per scan.
class StreamOutSubsystem : public Subsystem {
 public:
  using Subsystem::Subsystem;
  static constexpr int kChannels = 4;
  // The register an enabled channel drives, or null: disabled or no
  // valid target.
  virtual const Register* Target(int channel) = 0;
  // A stream that scans the channel starts (from its loop's beginning) or ends.
  virtual void Scanning(int channel, bool on) = 0;
  // The value of the next scan; false while the channel has no loop.
  virtual bool Next(int channel, double* value) = 0;
  // m scans at once, in O(1); *last: the value of the last of them.
  virtual bool Skip(int channel, uint64_t m, double* last) = 0;
};

// The stream engine. Times are core ticks since the device's start.
class StreamSubsystem : public Subsystem {
 public:
  using Subsystem::Subsystem;
  virtual size_t Take(uint8_t* out, size_t cap, Tick now) = 0;
  virtual Tick NextDue(Tick now) = 0;  // kNever: nothing runs, nothing to tell
  virtual void SetChannelLimit(double samples_per_second) = 0;
  // A stream channel presents the token read from STREAM_CHANNEL_TOKEN.
  virtual bool ClaimChannel(const uint8_t* token, size_t size) = 0;
  virtual void Report(StreamReport* report, size_t max_recent) const = 0;
};

// A network interface on the emulated LAN. Restarts, leases and
// associations take time: its CatchUp runs what has come due.
class LanInterface : public Subsystem {
 public:
  using Subsystem::Subsystem;
  // Fills in its part of the snapshot.
  virtual void Report(NetworkState* n) = 0;
};

// The watchdog. The engine asks it before each request when it fires and
// makes it fire as of that time, then tells it of the request.
class WatchdogSubsystem : public Subsystem {
 public:
  using Subsystem::Subsystem;
  // When it fires next if no command comes before now; kNever: it does not.
  virtual Tick Due(Tick now) const = 0;
  // Fires as of the engine's present.
  virtual void Fire() = 0;
  // A command has come, at the engine's present.
  virtual void Command() = 0;
};

// Registers a subsystem sets together (at power-up, on an apply command),
// looked up once when the subsystem is built: to fixed values, or to the
// contents of other registers (a current value to its power-up setting).
class Presets {
 public:
  explicit Presets(Engine& e) : engine_(e) {}

  void Set(const std::string& name, double value) {
    values_.push_back({&engine_.Need(name), value});
  }
  // Registers of one size: their bytes are copied.
  void Copy(const std::string& to, const std::string& from) {
    const Register& t = engine_.Need(to);
    const Register& f = engine_.Need(from);
    if (t.count != f.count) throw MapMismatch(to + " and " + from + " differ in size");
    copies_.push_back({&t, &f});
  }

  void Apply() const {
    for (const Value& v : values_) engine_.SetValue(*v.reg, v.value);
    for (const Pair& c : copies_)
      std::memcpy(engine_.Bytes(*c.to), engine_.Bytes(*c.from), 2u * c.to->count);
  }

 private:
  struct Value {
    const Register* reg;
    double value;
  };
  struct Pair {
    const Register* to;
    const Register* from;
  };
  Engine& engine_;
  std::vector<Value> values_;
  std::vector<Pair> copies_;
};

// MAC address register bytes: two zero bytes, then a locally administered
// address made from the serial number (ethernet.cpp).
void MacAddress(uint32_t serial, bool wifi, uint8_t* out);

}  // namespace qvd::device
