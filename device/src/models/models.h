// The device's models, one per file; each owns the registers whose owner
// field names it and binds its behaviour to them when the engine is built.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../engine.h"
#include "qvd/protocol/values.h"

namespace qvd::device {

// What the analog inputs see of the analog outputs.
class DacModel : public Subsystem {
 public:
  using Subsystem::Subsystem;
  virtual double Output(int channel) = 0;  // volts
};

std::unique_ptr<Subsystem> MakeIdentity(Engine& e);
std::unique_ptr<DacModel> MakeDac(Engine& e);
std::unique_ptr<Subsystem> MakeAin(Engine& e, DacModel& dac);
std::unique_ptr<Subsystem> MakeDio(Engine& e);
std::unique_ptr<Subsystem> MakePower(Engine& e);
std::unique_ptr<Subsystem> MakeEthernet(Engine& e);
std::unique_ptr<Subsystem> MakeWifi(Engine& e);
std::unique_ptr<Subsystem> MakeCalibration(Engine& e);
std::unique_ptr<Subsystem> MakeSystem(Engine& e);

// Registers a model sets together (at power-up, on an apply command),
// looked up once when the model is built: to fixed values, or to the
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
