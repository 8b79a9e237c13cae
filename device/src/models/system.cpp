// System registers: the 20 Hz timer and the guarded reboot.
#include <cmath>

#include "models.h"

namespace qvd::device {

namespace {

class System : public Subsystem {
 public:
  using Subsystem::Subsystem;

  uint8_t CheckWrite(const Register& r, const uint8_t* data, size_t) override {
    if (r.name == "SYSTEM_REBOOT" && proto::DecodeValue(r.type, data) != QVD_REBOOT_GUARD)
      return engine_.Exception(QVDE_REBOOT_GUARD_INVALID);
    return 0;
  }

  void Read(const Register& r, uint8_t* out, size_t n) override {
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
