// Which parts of the device are powered: each POWER_x starts from its
// power-up setting POWER_x_DEFAULT.
#include "models.h"

namespace qvd::device {

namespace {

class Power : public Subsystem {
 public:
  using Subsystem::Subsystem;

  void PowerUp() override {
    for (const char* part : {"ETHERNET", "WIFI", "AIN", "LED"}) {
      const std::string name = std::string("POWER_") + part;
      const Register* now = engine_.Reg(name);
      const Register* def = engine_.Reg(name + "_DEFAULT");
      if (now && def) engine_.SetValue(*now, engine_.Value(*def));
    }
  }
};

}  // namespace

std::unique_ptr<Subsystem> MakePower(Engine& e) { return std::make_unique<Power>(e); }

}  // namespace qvd::device
