// System registers: the 20 Hz timer, the guarded reboot and the detail of
// the last refusal.
#include "models.h"

namespace qvd::device {

namespace {

// Holds no state of its own besides references and constants looked up at construction; both
// readable registers are computed from the engine at the moment of the read.
class System : public Subsystem {
 public:
  explicit System(Engine& e)
      : Subsystem(e),
        last_err_detail_(e.Need("LAST_ERR_DETAIL")),
        timer_(e.Need("SYSTEM_TIMER_20HZ")),
        reboot_(e.Need("SYSTEM_REBOOT")),
        guard_(e.map().ConstantValue("SYSTEM_REBOOT", "GUARD").value_or(-1)),
        guard_invalid_(e.Code("QVDE_REBOOT_GUARD_INVALID")) {}

  void Bind(const Register& r, Behaviour& b) override {
    // Registers are told apart by address, so r must be the same object that Need returned, not a
    // copy.
    if (&r == &last_err_detail_) {
      b.read = [this, &r](uint8_t* out, size_t) {
        proto::EncodeValue(r.type, engine_.last_refusal(), out);
      };
    } else if (&r == &timer_) {
      b.read = [this, &r](uint8_t* out, size_t) {
        proto::EncodeValue(r.type, Timer20Hz(engine_.present()), out);
      };
    } else if (&r == &reboot_) {
      b.check_write = [this, &r](const uint8_t* data, size_t) {
        return proto::DecodeValue(r.type, data) == guard_ ? 0 : guard_invalid_;
      };
      // Ignores the value written, since the comparison with the guard is made in check_write
      // alone.
      b.write = [this](const uint8_t*, size_t) { engine_.RequestReboot(); };
    }
  }

 private:
  const Register &last_err_detail_, &timer_, &reboot_;
  // Is -1 when the map gives SYSTEM_REBOOT no GUARD constant.
  const double guard_;
  const int guard_invalid_;
};

}  // namespace

std::unique_ptr<Subsystem> MakeSystem(Engine& e) { return std::make_unique<System>(e); }

}  // namespace qvd::device
