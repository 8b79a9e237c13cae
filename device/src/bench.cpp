#include "bench.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "qvd/protocol/files.h"
#include "qvd/protocol/register_map.h"
#include "qvd/protocol/strict_json.h"

namespace qvd::device {

uint64_t Rng::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double Rng::Uniform(double lo, double hi) {
  return lo + (hi - lo) * static_cast<double>(Next() >> 11) * 0x1.0p-53;
}

Bench::Bench() {
  for (int i = 0; i < kNumDio; ++i) {
    dio_peer_[i] = -1;
    dio_level_[i] = -1;
  }
}

double Bench::AnalogIn(int ain, const double* dac, Rng& rng) const {
  if (ain < 0 || ain >= kNumAin) return 0;
  const Analog& a = ain_[ain];
  const double v = a.dac >= 0 ? dac[a.dac] : a.volts;
  return a.noise > 0 ? v + rng.Uniform(-a.noise, a.noise) : v;
}

int Bench::DigitalIn(int line, uint32_t outputs, uint32_t levels) const {
  if (line < 0 || line >= kNumDio) return 1;
  if (dio_level_[line] >= 0) return dio_level_[line];
  const int peer = dio_peer_[line];
  if (peer >= 0 && (outputs >> peer & 1u)) return static_cast<int>(levels >> peer & 1u);
  return 1;
}

namespace {

using nlohmann::json;

struct BenchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using proto::CheckKeys;

double Number(const json& v, const std::string& where) {
  if (!v.is_number()) throw BenchError(where + ": expected a number");
  const double d = v.get<double>();
  if (!std::isfinite(d)) throw BenchError(where + ": expected a finite number");
  return d;
}

double Noise(const json& v, const std::string& where) {
  const double d = Number(v, where);
  if (d < 0 || d > 10) throw BenchError(where + " must be between 0 and 10 volts");
  return d;
}

enum class Kind { kAin, kDac, kDio };
struct Terminal {
  Kind kind;
  int index;
};

// Resolves a register name (aliases such as FIO1 or EIO0 included) to the
// terminal it names.
Terminal Resolve(const std::string& name, const std::string& where) {
  const auto& map = proto::RegisterMap::Builtin();
  const proto::Register* r = map.Find(name);
  if (r && r->alias) r = map.AtAddress(r->address);
  if (r && r->family == "AIN#") return {Kind::kAin, r->index};
  if (r && r->family == "DIO#") return {Kind::kDio, r->index};
  if (r && (r->name == "DAC0" || r->name == "DAC1")) return {Kind::kDac, r->name[3] - '0'};
  throw BenchError(where + ": \"" + name + "\" is not an analog input, DAC or digital line");
}

}  // namespace

class BenchLoader {
 public:
  static std::shared_ptr<const Bench> Load(const json& doc) {
    CheckKeys(doc, {"seed", "noise", "wires", "inputs"}, "bench");
    auto bench = std::shared_ptr<Bench>(new Bench());
    if (doc.contains("seed")) {
      if (!doc["seed"].is_number_unsigned())
        throw BenchError("bench: seed must be a whole number >= 0");
      bench->seed_ = doc["seed"].get<uint64_t>();
    }
    if (doc.contains("noise")) {
      const double n = Noise(doc["noise"], "bench: noise");
      for (auto& a : bench->ain_) a.noise = n;
    }
    if (doc.contains("wires")) {
      const json& wires = doc["wires"];
      if (!wires.is_array()) throw BenchError("bench: wires must be a list of pairs");
      for (const json& w : wires) {
        if (!w.is_array() || w.size() != 2 || !w[0].is_string() || !w[1].is_string())
          throw BenchError("bench: each wire is a pair of names, such as [\"DAC0\", \"AIN0\"]");
        Wire(*bench, w[0].get<std::string>(), w[1].get<std::string>());
      }
    } else {
      Wire(*bench, "DAC0", "AIN0");
      Wire(*bench, "DAC1", "AIN1");
      Wire(*bench, "FIO0", "FIO1");
    }
    if (doc.contains("inputs")) {
      const json& inputs = doc["inputs"];
      if (!inputs.is_object()) throw BenchError("bench: inputs must be an object");
      for (auto it = inputs.begin(); it != inputs.end(); ++it) Input(*bench, it.key(), it.value());
    }
    return bench;
  }

 private:
  static void Wire(Bench& b, const std::string& from, const std::string& to) {
    const std::string where = "bench: wire " + from + "-" + to;
    Terminal x = Resolve(from, where), y = Resolve(to, where);
    if (x.kind == Kind::kAin && y.kind == Kind::kDac) std::swap(x, y);
    if (x.kind == Kind::kDac && y.kind == Kind::kAin) {
      if (b.ain_[y.index].dac >= 0) throw BenchError(where + ": " + to + " is already wired");
      b.ain_[y.index].dac = x.index;
      b.ain_[y.index].noise = 0;  // a wire carries the DAC's value as it is
      return;
    }
    if (x.kind == Kind::kDio && y.kind == Kind::kDio && x.index != y.index) {
      if (b.dio_peer_[x.index] >= 0 || b.dio_peer_[y.index] >= 0)
        throw BenchError(where + ": a digital line takes one wire");
      b.dio_peer_[x.index] = y.index;
      b.dio_peer_[y.index] = x.index;
      return;
    }
    throw BenchError(where + ": a wire joins a DAC to an analog input or two digital lines");
  }

  static void Input(Bench& b, const std::string& name, const json& desc) {
    const std::string where = "bench: input " + name;
    const Terminal t = Resolve(name, where);
    if (t.kind == Kind::kAin) {
      CheckKeys(desc, {"volts", "noise"}, where);
      Bench::Analog& a = b.ain_[t.index];
      if (desc.contains("volts")) {
        if (a.dac >= 0) throw BenchError(where + ": the input is wired to a DAC");
        a.volts = Number(desc["volts"], where + ": volts");
        if (std::fabs(a.volts) > 10.5) throw BenchError(where + ": volts must be within +-10.5");
      }
      if (desc.contains("noise")) a.noise = Noise(desc["noise"], where + ": noise");
    } else if (t.kind == Kind::kDio) {
      CheckKeys(desc, {"level"}, where);
      if (!desc.contains("level") || !desc["level"].is_number_integer() ||
          (desc["level"] != 0 && desc["level"] != 1))
        throw BenchError(where + ": level must be 0 or 1");
      b.dio_level_[t.index] = desc["level"].get<int>();
    } else {
      throw BenchError(where + ": a DAC is an output");
    }
  }
};

std::shared_ptr<const Bench> Bench::Default() {
  static const std::shared_ptr<const Bench> bench = BenchLoader::Load(json::object());
  return bench;
}

std::shared_ptr<const Bench> Bench::FromJson(const std::string& text, std::string* error) {
  try {
    return BenchLoader::Load(proto::ParseJson(text));
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
}

std::shared_ptr<const Bench> Bench::FromFile(const std::string& path, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (error) *error = path + " is a directory, not a bench file";
    return nullptr;
  }
  std::string text;
  if (!proto::ReadWholeFile(path, &text, nullptr)) {
    if (error) *error = "cannot read bench file " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  auto bench = FromJson(text, error);
  if (!bench && error) *error = path + ": " + *error;
  return bench;
}

}  // namespace qvd::device
