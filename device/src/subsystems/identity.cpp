// Who the device is: serial number, product id, versions, installed
// hardware, the test registers and the device name.
#include "models.h"

namespace qvd::device {

namespace {

constexpr double kBootloaderVersion = 0.94;

class Identity : public Subsystem {
 public:
  explicit Identity(Engine& e)
      : Subsystem(e), name_default_(e.Need("DEVICE_NAME_DEFAULT")), power_up_(e) {
    const ModelRow& m = e.row();
    power_up_.Set("SERIAL_NUMBER", e.serial());
    power_up_.Set("PRODUCT_ID", m.device_type);
    power_up_.Set("HARDWARE_VERSION", m.hardware_version);
    power_up_.Set("FIRMWARE_VERSION", e.options().firmware);
    power_up_.Set("BOOTLOADER_VERSION", kBootloaderVersion);
    power_up_.Set("HARDWARE_INSTALLED", m.installed);
  }

  void Factory() override {
    engine_.SetText(name_default_,
                    std::string(engine_.row().name) + "-" + std::to_string(engine_.serial()));
  }

  void PowerUp() override { power_up_.Apply(); }

 private:
  const Register& name_default_;
  Presets power_up_;
};

}  // namespace

std::unique_ptr<Subsystem> MakeIdentity(Engine& e) { return std::make_unique<Identity>(e); }

}  // namespace qvd::device
