// The bench the device sits on: what is wired to what and the signal on
// each input. Immutable once loaded, so devices of one process share it;
// each device draws its noise from its own seeded generator, so a run
// repeats exactly.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qvd/device/device.h"

namespace qvd::device {

// splitmix64: tiny, seedable and the same on every platform. Inline: a
// streamed input draws once a sample.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double Uniform(double lo, double hi) {  // [lo, hi)
    return lo + (hi - lo) * static_cast<double>(Next() >> 11) * 0x1.0p-53;
  }

 private:
  uint64_t state_;
};

class AnalogSignal;
class DigitalSignal;

// A digital input that the bench sets to a level at a time after the
// device's start.
struct DigitalEvent {
  double at_ms;
  int line;
  int level;
};

// A DS1822 temperature sensor on the 1-Wire bus of a line.
struct OneWireSensor {
  int line;
  uint64_t rom;  // sent low byte first: family code 0x22, serial, CRC-8
  double celsius;
};

// An access point on the emulated LAN that a WiFi module can join.
struct WifiNetwork {
  std::string ssid;
  std::string password;
  double rssi;  // dBm, as the module sees it
};

class Bench {
 public:
  static constexpr int kNumAin = 14;
  static constexpr int kNumDac = 2;
  static constexpr int kNumDio = 23;
  static constexpr double kDefaultNoise = 0.0005;  // volts, amplitude of unwired inputs
  static constexpr uint64_t kDefaultSeed = 1;
  static constexpr double kDefaultKelvin = 297.15;  // AIN14, the device's own temperature

  // Each model's default wiring (model_table.cpp); small noise on the rest.
  // One DS1822 at 23.5 C on DIO8 (ROM 0x220000086B5C3A22).
  // One WiFi network, "MyNetwork" with the key "ExampleKey" at -45 dBm;
  // firmware 3.12 and 3.15 on offer; network delays as on hardware.
  static std::shared_ptr<const Bench> Default();
  // Strict: unknown keys, unknown names and conflicting wires are errors.
  // Two outside drives on one net are checked on model's wiring, or on
  // every model's without one. Relative paths of the files it names start at
  // base_dir ("": here).
  static std::shared_ptr<const Bench> FromJson(const std::string& text, std::string* error,
                                               std::optional<Model> model = std::nullopt,
                                               const std::string& base_dir = "");
  // A regular file of at most kMaxFileBytes.
  static std::shared_ptr<const Bench> FromFile(const std::string& path, std::string* error,
                                               std::optional<Model> model = std::nullopt);
  static constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;

  uint64_t seed() const { return seed_; }
  // Volts on analog input `ain` at tick t (80 MHz core ticks since the
  // device's start) while the DACs put out dac[0] and dac[1].
  double AnalogIn(int ain, const double* dac, Rng& rng, int64_t t) const;
  // The same without noise: it draws none, so watchers may ask.
  double SignalAt(int ain, const double* dac, int64_t t) const;
  // The DAC wired to analog input `ain`, or -1.
  int WiredDac(int ain) const { return ain_[ain].dac; }
  // What AIN14, the internal temperature sensor, reads: kelvin.
  double InternalKelvin(Rng& rng) const;
  // The lines wired together with `line` on this model, itself included,
  // one bit per line. The default wiring depends on the model.
  uint32_t Net(Model model, int line) const { return net_[static_cast<size_t>(model)][line]; }
  // The level a bench input holds the line at before any event, -1 none.
  int InputLevel(int line) const { return dio_level_[line]; }
  // The generator that drives the line from outside (a clock, a pattern),
  // or null.
  const DigitalSignal* Generator(int line) const { return dio_signal_[line].get(); }
  // In time order; at one time, in the file's order.
  const std::vector<DigitalEvent>& events() const { return events_; }
  // Every 1-Wire sensor, in the file's order.
  const std::vector<OneWireSensor>& onewire_sensors() const { return onewire_; }
  // The access points in reach, and the WiFi firmware versions the update
  // server offers.
  const std::vector<WifiNetwork>& wifi_networks() const { return wifi_networks_; }
  const std::vector<double>& wifi_firmware_versions() const { return wifi_firmware_; }
  // Every delay of the emulated network (interface restarts, leases,
  // association, firmware updates) is multiplied by this.
  double network_time_scale() const { return network_time_scale_; }

 private:
  struct Analog {
    static constexpr int kGenerated = -2;
    int dac = -1;      // DAC wired to it, or -1, or kGenerated: `signal` drives it
    double volts = 0;  // constant signal when not wired
    double noise = kDefaultNoise;
    const AnalogSignal* signal = nullptr;  // in place of volts, when set (in generators_)
  };
  Analog ain_[kNumAin];
  Analog temperature_{-1, kDefaultKelvin, 0, nullptr};  // in kelvin
  std::vector<std::shared_ptr<const AnalogSignal>> generators_;
  std::vector<std::array<uint32_t, kNumDio>> net_;  // by Model
  int dio_level_[kNumDio];                          // external drive, -1 none
  std::shared_ptr<const DigitalSignal> dio_signal_[kNumDio];
  std::vector<DigitalEvent> events_;
  std::vector<OneWireSensor> onewire_;
  std::vector<WifiNetwork> wifi_networks_ = {{"MyNetwork", "ExampleKey", -45}};
  std::vector<double> wifi_firmware_ = {3.12, 3.15};
  double network_time_scale_ = 1;
  uint64_t seed_ = kDefaultSeed;

  Bench();
  friend class BenchLoader;
};

}  // namespace qvd::device
