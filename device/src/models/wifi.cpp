// WiFi. The N6-Net's module is associated and serves on its own loopback
// address; the N6 has the registers but no module: reads give zeros (and
// the status MODULE_FAILED), writes are refused.
#include <cmath>
#include <cstring>

#include "models.h"

namespace qvd::device {

namespace {

constexpr uint32_t kLoopbackSubnet = 0xFF000000;
constexpr double kModuleVersion = 3.12;
constexpr double kRssi = -45;  // dBm, a good signal

double Status(const Engine& e, const char* name) {
  return e.map().ConstantValue("WIFI_STATUS", name).value_or(0);
}

class Wifi : public Subsystem {
 public:
  explicit Wifi(Engine& e)
      : Subsystem(e),
        installed_(HasWifi(e.model())),
        not_installed_(e.Code("QVDE_FEATURE_NOT_INSTALLED")),
        module_failed_(Status(e, "MODULE_FAILED")),
        power_up_(e),
        apply_(e) {
    if (!installed_) return;
    power_up_.Set("WIFI_IP", e.options().wifi_ip);
    power_up_.Set("WIFI_SUBNET", kLoopbackSubnet);
    power_up_.Set("WIFI_GATEWAY", 0);
    power_up_.Set("WIFI_STATUS", Status(e, "ASSOCIATED"));
    power_up_.Set("WIFI_VERSION", kModuleVersion);
    apply_.Copy("WIFI_DHCP_ENABLE", "WIFI_DHCP_ENABLE_DEFAULT");
    apply_.Copy("WIFI_SSID", "WIFI_SSID_DEFAULT");
    mac_ = &e.Need("WIFI_MAC");
  }

  void Bind(const Register& r, Behaviour& b) override {
    if (!installed_) {
      b.check_write = [this](const uint8_t*, size_t) { return not_installed_; };
      if (r.name == "WIFI_STATUS") {
        b.read = [this, &r](uint8_t* out, size_t n) {
          std::memset(out, 0, n);
          proto::EncodeValue(r.type, module_failed_, out);
        };
      } else {
        b.read = [](uint8_t* out, size_t n) { std::memset(out, 0, n); };
      }
      return;
    }
    if (r.name == "WIFI_RSSI") {
      // The signal wanders by a dBm or two, as a real one does.
      b.read = [this](uint8_t* out, size_t) {
        proto::Float32ToBytes(
            static_cast<float>(std::round(kRssi + engine_.rng().Uniform(-1.5, 1.5))), out);
      };
    } else if (r.name == "WIFI_APPLY_SETTINGS") {
      b.write = [this](const uint8_t*, size_t) { apply_.Apply(); };
    }
  }

  void PowerUp() override {
    if (!installed_) return;
    power_up_.Apply();
    MacAddress(engine_.serial(), true, engine_.Bytes(*mac_));
    apply_.Apply();
  }

 private:
  const bool installed_;  // the N6 has the registers but no module
  const int not_installed_;
  const double module_failed_;
  Presets power_up_;
  Presets apply_;  // what WIFI_APPLY_SETTINGS takes on from the power-up settings
  const Register* mac_ = nullptr;
};

}  // namespace

std::unique_ptr<Subsystem> MakeWifi(Engine& e) { return std::make_unique<Wifi>(e); }

}  // namespace qvd::device
