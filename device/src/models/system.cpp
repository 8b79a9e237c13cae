// System registers: the 20 Hz timer, the guarded reboot and the detail of
// the last refusal.
#include "models.h"

namespace qvd::device {

namespace {

// Gives three registers their behaviour, matched by name, and leaves others untouched; readings
// come from the engine at each access.
class System : public Subsystem {
 public:
  explicit System(Engine& e)
      : Subsystem(e),
        guard_(e.map().ConstantValue("SYSTEM_REBOOT", "GUARD").value_or(-1)),
        guard_invalid_(e.Code("QVDE_REBOOT_GUARD_INVALID")) {}

  // The closures hold this and r by reference, so both must outlive b.
  void Bind(const Register& r, Behaviour& b) override {
    if (r.name == "LAST_ERR_DETAIL") {
      b.read = [this, &r](uint8_t* out, size_t) {
        proto::EncodeValue(r.type, engine_.last_refusal(), out);
      };
    } else if (r.name == "SYSTEM_TIMER_20HZ") {
      b.read = [this, &r](uint8_t* out, size_t) {
        proto::EncodeValue(r.type, Timer20Hz(engine_.present()), out);
      };
    } else if (r.name == "SYSTEM_REBOOT") {
      b.check_write = [this, &r](const uint8_t* data, size_t) {
        return proto::DecodeValue(r.type, data) == guard_ ? 0 : guard_invalid_;
      };
      // Ignores the written value: the comparison with the guard is made in check_write alone.
      b.write = [this](const uint8_t*, size_t) { engine_.RequestReboot(); };
    }
  }

 private:
  // Is -1 if the map has no GUARD constant; then just a value decoding to -1 passes the check.
  const double guard_;
  const int guard_invalid_;
};

}  // namespace

std::unique_ptr<Subsystem> MakeSystem(Engine& e) { return std::make_unique<System>(e); }

}  // namespace qvd::device
