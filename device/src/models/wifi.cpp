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

class Wifi : public Subsystem {
 public:
  using Subsystem::Subsystem;

  int CheckWrite(const Register&, const uint8_t*, size_t) override {
    return Installed() ? 0 : engine_.Code("QVDE_FEATURE_NOT_INSTALLED");
  }

  void Read(const Register& r, uint8_t* out, size_t n) override {
    if (!Installed()) {
      std::memset(out, 0, n);
      if (r.name == "WIFI_STATUS") proto::EncodeValue(r.type, Status("MODULE_FAILED"), out);
      return;
    }
    if (r.name == "WIFI_RSSI") {
      // The signal wanders by a dBm or two, as a real one does.
      proto::Float32ToBytes(
          static_cast<float>(std::round(kRssi + engine_.rng().Uniform(-1.5, 1.5))), out);
      return;
    }
    Subsystem::Read(r, out, n);
  }

  void Write(const Register& r, const uint8_t* data, size_t n) override {
    if (r.name == "WIFI_APPLY_SETTINGS") {
      ApplySettings();
      return;
    }
    Subsystem::Write(r, data, n);
  }

  void PowerUp() override {
    if (!Installed()) return;
    Set("WIFI_IP", engine_.options().wifi_ip);
    Set("WIFI_SUBNET", kLoopbackSubnet);
    Set("WIFI_GATEWAY", 0);
    Set("WIFI_STATUS", Status("ASSOCIATED"));
    Set("WIFI_VERSION", kModuleVersion);
    MacAddress(engine_.serial(), true, engine_.Bytes(*engine_.Reg("WIFI_MAC")));
    ApplySettings();
  }

 private:
  bool Installed() const { return HasWifi(engine_.model()); }

  double Status(const char* name) const {
    return proto::RegisterMap::Builtin().ConstantValue("WIFI_STATUS", name).value_or(0);
  }

  void ApplySettings() {
    Set("WIFI_DHCP_ENABLE", engine_.Value(*engine_.Reg("WIFI_DHCP_ENABLE_DEFAULT")));
    std::memcpy(engine_.Bytes(*engine_.Reg("WIFI_SSID")),
                engine_.Bytes(*engine_.Reg("WIFI_SSID_DEFAULT")), 50);
  }

  void Set(const char* name, double v) { engine_.SetValue(*engine_.Reg(name), v); }
};

}  // namespace

std::unique_ptr<Subsystem> MakeWifi(Engine& e) { return std::make_unique<Wifi>(e); }

}  // namespace qvd::device
