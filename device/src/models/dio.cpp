// Digital lines DIO0..22 (FIO0-7, EIO0-7, CIO0-3, MIO0-2). A line is an
// input until written; an input reads what the bench drives onto it.
#include "models.h"
#include "qvd/protocol/values.h"

namespace qvd::device {

namespace {

constexpr uint32_t kAllLines = (1u << Bench::kNumDio) - 1;
// On the N2, FIO0-FIO3 are analog inputs only.
constexpr uint32_t kN2AnalogOnly = 0xF;

struct Group {
  int first;
  int width;
};

class Dio : public Subsystem {
 public:
  using Subsystem::Subsystem;

  int CheckRead(const Register& r) override { return CheckLine(r); }
  int CheckWrite(const Register& r, const uint8_t*, size_t) override { return CheckLine(r); }

  void Read(const Register& r, uint8_t* out, size_t n) override {
    Group g;
    if (r.family == "DIO#") {
      proto::EncodeValue(r.type, Levels() >> r.index & 1u, out);
    } else if (GroupOf(r, "_STATE", &g)) {
      proto::EncodeValue(r.type, Bits(Levels(), g), out);
    } else if (GroupOf(r, "_DIRECTION", &g)) {
      proto::EncodeValue(r.type, Bits(outputs_, g), out);
    } else {
      Subsystem::Read(r, out, n);
    }
  }

  void Write(const Register& r, const uint8_t* data, size_t n) override {
    const uint32_t v = static_cast<uint32_t>(proto::DecodeValue(r.type, data));
    Group g;
    if (r.family == "DIO#") {
      const uint32_t bit = 1u << r.index;
      outputs_ |= bit;
      levels_ = v ? levels_ | bit : levels_ & ~bit;
    } else if (GroupOf(r, "_STATE", &g)) {
      // Writing a state pattern drives the lines, as writing each would.
      const uint32_t m = Writable(g);
      levels_ = (levels_ & ~m) | (v << g.first & m);
      outputs_ |= m;
    } else if (GroupOf(r, "_DIRECTION", &g)) {
      const uint32_t m = Writable(g);
      outputs_ = (outputs_ & ~m) | (v << g.first & m);
    } else {
      Subsystem::Write(r, data, n);
    }
  }

  void PowerUp() override {
    outputs_ = 0;
    levels_ = 0;
  }

 private:
  uint32_t Digital() const {
    return engine_.model() == Model::kN2 ? kAllLines & ~kN2AnalogOnly : kAllLines;
  }

  int CheckLine(const Register& r) {
    if (r.family == "DIO#" && !(Digital() >> r.index & 1u))
      return engine_.Code("QVDE_FEATURE_NOT_INSTALLED");
    return 0;
  }

  static bool GroupOf(const Register& r, const std::string& suffix, Group* g) {
    static const struct {
      const char* prefix;
      Group group;
    } kGroups[] = {{"FIO", {0, 8}},
                   {"EIO", {8, 8}},
                   {"CIO", {16, 4}},
                   {"MIO", {20, 3}},
                   {"DIO", {0, Bench::kNumDio}}};
    for (const auto& k : kGroups) {
      if (r.name == k.prefix + suffix) {
        *g = k.group;
        return true;
      }
    }
    return false;
  }

  static uint32_t Mask(const Group& g) { return ((1u << g.width) - 1) << g.first; }
  uint32_t Bits(uint32_t pattern, const Group& g) const {
    return (pattern & Digital() & Mask(g)) >> g.first;
  }
  uint32_t Writable(const Group& g) {
    const uint32_t inhibit = static_cast<uint32_t>(engine_.Value(*engine_.Reg("DIO_INHIBIT")));
    return Mask(g) & Digital() & ~inhibit;
  }

  // The level of every line: its own for outputs, the bench's for inputs.
  uint32_t Levels() const {
    uint32_t in = 0;
    for (int i = 0; i < Bench::kNumDio; ++i)
      if (engine_.bench().DigitalIn(i, outputs_, levels_)) in |= 1u << i;
    return (outputs_ & levels_) | (~outputs_ & in & kAllLines);
  }

  uint32_t outputs_ = 0;  // 1 bits are outputs
  uint32_t levels_ = 0;   // what the outputs drive
};

}  // namespace

std::unique_ptr<Subsystem> MakeDio(Engine& e) { return std::make_unique<Dio>(e); }

}  // namespace qvd::device
