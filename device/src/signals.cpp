#include "signals.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "lines.h"
#include "model_table.h"
#include "qvd/device/bench.h"
#include "qvd/protocol/files.h"
#include "qvd/protocol/strict_json.h"

namespace qvd::device {

namespace {

using nlohmann::json;

constexpr double kMaxVolts = 10.5;
// A period of about 12 days at most, so that edge times stay far inside
// the 64-bit tick count.
constexpr double kMinHz = 1e-6;
constexpr size_t kMaxBits = 1 << 20;
constexpr double kTwoPi = 6.283185307179586;

struct SignalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The fastest scan rate of any model: a bench serves them all.
double FastestRate() {
  double r = 0;
  for (const ModelRow& m : ModelRows())
    for (double x : m.stream_rates) r = std::max(r, x);
  return r;
}

std::string Hz(double f) {
  char b[32];
  std::snprintf(b, sizeof b, "%g Hz", f);
  return b;
}

double Number(const json& obj, const char* key, const std::string& where) {
  const json& v = obj[key];
  if (!v.is_number() || !std::isfinite(v.get<double>()))
    throw SignalError(where + ": " + key + " must be a number");
  return v.get<double>();
}

double Optional(const json& obj, const char* key, double fallback, const std::string& where) {
  return obj.contains(key) ? Number(obj, key, where) : fallback;
}

double Required(const json& obj, const char* key, const std::string& where) {
  if (!obj.contains(key)) throw SignalError(where + ": needs " + key);
  return Number(obj, key, where);
}

bool Loop(const json& obj, const std::string& where) {
  if (!obj.contains("loop")) return true;
  if (!obj["loop"].is_boolean()) throw SignalError(where + ": loop must be true or false");
  return obj["loop"].get<bool>();
}

// Fast enough for any stream to see it without aliasing.
double Frequency(const json& obj, const std::string& where) {
  const double f = Required(obj, "frequency", where);
  const double top = FastestRate() / 2;
  if (!(f >= kMinHz) || f > top)
    throw SignalError(where + ": frequency must be from " + Hz(kMinHz) + " to " + Hz(top) +
                      ", half the fastest stream rate");
  return f;
}

double Rate(const json& obj, const std::string& where) {
  const double r = Required(obj, "rate", where);
  if (!(r >= kMinHz) || r > FastestRate())
    throw SignalError(where + ": rate must be from " + Hz(kMinHz) + " to " + Hz(FastestRate()) +
                      ", the fastest stream rate");
  return r;
}

// Steps of equal length on the core clock: step i starts at
// llround((i + shift) * length), so that edges fall on whole ticks and
// no error adds up over many periods.
struct Grid {
  double length;  // ticks
  double shift = 0;

  int64_t Start(int64_t i) const { return std::llround((static_cast<double>(i) + shift) * length); }
  // The step that holds t: the last one starting at or before it.
  int64_t Index(int64_t t) const {
    auto i = static_cast<int64_t>(std::floor(static_cast<double>(t) / length - shift));
    while (Start(i) > t) --i;
    while (Start(i + 1) <= t) ++i;
    return i;
  }
};

// A phase in degrees as a fraction of a period, in [0, 1).
double Cycles(double phase_deg) { return phase_deg / 360 - std::floor(phase_deg / 360); }

enum class Shape { kSine, kSquare, kTriangle, kSawtooth };

class Periodic : public AnalogSignal {
 public:
  Periodic(Shape shape, double amplitude, double offset, double frequency, double phase_deg,
           double duty)
      : shape_(shape),
        amplitude_(amplitude),
        offset_(offset),
        period_(kTicksPerSecond / frequency),
        phase_(Cycles(phase_deg)),
        duty_(duty) {}

  double At(int64_t t) const override {
    // The period's fraction from the tick count itself: exact however long the run.
    double u = std::fmod(static_cast<double>(t), period_) / period_ + phase_;
    u -= std::floor(u);
    double s = 0;
    switch (shape_) {
      case Shape::kSine: s = std::sin(kTwoPi * u); break;
      case Shape::kSquare: s = u < duty_ ? 1 : -1; break;
      case Shape::kTriangle: s = u < 0.5 ? 4 * u - 1 : 3 - 4 * u; break;
      case Shape::kSawtooth: s = 2 * u - 1; break;
    }
    return offset_ + amplitude_ * s;
  }

 private:
  Shape shape_;
  double amplitude_, offset_, period_, phase_, duty_;
};

// Samples played at a rate: each holds until the next; past the end the
// last holds, unless they loop.
class Samples : public AnalogSignal {
 public:
  Samples(std::vector<float> v, double rate, bool loop)
      : v_(std::move(v)), grid_{kTicksPerSecond / rate}, loop_(loop) {}

  double At(int64_t t) const override {
    const auto n = static_cast<int64_t>(v_.size());
    int64_t i = std::max<int64_t>(0, grid_.Index(t));
    if (i >= n) i = loop_ ? i % n : n - 1;
    return v_[static_cast<size_t>(i)];
  }

 private:
  std::vector<float> v_;  // ample for 16-bit samples, and half the memory
  Grid grid_;
  bool loop_;
};

// High for the duty part of each period; phase 0 rises at time 0.
class Clock : public DigitalSignal {
 public:
  Clock(double frequency, double duty, double phase_deg)
      : grid_{kTicksPerSecond / frequency, -Cycles(phase_deg)}, duty_(duty) {}

  int LevelAt(int64_t t) const override { return t < Fall(grid_.Index(t)) ? 1 : 0; }
  int64_t NextEdge(int64_t after) const override {
    const int64_t k = grid_.Index(after);
    const int64_t f = Fall(k);
    return f > after ? f : grid_.Start(k + 1);
  }
  bool Rises(int64_t a, int64_t b, uint64_t* n) const override {
    *n = b > a ? static_cast<uint64_t>(grid_.Index(b) - grid_.Index(a)) : 0;
    return true;
  }

 private:
  int64_t Fall(int64_t k) const {
    return std::llround((static_cast<double>(k) + grid_.shift + duty_) * grid_.length);
  }
  Grid grid_;
  double duty_;
};

// Bits at a rate from time 0; past the end the last holds, unless they loop.
class Pattern : public DigitalSignal {
 public:
  Pattern(const std::string& bits, double rate, bool loop)
      : grid_{kTicksPerSecond / rate}, loop_(loop), n_(static_cast<int64_t>(bits.size())) {
    for (char c : bits) bits_.push_back(c == '1');
    // Steps from each bit to the next that differs (0: none), over the
    // end when looping.
    const int64_t span = loop ? 2 * n_ : n_;
    std::vector<int64_t> next(static_cast<size_t>(span), -1);
    for (int64_t j = span - 2; j >= 0; --j) next[j] = Bit(j + 1) != Bit(j) ? j + 1 : next[j + 1];
    for (int64_t j = 0; j < n_; ++j) change_.push_back(next[j] < 0 ? 0 : next[j] - j);
  }

  int LevelAt(int64_t t) const override { return Bit(Position(grid_.Index(t))); }
  int64_t NextEdge(int64_t after) const override {
    const int64_t i = std::max<int64_t>(0, grid_.Index(after));
    if (!loop_ && i >= n_) return kNoEdge;
    const int64_t d = change_[static_cast<size_t>(i % n_)];
    return d ? grid_.Start(i + d) : kNoEdge;
  }

 private:
  int Bit(int64_t j) const { return bits_[static_cast<size_t>(j % n_)]; }
  int64_t Position(int64_t i) const {
    if (i < 0) return 0;
    return loop_ ? i % n_ : std::min(i, n_ - 1);
  }
  Grid grid_;
  bool loop_;
  int64_t n_;
  std::vector<bool> bits_;
  std::vector<int64_t> change_;
};

void CheckVolts(double v, const std::string& where) {
  if (std::fabs(v) > kMaxVolts) {
    char b[64];
    std::snprintf(b, sizeof b, "%g V is beyond +-10.5 V", v);
    throw SignalError(where + ": " + b);
  }
}

std::shared_ptr<const AnalogSignal> MakePeriodic(Shape shape, const json& d,
                                                 const std::string& where) {
  if (shape == Shape::kSquare)
    proto::CheckKeys(d, {"amplitude", "frequency", "offset", "phase_deg", "duty"}, where);
  else
    proto::CheckKeys(d, {"amplitude", "frequency", "offset", "phase_deg"}, where);
  const double amplitude = Required(d, "amplitude", where);
  if (amplitude < 0) throw SignalError(where + ": amplitude must be 0 or more");
  const double frequency = Frequency(d, where);
  const double offset = Optional(d, "offset", 0, where);
  const double phase = Optional(d, "phase_deg", 0, where);
  const double duty = Optional(d, "duty", 0.5, where);
  if (!(duty > 0 && duty < 1)) throw SignalError(where + ": duty must be above 0 and below 1");
  if (std::fabs(offset) + amplitude > kMaxVolts)
    throw SignalError(where + ": offset and amplitude reach beyond +-10.5 V");
  return std::make_shared<Periodic>(shape, amplitude, offset, frequency, phase, duty);
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}

std::vector<float> ReadCsv(const std::string& text, const std::string& where) {
  std::vector<float> v;
  size_t line = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string s = text.substr(at, end - at);
    at = end + 1;
    ++line;
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;  // a blank line
    s = s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
    char* stop = nullptr;
    const double x = std::strtod(s.c_str(), &stop);
    const std::string at_line = where + ": line " + std::to_string(line);
    if (stop != s.c_str() + s.size() || !std::isfinite(x))
      throw SignalError(at_line + ": \"" + s.substr(0, 40) + "\" is not a number");
    CheckVolts(x, at_line);
    v.push_back(static_cast<float>(x));
  }
  return v;
}

// libsndfile reads the WAV from memory: the file was read once, with the
// limits every bench file has.
struct Memory {
  const std::string* bytes;
  sf_count_t at = 0;
};

sf_count_t MemLength(void* m) {
  return static_cast<sf_count_t>(static_cast<Memory*>(m)->bytes->size());
}
sf_count_t MemSeek(sf_count_t offset, int whence, void* p) {
  Memory& m = *static_cast<Memory*>(p);
  const sf_count_t size = MemLength(p);
  sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m.at + offset : size + offset;
  m.at = std::clamp<sf_count_t>(to, 0, size);
  return m.at;
}
sf_count_t MemRead(void* out, sf_count_t n, void* p) {
  Memory& m = *static_cast<Memory*>(p);
  n = std::min(n, MemLength(p) - m.at);
  std::memcpy(out, m.bytes->data() + m.at, static_cast<size_t>(n));
  m.at += n;
  return n;
}
sf_count_t MemWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t MemTell(void* p) { return static_cast<Memory*>(p)->at; }

// Integer samples are fractions of full scale, which is 10 V, the inputs'
// widest range; float samples are volts as they stand.
std::vector<float> ReadWav(const std::string& bytes, const std::string& where, double* rate) {
  SF_VIRTUAL_IO io = {MemLength, MemSeek, MemRead, MemWrite, MemTell};
  Memory m{&bytes};
  SF_INFO info{};
  SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &m);
  if (!f)
    throw SignalError(where + ": not a WAV file that can be read (" + sf_strerror(nullptr) + ")");
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> closer(f, sf_close);
  if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV)
    throw SignalError(where + ": not a WAV file");
  if (info.channels != 1)
    throw SignalError(where + ": has " + std::to_string(info.channels) +
                      " channels; an input takes one");
  const int sub = info.format & SF_FORMAT_SUBMASK;
  const double scale = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE ? 1 : 10;
  std::vector<float> v(static_cast<size_t>(std::max<sf_count_t>(0, info.frames)));
  v.resize(static_cast<size_t>(sf_readf_float(f, v.data(), info.frames)));
  for (float& x : v) {
    x = static_cast<float>(x * scale);
    if (!std::isfinite(x)) throw SignalError(where + ": holds a sample that is not a number");
    CheckVolts(x, where);
  }
  *rate = info.samplerate;
  return v;
}

std::shared_ptr<const AnalogSignal> MakeFile(const json& d, const std::string& where,
                                             const std::string& base_dir) {
  if (!d["file"].is_string() || d["file"].get<std::string>().empty())
    throw SignalError(where + ": file must be a path");
  const std::string name = d["file"].get<std::string>();
  const std::string path = name[0] == '/' || base_dir.empty()
                               ? name
                               : base_dir + (base_dir.back() == '/' ? "" : "/") + name;
  const std::string at = where + ": file " + name;
  std::string bytes, why;
  if (!proto::ReadWholeFile(path, Bench::kMaxFileBytes, &bytes, &why))
    throw SignalError(at + ": cannot read it: " + why);
  const bool wav = EndsWith(name, ".wav");
  double file_rate = 0;
  std::vector<float> v = wav ? ReadWav(bytes, at, &file_rate) : ReadCsv(bytes, at);
  if (v.empty()) throw SignalError(at + ": holds no samples");
  // A WAV file says its own rate; the bench may play it at another.
  double rate;
  if (d.contains("rate") || !wav) {
    rate = Rate(d, where);
  } else {
    rate = file_rate;
    if (!(rate >= kMinHz) || rate > FastestRate())
      throw SignalError(at + ": its rate of " + Hz(rate) + " is beyond the fastest stream rate (" +
                        Hz(FastestRate()) + "); give a rate");
  }
  return std::make_shared<Samples>(std::move(v), rate, Loop(d, where));
}

}  // namespace

const std::set<std::string>& AnalogSignalKeys() {
  static const std::set<std::string> keys = {"sine", "square", "triangle", "sawtooth",
                                             "file", "rate",   "loop"};
  return keys;
}

const std::set<std::string>& DigitalSignalKeys() {
  static const std::set<std::string> keys = {"clock", "pattern"};
  return keys;
}

std::shared_ptr<const AnalogSignal> ParseAnalogSignal(const json& desc, const std::string& where,
                                                      const std::string& base_dir) {
  static const std::pair<const char*, Shape> kShapes[] = {{"sine", Shape::kSine},
                                                          {"square", Shape::kSquare},
                                                          {"triangle", Shape::kTriangle},
                                                          {"sawtooth", Shape::kSawtooth}};
  int given = desc.contains("file") ? 1 : 0;
  for (const auto& s : kShapes) given += desc.contains(s.first) ? 1 : 0;
  if (given > 1)
    throw SignalError(where + ": give one of sine, square, triangle, sawtooth and file");
  if (!desc.contains("file") && (desc.contains("rate") || desc.contains("loop")))
    throw SignalError(where + ": rate and loop go with file");
  if (desc.contains("file")) return MakeFile(desc, where, base_dir);
  for (const auto& s : kShapes) {
    if (desc.contains(s.first))
      return MakePeriodic(s.second, desc[s.first], where + ": " + s.first);
  }
  return nullptr;
}

std::shared_ptr<const DigitalSignal> ParseDigitalSignal(const json& desc,
                                                        const std::string& where) {
  if (desc.contains("clock") && desc.contains("pattern"))
    throw SignalError(where + ": give one of clock and pattern");
  if (desc.contains("clock")) {
    const std::string at = where + ": clock";
    const json& d = desc["clock"];
    proto::CheckKeys(d, {"frequency", "duty", "phase_deg"}, at);
    const double frequency = Frequency(d, at);
    const double duty = Optional(d, "duty", 0.5, at);
    if (!(duty > 0 && duty < 1)) throw SignalError(at + ": duty must be above 0 and below 1");
    // Each level lasts a core tick at least, or an edge would be lost.
    const double period = kTicksPerSecond / frequency;
    if (duty * period < 1 || (1 - duty) * period < 1)
      throw SignalError(at + ": duty leaves the clock high or low for less than a core tick");
    return std::make_shared<Clock>(frequency, duty, Optional(d, "phase_deg", 0, at));
  }
  if (desc.contains("pattern")) {
    const std::string at = where + ": pattern";
    const json& d = desc["pattern"];
    proto::CheckKeys(d, {"bits", "rate", "loop"}, at);
    if (!d.contains("bits") || !d["bits"].is_string() || d["bits"].get<std::string>().empty() ||
        d["bits"].get<std::string>().find_first_not_of("01") != std::string::npos)
      throw SignalError(at + ": bits must be a text of 0s and 1s, such as \"0110\"");
    if (d["bits"].get<std::string>().size() > kMaxBits)
      throw SignalError(at + ": bits must be at most " + std::to_string(kMaxBits) + " long");
    return std::make_shared<Pattern>(d["bits"].get<std::string>(), Rate(d, at), Loop(d, at));
  }
  return nullptr;
}

}  // namespace qvd::device
