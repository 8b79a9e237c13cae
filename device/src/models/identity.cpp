// Who the device is: serial number, product id, versions, installed
// hardware, the test registers and the device name.
#include "models.h"

namespace qvd::device {

namespace {

constexpr double kBootloaderVersion = 0.94;
constexpr uint32_t kHighResAdc = 1, kWifi = 2, kRealTimeClock = 4, kMicroSd = 8;

class Identity : public Subsystem {
 public:
  using Subsystem::Subsystem;

  void Factory() override {
    engine_.SetText(
        *engine_.Reg("DEVICE_NAME_DEFAULT"),
        std::string(ModelName(engine_.model())) + "-" + std::to_string(engine_.serial()));
  }

  void PowerUp() override {
    const Model m = engine_.model();
    Set("SERIAL_NUMBER", engine_.serial());
    Set("PRODUCT_ID", DeviceType(m));
    Set("HARDWARE_VERSION", m == Model::kN2 ? 1.00 : 1.30);
    Set("FIRMWARE_VERSION", engine_.options().firmware);
    Set("BOOTLOADER_VERSION", kBootloaderVersion);
    uint32_t installed = 0;
    if (m != Model::kN2) installed = kHighResAdc | kRealTimeClock | kMicroSd;
    if (HasWifi(m)) installed |= kWifi;
    Set("HARDWARE_INSTALLED", installed);
  }

 private:
  void Set(const char* name, double v) { engine_.SetValue(*engine_.Reg(name), v); }
};

}  // namespace

std::unique_ptr<Subsystem> MakeIdentity(Engine& e) { return std::make_unique<Identity>(e); }

}  // namespace qvd::device
