// Which parts of the device are powered: each POWER_x starts from its
// power-up setting POWER_x_DEFAULT. The network interfaces power
// themselves (ethernet.cpp, wifi.cpp): switching them takes time.
#include <string>

#include "models.h"

namespace qvd::device {

namespace {

class Power : public Subsystem {
 public:
  explicit Power(Engine& e) : Subsystem(e), power_up_(e) {
    for (const char* part : {"AIN", "LED"}) {
      const std::string name = std::string("POWER_") + part;
      power_up_.Copy(name, name + "_DEFAULT");
    }
  }

  void PowerUp() override { power_up_.Apply(); }

 private:
  Presets power_up_;
};

}  // namespace

std::unique_ptr<Subsystem> MakePower(Engine& e) { return std::make_unique<Power>(e); }

}  // namespace qvd::device
