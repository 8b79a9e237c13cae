// The Ethernet interface on the emulated LAN. The registers report the LAN
// address its power-up settings give it; the loopback address it serves on
// is only the transport. A restart (power-up, POWER_ETHERNET 0 then 1,
// ETHERNET_APPLY_SETTINGS) puts the power-up settings in force at once and
// brings the interface up about a second later: with its static addresses,
// or half a second after that with a lease from 192.168.1.0/24.
#include "lan.h"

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

constexpr double kRestartSeconds = 1.0;
constexpr int kModbusOnPort502 = 2;  // the MA_ETH_NUM502 setting that serves Modbus there

class Ethernet : public LanInterface {
 public:
  explicit Ethernet(Engine& e) : LanInterface(e), settings_(e), addresses_(e) {
    if (!e.Has("POWER_ETHERNET")) return;  // the model has none of the registers
    power_ = &e.Need("POWER_ETHERNET");
    power_default_ = &e.Need("POWER_ETHERNET_DEFAULT");
    apply_ = &e.Need("ETHERNET_APPLY_SETTINGS");
    dhcp_ = &e.Need("ETHERNET_DHCP_ENABLE");
    ip_ = &e.Need("ETHERNET_IP");
    num502_ = &e.Need("MA_ETH_NUM502");
    mac_ = &e.Need("ETHERNET_MAC");
    settings_.Copy("ETHERNET_DHCP_ENABLE", "ETHERNET_DHCP_ENABLE_DEFAULT");
    settings_.Copy("MA_ETH_NUM502", "MA_ETH_DEF_NUM502");
    addresses_.Describe("ETHERNET_", {"IP", "SUBNET", "GATEWAY", "DNS", "ALTDNS"}, 1);
  }

  void Bind(const Register& r, Behaviour& b) override {
    if (&r == power_) {
      b.write = [this, &r](const uint8_t* data, size_t) {
        const bool on = proto::DecodeValue(r.type, data) != 0;
        const bool was = engine_.Value(r) != 0;
        engine_.SetValue(r, on);
        // A switch: writing the state it is in changes nothing.
        if (on && !was) Restart(Present(engine_));
        if (!on) Down();
      };
    } else if (&r == apply_) {
      // Powered off, the settings wait for the next power-on, which applies them.
      b.write = [this](const uint8_t*, size_t) {
        if (engine_.Value(*power_) != 0) Restart(Present(engine_));
      };
    }
  }

  void PowerUp() override {
    if (!mac_) return;
    MacAddress(engine_.serial(), false, engine_.Bytes(*mac_));
    engine_.SetValue(*power_, engine_.Value(*power_default_));
    if (engine_.Value(*power_) != 0)
      Restart(PowerUpTime(engine_, &booted_));
    else
      Down();
  }

  void CatchUp(Tick now) override { timeline_.RunUntil(engine_.TimeAt(now)); }

  void Report(NetworkState* n) override {
    if (!mac_) return;
    n->ethernet_ip = static_cast<uint32_t>(engine_.Value(*ip_));
    n->ethernet_modbus = engine_.Value(*num502_) == kModbusOnPort502;
  }

 private:
  void Down() {
    timeline_.Clear();
    addresses_.Clear();
  }

  void Restart(TimePoint t) {
    Down();
    settings_.Apply();
    const bool dhcp = engine_.Value(*dhcp_) != 0;
    timeline_.At(t + NetworkDelay(engine_, kRestartSeconds), 0,
                 [this, dhcp](TimePoint up) { addresses_.Take(timeline_, up, 0, dhcp); });
  }

  Presets settings_;  // in force from the start of a restart
  LanAddresses addresses_;
  Timeline timeline_;
  const Register* power_ = nullptr;
  const Register* power_default_ = nullptr;
  const Register* apply_ = nullptr;
  const Register* dhcp_ = nullptr;
  const Register* ip_ = nullptr;
  const Register* num502_ = nullptr;
  const Register* mac_ = nullptr;
  bool booted_ = false;
};

}  // namespace

std::unique_ptr<Subsystem> MakeEthernet(Engine& e) { return std::make_unique<Ethernet>(e); }

}  // namespace qvd::device
