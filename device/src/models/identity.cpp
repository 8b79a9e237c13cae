// Who the device is: serial number, product id, versions, installed
// hardware, the test registers and the device name.
#include "models.h"

namespace qvd::device {

namespace {

constexpr double kBootloaderVersion = 0.94;
constexpr uint32_t kHighResAdc = 1, kWifi = 2, kRealTimeClock = 4, kMicroSd = 8;

class Identity : public Subsystem {
 public:
  explicit Identity(Engine& e)
      : Subsystem(e), name_default_(e.Need("DEVICE_NAME_DEFAULT")), power_up_(e) {
    const Model m = e.model();
    // The N2 reports 0; the other models start from 1 + 4 + 8 = 13, and WiFi makes that 15.
    uint32_t installed = 0;
    if (m != Model::kN2) installed = kHighResAdc | kRealTimeClock | kMicroSd;
    if (HasWifi(m)) installed |= kWifi;
    power_up_.Set("SERIAL_NUMBER", e.serial());
    power_up_.Set("PRODUCT_ID", DeviceType(m));
    power_up_.Set("HARDWARE_VERSION", m == Model::kN2 ? 1.00 : 1.30);
    power_up_.Set("FIRMWARE_VERSION", e.options().firmware);
    power_up_.Set("BOOTLOADER_VERSION", kBootloaderVersion);
    power_up_.Set("HARDWARE_INSTALLED", installed);
  }

  // Stores the default name as the model name, a hyphen and the serial number in decimal. It sets
  // only the default register, not the name in use.
  void Factory() override {
    engine_.SetText(name_default_, std::string(ModelName(engine_.model())) + "-" +
                                       std::to_string(engine_.serial()));
  }

  // The values were collected once in the constructor; applying them again at each power-up puts
  // the identity registers back to them.
  void PowerUp() override { power_up_.Apply(); }

 private:
  const Register& name_default_;
  Presets power_up_;
};

}  // namespace

std::unique_ptr<Subsystem> MakeIdentity(Engine& e) { return std::make_unique<Identity>(e); }

}  // namespace qvd::device
