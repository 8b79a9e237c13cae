// System registers: the 20 Hz timer, the guarded reboot and the detail of
// the last refusal.
#include <cmath>

#include "models.h"

namespace qvd::device {

namespace {

class System : public Subsystem {
 public:
  using Subsystem::Subsystem;

  int CheckWrite(const Register& r, const uint8_t* data, size_t) override {
    static const double guard =
        proto::RegisterMap::Builtin().ConstantValue("SYSTEM_REBOOT", "GUARD").value_or(-1);
    if (r.name == "SYSTEM_REBOOT" && proto::DecodeValue(r.type, data) != guard)
      return engine_.Code("QVDE_REBOOT_GUARD_INVALID");
    return 0;
  }

  void Read(const Register& r, uint8_t* out, size_t n) override {
    if (r.name == "LAST_ERR_DETAIL") {
      proto::EncodeValue(r.type, engine_.last_refusal(), out);
      return;
    }
    if (r.name == "SYSTEM_TIMER_20HZ") {
      const double ticks = std::floor(engine_.Seconds() * 20);
      proto::EncodeValue(r.type, std::fmod(ticks, 4294967296.0), out);
      return;
    }
    Subsystem::Read(r, out, n);
  }

  void Write(const Register& r, const uint8_t* data, size_t n) override {
    if (r.name == "SYSTEM_REBOOT") {
      engine_.RequestReboot();
      return;
    }
    Subsystem::Write(r, data, n);
  }
};

}  // namespace

std::unique_ptr<Subsystem> MakeSystem(Engine& e) { return std::make_unique<System>(e); }

}  // namespace qvd::device
