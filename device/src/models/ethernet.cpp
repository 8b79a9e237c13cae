// The Ethernet interface: it serves on a loopback address of its own, so
// that is the address it reports, whatever the power-up settings say.
#include "models.h"

namespace qvd::device {

void MacAddress(uint32_t serial, bool wifi, uint8_t* out) {
  out[0] = out[1] = 0;
  out[2] = wifi ? 0x06 : 0x02;  // locally administered, unicast
  out[3] = 0x51;
  out[4] = static_cast<uint8_t>(serial >> 24);
  out[5] = static_cast<uint8_t>(serial >> 16);
  out[6] = static_cast<uint8_t>(serial >> 8);
  out[7] = static_cast<uint8_t>(serial);
}

namespace {

constexpr uint32_t kLoopbackSubnet = 0xFF000000;

class Ethernet : public Subsystem {
 public:
  explicit Ethernet(Engine& e) : Subsystem(e), power_up_(e), apply_(e) {
    if (!HasEthernet(e.model())) return;  // the model has none of the registers
    power_up_.Set("ETHERNET_IP", e.options().ethernet_ip);
    power_up_.Set("ETHERNET_SUBNET", kLoopbackSubnet);
    power_up_.Set("ETHERNET_GATEWAY", 0);
    power_up_.Set("ETHERNET_DNS", 0);
    power_up_.Set("ETHERNET_ALTDNS", 0);
    power_up_.Copy("MA_ETH_NUM502", "MA_ETH_DEF_NUM502");
    apply_.Copy("ETHERNET_DHCP_ENABLE", "ETHERNET_DHCP_ENABLE_DEFAULT");
    mac_ = &e.Need("ETHERNET_MAC");
  }

  void Bind(const Register& r, Behaviour& b) override {
    if (r.name == "ETHERNET_APPLY_SETTINGS")
      b.write = [this](const uint8_t*, size_t) { apply_.Apply(); };
  }

  void PowerUp() override {
    if (!mac_) return;
    power_up_.Apply();
    apply_.Apply();
    MacAddress(engine_.serial(), false, engine_.Bytes(*mac_));
  }

 private:
  Presets power_up_;
  Presets apply_;  // what ETHERNET_APPLY_SETTINGS takes on from the power-up settings
  const Register* mac_ = nullptr;
};

}  // namespace

std::unique_ptr<Subsystem> MakeEthernet(Engine& e) { return std::make_unique<Ethernet>(e); }

}  // namespace qvd::device
