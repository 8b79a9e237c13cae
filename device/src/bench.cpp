/*
 * Turns a bench description in JSON into an immutable Bench and answers what its analog inputs
 * read. FromFile reads the text and hands it to FromJson, which parses it and lets BenchLoader
 * fill a new Bench section by section; Default takes the same path with an empty object. Loading
 * order matters, because later sections override or check what earlier ones set: noise, wires,
 * inputs, events, and last the check for lines driven against each other. Errors inside the loader
 * travel as exceptions and become a null result with a message in FromJson. The loaded bench is
 * const, so readings change only the caller's Rng.
 */
#include "qvd/device/bench.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "model_table.h"
#include "onewire_rom.h"
#include "qvd/protocol/files.h"
#include "qvd/protocol/register_map.h"
#include "qvd/protocol/strict_json.h"
#include "signals.h"

namespace qvd::device {

Bench::Bench() : net_(ModelRows().size()) {
  for (int i = 0; i < kNumDio; ++i) {
    for (auto& nets : net_) nets[i] = 1u << i;
    dio_level_[i] = -1;
  }
}

// The signal without noise, so no random number is drawn. A wired DAC comes first, then a
// generator, then the constant volts. Analog::kGenerated has to stay negative: the test for a DAC
// would otherwise use it as an index into dac. Indices outside 0 to 13 read 0.
double Bench::SignalAt(int ain, const double* dac, int64_t t) const {
  if (ain < 0 || ain >= kNumAin) return 0;
  const Analog& a = ain_[ain];
  return a.dac >= 0 ? dac[a.dac] : a.signal ? a.signal->At(t) : a.volts;
}

namespace {

// Out of the way of constant inputs, whose path then saves no registers.
__attribute__((noinline)) double Generated(const AnalogSignal& s, double noise, Rng& rng,
                                           int64_t t) {
  // The generator is drawn from only when there is noise, so an input with noise 0 leaves the
  // random sequence where it was for the next reading.
  const double v = s.At(t);
  return noise > 0 ? v + rng.Uniform(-noise, noise) : v;
}

}  // namespace

// Gives SignalAt's value plus uniform noise within +-noise. Successive calls with one rng depend
// on their order, so a run repeats only if its readings come in the same sequence.
double Bench::AnalogIn(int ain, const double* dac, Rng& rng, int64_t t) const {
  if (ain < 0 || ain >= kNumAin) return 0;
  const Analog& a = ain_[ain];
  // The one field constant inputs read anyway tells generated ones apart.
  if (a.dac == Analog::kGenerated) return Generated(*a.signal, a.noise, rng, t);
  // Generated inputs have left by now, so a negative dac here means a constant input.
  const double v = a.dac >= 0 ? dac[a.dac] : a.volts;
  return a.noise > 0 ? v + rng.Uniform(-a.noise, a.noise) : v;
}

// The sensor reuses the Analog type, and its volts and noise fields hold kelvin here.
double Bench::InternalKelvin(Rng& rng) const {
  const Analog& a = temperature_;
  return a.noise > 0 ? a.volts + rng.Uniform(-a.noise, a.noise) : a.volts;
}

namespace {

using nlohmann::json;

// Thrown by the parsing helpers and the loader alike; FromJson catches it through std::exception
// and passes on the text, so the message must make sense to whoever wrote the bench.
struct BenchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using proto::CheckKeys;

double Number(const json& v, const std::string& where) {
  if (!v.is_number()) throw BenchError(where + ": expected a number");
  const double d = v.get<double>();
  // NaN would slip through range tests of the form d < low || d > high, as both comparisons are
  // false for it. Callers rely on this check and test only the range.
  if (!std::isfinite(d)) throw BenchError(where + ": expected a finite number");
  return d;
}

// The figure is an amplitude: 0.01 lets a reading stray up to 0.01 volts either way.
double Noise(const json& v, const std::string& where) {
  const double d = Number(v, where);
  if (d < 0 || d > 10) throw BenchError(where + " must be between 0 and 10 volts");
  return d;
}

// The numeric value goes into the key that finds inputs given twice, so the kinds must keep
// distinct values.
enum class Kind { kAin, kDac, kDio };
struct Terminal {
  Kind kind;
  int index;
};

// Resolves a register name (aliases such as FIO1 or EIO0 included) to the
// terminal it names.
Terminal Resolve(const std::string& name, const std::string& where) {
  // An alias is exchanged for the register at its address, so that two names of one line end at
  // the same kind and index. Comparing terminals therefore works where comparing names would not.
  const auto& map = proto::RegisterMap::Builtin();
  const proto::Register* r = map.Find(name);
  if (r && r->alias) r = map.AtAddress(r->address);
  if (r && r->family == "AIN#") return {Kind::kAin, r->index};
  if (r && r->family == "DIO#") return {Kind::kDio, r->index};
  // The digit after "DAC" is the index: "DAC1"[3] - '0' is 1.
  if (r && (r->name == "DAC0" || r->name == "DAC1")) return {Kind::kDac, r->name[3] - '0'};
  throw BenchError(where + ": \"" + name + "\" is not an analog input, DAC or digital line");
}

}  // namespace

// Builds a Bench through static functions that write its private fields. Each one throws on the
// first problem, and the partly filled bench is then dropped, so no caller gets one that failed a
// check.
class BenchLoader {
 public:
  // base_dir: where the files the bench names are found ("": here).
  static std::shared_ptr<const Bench> Load(const json& doc, std::optional<Model> model,
                                           const std::string& base_dir) {
    CheckKeys(
        doc,
        {"seed", "noise", "wires", "inputs", "events", "onewire", "wifi", "network_time_scale"},
        "bench");
    // Bench's constructor is private, which std::make_shared could not reach; hence the explicit
    // new.
    auto bench = std::shared_ptr<Bench>(new Bench());
    if (doc.contains("seed")) {
      // Negative numbers and fractions fail this test, and so does 1.0, which JSON parsing keeps
      // as a floating-point value.
      if (!doc["seed"].is_number_unsigned())
        throw BenchError("bench: seed must be a whole number >= 0");
      bench->seed_ = doc["seed"].get<uint64_t>();
    }
    if (doc.contains("noise")) {
      const double n = Noise(doc["noise"], "bench: noise");
      // Has to come before the wires and inputs: Wire sets a wired input's noise back to 0, and an
      // input's own noise then replaces either value. The temperature sensor is not in ain_ and
      // keeps its own noise.
      for (auto& a : bench->ain_) a.noise = n;
    }
    // The digital lines driven from outside, by the names the file gives them.
    std::unordered_map<int, std::string> written;
    // Only a missing key brings in the default wiring; an empty list means a bench with no wires
    // at all.
    const bool default_wiring = !doc.contains("wires");
    if (!default_wiring) {
      const json& wires = doc["wires"];
      if (!wires.is_array()) throw BenchError("bench: wires must be a list of wires");
      for (const json& w : wires) {
        if (!w.is_array() || w.size() < 2 ||
            !std::all_of(w.begin(), w.end(), [](const json& n) { return n.is_string(); }))
          throw BenchError(
              "bench: each wire is a list of two or more names, such as [\"DAC0\", \"AIN0\"]");
        std::vector<std::string> names;
        for (const json& n : w) names.push_back(n.get<std::string>());
        Wire(*bench, names, -1);
      }
    } else {
      // Each model's default wires go into its own row of net_. The model's enum value serves as
      // the row number, and CheckDrives uses that number to look up the name in ModelRows(), so
      // the enum and the table must keep the same order.
      for (const ModelRow& r : ModelRows()) {
        for (const auto& wire : *r.default_wiring)
          Wire(*bench, {wire.begin(), wire.end()}, static_cast<int>(r.model));
      }
    }
    if (doc.contains("inputs")) {
      const json& inputs = doc["inputs"];
      if (!inputs.is_object()) throw BenchError("bench: inputs must be an object");
      // Two names of one line (FIO0 and DIO0) would be one input given twice.
      std::unordered_map<int, std::string> given;
      for (auto it = inputs.begin(); it != inputs.end(); ++it) {
        const std::string where = "bench: input " + it.key();
        // AIN14 bypasses Resolve because Input handles it by name as the temperature sensor.
        if (it.key() != "AIN14") {
          const Terminal t = Resolve(it.key(), where);
          const auto [at, fresh] = given.emplace(static_cast<int>(t.kind) << 8 | t.index, it.key());
          if (!fresh) throw BenchError(where + ": the same input as " + at->second);
          if (t.kind == Kind::kDio) written[t.index] = it.key();
        }
        Input(*bench, it.key(), it.value(), base_dir);
      }
    }
    if (doc.contains("events")) Events(*bench, doc["events"], &written);
    if (doc.contains("onewire"))
      OneWire(*bench, doc["onewire"]);
    else
      bench->onewire_ = {{8, 0x220000086B5C3A22ull, 23.5}};
    if (doc.contains("wifi")) Wifi(*bench, doc["wifi"]);
    if (doc.contains("network_time_scale")) {
      const double s = Number(doc["network_time_scale"], "bench: network_time_scale");
      if (s < 0 || s > 100) throw BenchError("bench: network_time_scale must be between 0 and 100");
      bench->network_time_scale_ = s;
    }
    // Must run last, since it needs the finished nets together with the levels, signals and events
    // that drive them.
    CheckDrives(*bench, default_wiring, written, model);
    return bench;
  }

 private:
  // model: the one whose wiring it is part of, -1 every model's.
  static void Wire(Bench& b, const std::vector<std::string>& names, int model) {
    // Gives messages a label such as "bench: wire DAC0-AIN0", in the names and order of the file.
    std::string where = "bench: wire";
    for (size_t i = 0; i < names.size(); ++i) where += (i ? "-" : " ") + names[i];
    std::vector<Terminal> t;
    for (const std::string& n : names) t.push_back(Resolve(n, where));
    // Either order of the two names is accepted; after the swap only DAC first needs handling.
    if (t.size() == 2 && t[0].kind == Kind::kAin && t[1].kind == Kind::kDac) std::swap(t[0], t[1]);
    if (t.size() == 2 && t[0].kind == Kind::kDac && t[1].kind == Kind::kAin) {
      Bench::Analog& a = b.ain_[t[1].index];
      // Analog wires are every model's: the models' default wirings share them.
      if (model >= 0 && a.dac == t[0].index) return;
      if (a.dac >= 0)
        throw BenchError(where + ": AIN" + std::to_string(t[1].index) + " is already wired");
      a.dac = t[0].index;
      a.noise = 0;  // a wire carries the DAC's value as it is
      return;
    }
    uint32_t net = 0;
    for (const Terminal& x : t) {
      if (x.kind != Kind::kDio)
        throw BenchError(where +
                         ": a wire joins a DAC to an analog input, or two or more digital lines");
      net |= 1u << x.index;
    }
    // Each distinct line adds one bit, so fewer bits than names means a repeat. FIO0, FIO1 and
    // DIO1 give the mask 3, two bits for three names, and are refused.
    if (static_cast<size_t>(__builtin_popcount(net)) != t.size())
      throw BenchError(where + ": a line is listed twice");
    for (size_t m = 0; m < b.net_.size(); ++m) {
      if (model >= 0 && static_cast<size_t>(model) != m) continue;
      for (const Terminal& x : t) {
        if (b.net_[m][x.index] != 1u << x.index)
          throw BenchError(where + ": a digital line takes one wire");
      }
      for (const Terminal& x : t) b.net_[m][x.index] = net;
    }
  }

  static void Events(Bench& b, const json& events, std::unordered_map<int, std::string>* written) {
    if (!events.is_array()) throw BenchError("bench: events must be a list");
    for (size_t i = 0; i < events.size(); ++i) {
      const json& e = events[i];
      const std::string where = "bench: event " + std::to_string(i);
      if (!e.is_object()) throw BenchError(where + ": expected an object");
      CheckKeys(e, {"at_ms", "line", "level"}, where);
      if (!e.contains("at_ms") || !e.contains("line") || !e.contains("level"))
        throw BenchError(where + ": needs at_ms, line and level");
      const double at = Number(e["at_ms"], where + ": at_ms");
      // Far enough for any run, near enough for the device's 64-bit clock.
      if (at < 0 || at > 1e12) throw BenchError(where + ": at_ms must be between 0 and 1e12");
      if (!e["line"].is_string()) throw BenchError(where + ": line must be a name");
      const Terminal t = Resolve(e["line"].get<std::string>(), where);
      if (t.kind != Kind::kDio) throw BenchError(where + ": the line must be a digital line");
      if (!e["level"].is_number_integer() || (e["level"] != 0 && e["level"] != 1))
        throw BenchError(where + ": level must be 0 or 1");
      // Events keep the resolved line number, so later steps need not look up names again.
      b.events_.push_back({at, t.index, e["level"].get<int>()});
      // emplace leaves an existing name alone: a line also given under inputs keeps that name in
      // messages. Each event line must be entered here, because CheckDrives looks its name up
      // without a fallback.
      written->emplace(t.index, e["line"].get<std::string>());
    }
    // Stable, so events at the same time keep their order in the file: times 5, 2, 5 become 2, 5,
    // 5 with the first listed 5 still ahead.
    std::stable_sort(
        b.events_.begin(), b.events_.end(),
        [](const DigitalEvent& x, const DigitalEvent& y) { return x.at_ms < y.at_ms; });
  }

  // DS1822 sensors by line: {"DIO8": [{"rom": "0x22...", "celsius": 23.5}]}.
  static void OneWire(Bench& b, const json& buses) {
    if (!buses.is_object()) throw BenchError("bench: onewire must be an object of lines");
    // One set for all buses, so a ROM may appear only once on the whole bench, not just once per
    // line. It holds parsed numbers, which makes two spellings of one ROM count as the same.
    std::unordered_set<uint64_t> roms;
    for (auto it = buses.begin(); it != buses.end(); ++it) {
      const std::string where = "bench: onewire " + it.key();
      const Terminal t = Resolve(it.key(), where);
      if (t.kind != Kind::kDio) throw BenchError(where + ": a 1-Wire bus is a digital line");
      if (!it.value().is_array()) throw BenchError(where + ": expected a list of sensors");
      for (size_t i = 0; i < it.value().size(); ++i) {
        const json& s = it.value()[i];
        const std::string at = where + ": sensor " + std::to_string(i);
        if (!s.is_object()) throw BenchError(at + ": expected an object");
        CheckKeys(s, {"rom", "celsius"}, at);
        if (!s.contains("rom") || !s.contains("celsius"))
          throw BenchError(at + ": needs rom and celsius");
        uint64_t rom;
        std::string problem;
        if (!ParseDs1822Rom(s["rom"].is_string() ? s["rom"].get<std::string>() : "", &rom,
                            &problem))
          throw BenchError(at + ": " + problem);
        const double celsius = Number(s["celsius"], at + ": celsius");
        if (celsius < -55 || celsius > 125)
          throw BenchError(at + ": celsius must be between -55 and 125 (the DS1822's range)");
        if (!roms.insert(rom).second)
          throw BenchError(at + ": ROM " + s["rom"].get<std::string>() + " is on the bench twice");
        b.onewire_.push_back({t.index, rom, celsius});
      }
    }
  }

  // A key left out keeps the default bench's networks or versions.
  static void Wifi(Bench& b, const json& wifi) {
    CheckKeys(wifi, {"networks", "firmware_versions"}, "bench: wifi");
    if (wifi.contains("networks")) {
      const json& networks = wifi["networks"];
      if (!networks.is_array()) throw BenchError("bench: wifi: networks must be a list");
      // What the device's registers can hold: longer texts could never be joined.
      const auto& map = proto::RegisterMap::Builtin();
      // A register holds 16 bits, so a text field of count registers has room for 2 * count bytes.
      // The limits are in bytes, not characters: a letter that takes two bytes in UTF-8 counts
      // twice.
      const size_t ssid_max = 2u * map.Find("WIFI_SSID_DEFAULT")->count;
      const size_t password_max = 2u * map.Find("WIFI_PASSWORD_DEFAULT")->count;
      // The listed networks replace the default ones instead of adding to them, and an empty list
      // leaves no network in reach.
      b.wifi_networks_.clear();
      std::unordered_set<std::string> ssids;
      for (size_t i = 0; i < networks.size(); ++i) {
        const json& n = networks[i];
        const std::string where = "bench: wifi: network " + std::to_string(i);
        CheckKeys(n, {"ssid", "password", "rssi"}, where);
        if (!n.contains("ssid") || !n.contains("password") || !n.contains("rssi"))
          throw BenchError(where + ": needs ssid, password and rssi");
        if (!n["ssid"].is_string() || !n["password"].is_string())
          throw BenchError(where + ": ssid and password must be texts");
        WifiNetwork w{n["ssid"].get<std::string>(), n["password"].get<std::string>(),
                      Number(n["rssi"], where + ": rssi")};
        if (w.ssid.empty() || w.ssid.size() > ssid_max)
          throw BenchError(where + ": ssid must have 1 to " + std::to_string(ssid_max) + " bytes");
        if (w.password.size() > password_max)
          throw BenchError(where + ": password must have at most " + std::to_string(password_max) +
                           " bytes");
        if (w.rssi < -120 || w.rssi > 0)
          throw BenchError(where + ": rssi must be between -120 and 0 dBm");
        // The set takes a copy of the name, so w can still be moved into the list afterwards.
        if (!ssids.insert(w.ssid).second)
          throw BenchError(where + ": ssid \"" + w.ssid + "\" is listed twice");
        b.wifi_networks_.push_back(std::move(w));
      }
    }
    if (wifi.contains("firmware_versions")) {
      const json& versions = wifi["firmware_versions"];
      if (!versions.is_array()) throw BenchError("bench: wifi: firmware_versions must be a list");
      // Replaces the default versions in the same way; the new ones stay in the order of the file.
      b.wifi_firmware_.clear();
      for (const json& v : versions) {
        const double d = Number(v, "bench: wifi: firmware_versions");
        if (d <= 0 || d >= 100)
          throw BenchError("bench: wifi: firmware versions must be above 0 and below 100");
        b.wifi_firmware_.push_back(d);
      }
    }
  }

  // A net driven from outside at two of its lines has no level.
  static void CheckDrives(const Bench& b, bool default_wiring,
                          const std::unordered_map<int, std::string>& written,
                          std::optional<Model> model) {
    // One bit per line driven by a constant level, an event or a generator. A line with both a
    // level and events sets the same bit twice and so does not conflict with itself.
    uint32_t driven = 0;
    for (int i = 0; i < Bench::kNumDio; ++i)
      if (b.dio_level_[i] >= 0) driven |= 1u << i;
    for (const DigitalEvent& e : b.events_) driven |= 1u << e.line;
    for (int i = 0; i < Bench::kNumDio; ++i)
      if (b.dio_signal_[i]) driven |= 1u << i;
    // at() throws if the line has no entry. Load enters the digital inputs and Events the event
    // lines, which covers each way a bit gets into driven.
    auto name = [&](int line) { return written.at(line); };
    for (size_t m = 0; m < b.net_.size(); ++m) {
      // With no model given, the nets of all models are checked, so a bench can fail over the
      // default wiring of a model it was not meant for. Passing the model limits the check to that
      // one.
      if (model && static_cast<size_t>(*model) != m) continue;
      for (int i = 0; i < Bench::kNumDio; ++i) {
        const uint32_t both = b.net_[m][i] & driven;
        if (!(driven >> i & 1u) || both == 1u << i) continue;
        const int other = __builtin_ctz(both & ~(1u << i));
        std::string text = "bench: " + name(i) + " and " + name(other) +
                           " are both driven from outside, and a wire joins them";
        if (default_wiring)
          text += std::string(" (the default wiring of the ") + ModelRows()[m].name + ")";
        throw BenchError(text);
      }
    }
  }

  // AIN14 is the internal temperature sensor: kelvin, noise in kelvin too.
  static void Temperature(Bench& b, const json& desc, const std::string& where) {
    // Takes kelvin instead of volts as its key, and a key left out keeps the value the bench
    // started with.
    CheckKeys(desc, {"kelvin", "noise"}, where);
    Bench::Analog& a = b.temperature_;
    if (desc.contains("kelvin")) {
      a.volts = Number(desc["kelvin"], where + ": kelvin");
      if (a.volts < 200 || a.volts > 400)
        throw BenchError(where + ": kelvin must be between 200 and 400");
    }
    if (desc.contains("noise")) {
      a.noise = Number(desc["noise"], where + ": noise");
      if (a.noise < 0 || a.noise > 10)
        throw BenchError(where + ": noise must be between 0 and 10 kelvin");
    }
  }

  static void Input(Bench& b, const std::string& name, const json& desc,
                    const std::string& base_dir) {
    const std::string where = "bench: input " + name;
    if (name == "AIN14") return Temperature(b, desc, where);
    const Terminal t = Resolve(name, where);
    if (t.kind == Kind::kAin) {
      std::set<std::string> keys = AnalogSignalKeys();
      keys.insert({"volts", "noise"});
      CheckKeys(desc, keys, where);
      Bench::Analog& a = b.ain_[t.index];
      // A null result means the description names no generator, and the constant volts are handled
      // below.
      if (auto signal = ParseAnalogSignal(desc, where, base_dir)) {
        if (a.dac >= 0) throw BenchError(where + ": the input is wired to a DAC");
        if (desc.contains("volts"))
          throw BenchError(where + ": volts is a constant signal, and a generator is given too");
        // The input holds a plain pointer while generators_ owns the object. Moving the owner into
        // the list does not move the signal itself, so the pointer stays valid as long as the
        // bench lives.
        a.signal = signal.get();
        a.dac = Bench::Analog::kGenerated;
        b.generators_.push_back(std::move(signal));
      }
      if (desc.contains("volts")) {
        if (a.dac >= 0) throw BenchError(where + ": the input is wired to a DAC");
        a.volts = Number(desc["volts"], where + ": volts");
        if (std::fabs(a.volts) > 10.5) throw BenchError(where + ": volts must be within +-10.5");
      }
      // Applies to wired inputs too: this is how an input on a DAC, silenced by Wire, gets noise
      // of its own.
      if (desc.contains("noise")) a.noise = Noise(desc["noise"], where + ": noise");
    } else if (t.kind == Kind::kDio) {
      std::set<std::string> keys = DigitalSignalKeys();
      keys.insert("level");
      CheckKeys(desc, keys, where);
      b.dio_signal_[t.index] = ParseDigitalSignal(desc, where);
      // A generated line returns early and leaves dio_level_ at -1, so a line has either a
      // constant level or a generator.
      if (b.dio_signal_[t.index]) {
        if (desc.contains("level"))
          throw BenchError(where + ": level is a constant signal, and a generator is given too");
        return;
      }
      // Without a generator the level is required, so an empty object is an error for a digital
      // line, though an analog input accepts one and keeps its settings.
      if (!desc.contains("level") || !desc["level"].is_number_integer() ||
          (desc["level"] != 0 && desc["level"] != 1))
        throw BenchError(where + ": level must be 0 or 1");
      b.dio_level_[t.index] = desc["level"].get<int>();
    } else {
      throw BenchError(where + ": a DAC is an output");
    }
  }
};

// Built on the first call and shared by all later ones; C++ makes the initialisation of a local
// static safe across threads. Nothing is caught here, so default wiring that breaks a rule would
// throw out of this call.
std::shared_ptr<const Bench> Bench::Default() {
  static const std::shared_ptr<const Bench> bench =
      BenchLoader::Load(json::object(), std::nullopt, "");
  return bench;
}

// The boundary where exceptions end: errors from parsing, the loader and the JSON library all
// become null plus a message. error may be null, and it is left untouched on success.
std::shared_ptr<const Bench> Bench::FromJson(const std::string& text, std::string* error,
                                             std::optional<Model> model,
                                             const std::string& base_dir) {
  try {
    return BenchLoader::Load(proto::ParseJson(text), model, base_dir);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
}

std::shared_ptr<const Bench> Bench::FromFile(const std::string& path, std::string* error,
                                             std::optional<Model> model) {
  struct stat st;
  // A directory gets a clear message of its own. If stat fails, the read below fails or succeeds
  // by itself and supplies the reason.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (error) *error = path + " is a directory, not a bench file";
    return nullptr;
  }
  std::string text, why;
  if (!proto::ReadWholeFile(path, kMaxFileBytes, &text, &why)) {
    if (error) *error = "cannot read bench file " + path + ": " + why;
    return nullptr;
  }
  // The files a bench names lie beside it.
  const size_t slash = path.rfind('/');
  // The directory keeps its slash: "benches/a.json" gives "benches/", "/a.json" gives "/", and a
  // bare "a.json" gives the empty string for the current directory.
  auto bench =
      FromJson(text, error, model, slash == std::string::npos ? "" : path.substr(0, slash + 1));
  // FromJson has already set *error when it returned null, so the path can be put in front of its
  // text.
  if (!bench && error) *error = path + ": " + *error;
  return bench;
}

}  // namespace qvd::device
