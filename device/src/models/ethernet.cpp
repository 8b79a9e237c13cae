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
  using Subsystem::Subsystem;

  void Write(const Register& r, const uint8_t* data, size_t n) override {
    if (r.name == "ETHERNET_APPLY_SETTINGS") {
      Copy("ETHERNET_DHCP_ENABLE", "ETHERNET_DHCP_ENABLE_DEFAULT");
      return;
    }
    Subsystem::Write(r, data, n);
  }

  void PowerUp() override {
    if (!engine_.Reg("ETHERNET_IP")) return;  // a model without Ethernet
    Set("ETHERNET_IP", engine_.options().ethernet_ip);
    Set("ETHERNET_SUBNET", kLoopbackSubnet);
    Set("ETHERNET_GATEWAY", 0);
    Set("ETHERNET_DNS", 0);
    Set("ETHERNET_ALTDNS", 0);
    Copy("ETHERNET_DHCP_ENABLE", "ETHERNET_DHCP_ENABLE_DEFAULT");
    Copy("MA_ETH_NUM502", "MA_ETH_DEF_NUM502");
    MacAddress(engine_.serial(), false, engine_.Bytes(*engine_.Reg("ETHERNET_MAC")));
  }

 private:
  void Set(const char* name, double v) { engine_.SetValue(*engine_.Reg(name), v); }
  void Copy(const char* to, const char* from) {
    engine_.SetValue(*engine_.Reg(to), engine_.Value(*engine_.Reg(from)));
  }
};

}  // namespace

std::unique_ptr<Subsystem> MakeEthernet(Engine& e) { return std::make_unique<Ethernet>(e); }

}  // namespace qvd::device
