// Signal generators on the bench's inputs: functions of the device's time
// (core ticks since its start), asked at the moment of each sample or
// edge, never sampled on a grid of their own, so that aliasing and phase
// are what they would be on hardware. Immutable, so devices may share them.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>

namespace qvd::device {

class AnalogSignal {
 public:
  virtual ~AnalogSignal() = default;
  virtual double At(int64_t t) const = 0;  // volts
};

class DigitalSignal {
 public:
  static constexpr int64_t kNoEdge = std::numeric_limits<int64_t>::max();
  virtual ~DigitalSignal() = default;
  virtual int LevelAt(int64_t t) const = 0;
  // The first change of level later than `after`, or kNoEdge.
  virtual int64_t NextEdge(int64_t after) const = 0;
  // Rising edges in (a, b] in closed form; false: none is known, count
  // them edge by edge.
  virtual bool Rises(int64_t a, int64_t b, uint64_t* n) const {
    (void)a, (void)b, (void)n;
    return false;
  }
};

// The keys of an analog input's description that describe a generator.
const std::set<std::string>& AnalogSignalKeys();
const std::set<std::string>& DigitalSignalKeys();

// The generator an input's description asks for, or null when it names
// none. A bad one throws std::runtime_error with a message that starts
// with `where`. Relative file paths start at base_dir ("" for the current
// directory).
std::shared_ptr<const AnalogSignal> ParseAnalogSignal(const nlohmann::json& desc,
                                                      const std::string& where,
                                                      const std::string& base_dir);
std::shared_ptr<const DigitalSignal> ParseDigitalSignal(const nlohmann::json& desc,
                                                        const std::string& where);

}  // namespace qvd::device
