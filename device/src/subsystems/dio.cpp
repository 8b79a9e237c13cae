// Digital lines DIO0..22 (FIO0-7, EIO0-7, CIO0-3, MIO0-2). A line is an
// input until written; an output reads its own level, an input its net's
// (lines.h).
#include <string>
#include <vector>

#include "models.h"
#include "qvd/protocol/values.h"

namespace qvd::device {

namespace {

struct Group {
  int first;
  int width;
};

// The lines each pair of _STATE and _DIRECTION registers covers.
const struct {
  const char* prefix;
  Group group;
} kGroups[] = {{"FIO", {0, 8}},
               {"EIO", {8, 8}},
               {"CIO", {16, 4}},
               {"MIO", {20, 3}},
               {"DIO", {0, Bench::kNumDio}}};

// Directions and latches live in lines_, one bit per line, with no copy here. Each write reads
// both words, changes its own bits and hands both back through Drive, so overlapping registers
// such as FIO_STATE and DIO_STATE agree.
class Dio : public Subsystem {
 public:
  explicit Dio(Engine& e)
      : Subsystem(e),
        lines_(e.lines()),
        digital_(lines_.digital()),
        inhibit_(e.Need("DIO_INHIBIT")),
        not_installed_(e.Code("QVDE_FEATURE_NOT_INSTALLED")) {
    for (const auto& k : kGroups) {
      const std::string p = k.prefix;
      groups_.push_back({&e.Need(p + "_STATE"), &e.Need(p + "_DIRECTION"), k.group});
    }
  }

  void Bind(const Register& r, Behaviour& b) override {
    if (r.family == "DIO#") return BindLine(r, b);
    for (const Pair& k : groups_) {
      const Group g = k.group;
      if (&r == k.state) {
        b.read = [this, &r, g](uint8_t* out, size_t) {
          proto::EncodeValue(r.type, Bits(Levels(), g), out);
        };
        // Writing a state pattern drives the lines, as writing each would.
        b.write = [this, &r, g](const uint8_t* data, size_t) {
          const uint32_t v = static_cast<uint32_t>(proto::DecodeValue(r.type, data));
          const uint32_t m = Writable(g);
          Drive(lines_.outputs() | m, (lines_.latches() & ~m) | (v << g.first & m));
        };
      } else if (&r == k.direction) {
        b.read = [this, &r, g](uint8_t* out, size_t) {
          proto::EncodeValue(r.type, Bits(lines_.outputs(), g), out);
        };
        b.write = [this, &r, g](const uint8_t* data, size_t) {
          const uint32_t v = static_cast<uint32_t>(proto::DecodeValue(r.type, data));
          const uint32_t m = Writable(g);
          // The latches stay as they are, so a line made an output drives the level last latched
          // for it.
          Drive((lines_.outputs() & ~m) | (v << g.first & m), lines_.latches());
        };
      }
    }
  }

  void PowerUp() override { Drive(0, 0); }

 private:
  void BindLine(const Register& r, Behaviour& b) {
    const int line = r.index;
    const uint32_t bit = 1u << line;
    // A line that is not digital on this model is refused by its own register, while the group
    // registers read it as 0 and skip it on writes.
    if (!(digital_ & bit)) {
      b.check_read = [this](size_t) { return not_installed_; };
      b.check_write = [this](const uint8_t*, size_t) { return not_installed_; };
      return;
    }
    b.read = [this, &r, line](uint8_t* out, size_t) {
      proto::EncodeValue(r.type, Levels() >> line & 1u, out);
    };
    // Any nonzero value drives the line high. DIO_INHIBIT is not consulted here; it masks group
    // writes only.
    b.write = [this, &r, bit](const uint8_t* data, size_t) {
      const uint32_t v = static_cast<uint32_t>(proto::DecodeValue(r.type, data));
      const uint32_t latches = lines_.latches();
      Drive(lines_.outputs() | bit, v ? latches | bit : latches & ~bit);
    };
  }

  static uint32_t Mask(const Group& g) { return ((1u << g.width) - 1) << g.first; }
  uint32_t Bits(uint32_t pattern, const Group& g) const {
    return (pattern & digital_ & Mask(g)) >> g.first;
  }
  // Inhibit bits are numbered by DIO line, not by place in the group: bit 16 holds CIO0 as it is.
  uint32_t Writable(const Group& g) {
    const uint32_t inhibit = static_cast<uint32_t>(engine_.Value(inhibit_));
    return Mask(g) & digital_ & ~inhibit;
  }

  uint32_t Levels() { return lines_.LevelsAt(engine_.present()); }
  void Drive(uint32_t outputs, uint32_t latches) {
    lines_.SetOutputs(outputs, latches, engine_.present());
  }

  struct Pair {
    const Register* state;
    const Register* direction;
    Group group;
  };

  // Must stay declared before digital_, whose initializer reads it.
  Lines& lines_;
  std::vector<Pair> groups_;
  const uint32_t digital_;  // lines that are digital on this model
  const Register& inhibit_;
  const int not_installed_;
};

}  // namespace

std::unique_ptr<Subsystem> MakeDio(Engine& e) { return std::make_unique<Dio>(e); }

}  // namespace qvd::device
