// The WiFi module of the N6-Net on the emulated LAN. It starts (about 2 s
// after power-on), joins the network of the power-up settings against the
// bench's access points (about 3 s), then takes its addresses: static, or
// a lease from 192.168.2.0/24 half a second later. A firmware update runs
// over the joined network (about 8 s) and restarts the module, which then
// waits for WIFI_APPLY_SETTINGS before it joins again. The N6 has the
// registers but no module: its settings are kept, the module never starts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "lan.h"

namespace qvd::device {

namespace {

constexpr double kFactoryVersion = 3.12;
constexpr double kModuleStartSeconds = 2.0;
constexpr double kAssociationSeconds = 3.0;
constexpr double kNoSignal = 0;  // WIFI_RSSI while not associated
// The update's stages from its start: downloading, writing, verifying,
// done (or failed, for a version the server does not offer).
constexpr double kDownloadAt = 0.5, kWriteAt = 4.0, kVerifyAt = 7.0, kDoneAt = 8.0;
constexpr double kFailAt = 2.0;
constexpr float kVersionTolerance = 0.001f;

enum Track { kModule, kLink, kUpdate };

double Constant(const Engine& e, const char* scope, const char* name) {
  if (auto v = e.map().ConstantValue(scope, name)) return *v;
  throw MapMismatch(std::string("the WiFi module needs the constant ") + scope + " " + name);
}

std::string Text(Engine& e, const Register& r) {
  const char* p = reinterpret_cast<const char*>(e.Bytes(r));
  return std::string(p, strnlen(p, 2u * r.count));
}

class Wifi : public LanInterface {
 public:
  explicit Wifi(Engine& e) : LanInterface(e), installed_(e.row().wifi), addresses_(e) {
    if (!e.Has("POWER_WIFI")) return;  // the model has none of the registers
    power_ = &e.Need("POWER_WIFI");
    power_default_ = &e.Need("POWER_WIFI_DEFAULT");
    status_ = &e.Need("WIFI_STATUS");
    if (!installed_) {
      module_failed_ = Constant(e, "WIFI_STATUS", "MODULE_FAILED");
      return;
    }
    for (const char* name : {"ASSOCIATED", "ASSOCIATING", "ASSOCIATION_FAILED", "UNINITIALIZED",
                             "DISABLED_BY_POWER", "NETWORK_NOT_FOUND"})
      status_codes_.push_back(Constant(e, "WIFI_STATUS", name));
    for (const char* name :
         {"IDLE", "IN_PROGRESS", "DOWNLOADING", "WRITING", "VERIFYING", "SUCCESS", "FAILED"})
      update_codes_.push_back(Constant(e, "WIFI_FIRMWARE_UPDATE_STATUS", name));
    apply_ = &e.Need("WIFI_APPLY_SETTINGS");
    update_ = &e.Need("WIFI_FIRMWARE_UPDATE_TO_VERSIONX");
    rssi_reg_ = &e.Need("WIFI_RSSI");
    ssid_ = &e.Need("WIFI_SSID");
    ssid_default_ = &e.Need("WIFI_SSID_DEFAULT");
    dhcp_ = &e.Need("WIFI_DHCP_ENABLE");
    dhcp_default_ = &e.Need("WIFI_DHCP_ENABLE_DEFAULT");
    ip_ = &e.Need("WIFI_IP");
    version_ = &e.Need("WIFI_VERSION");
    update_status_ = &e.Need("WIFI_FIRMWARE_UPDATE_STATUS");
    mac_ = &e.Need("WIFI_MAC");
    e.Need("WIFI_PASSWORD_DEFAULT");
    addresses_.Describe("WIFI_", {"IP", "SUBNET", "GATEWAY"}, 2);
  }

  void Bind(const Register& r, Behaviour& b) override {
    if (&r == power_) {
      b.write = [this, &r](const uint8_t* data, size_t) {
        const bool on = proto::DecodeValue(r.type, data) != 0;
        engine_.SetValue(r, on);
        if (!installed_) return;
        if (on && module_ == Module::kOff) Start(Present(engine_), !Ssid().empty());
        if (!on && module_ != Module::kOff) Off();
      };
    } else if (&r == apply_) {
      b.write = [this, &r](const uint8_t* data, size_t) {
        if (proto::DecodeValue(r.type, data) == 0) return;
        if (module_ == Module::kStarting) join_when_up_ = true;
        if (module_ == Module::kRunning) Join(Present(engine_));
      };
    } else if (&r == update_) {
      b.write = [this, &r](const uint8_t* data, size_t) {
        Update(Present(engine_), static_cast<float>(proto::DecodeValue(r.type, data)));
      };
    } else if (&r == rssi_reg_) {
      // The signal wanders by a dBm or two, as a real one does.
      b.read = [this](uint8_t* out, size_t) {
        const double rssi =
            associated_ ? std::round(rssi_ + engine_.rng().Uniform(-1.5, 1.5)) : kNoSignal;
        proto::Float32ToBytes(static_cast<float>(rssi), out);
      };
    }
  }

  void PowerUp() override {
    if (!power_) return;
    engine_.SetValue(*power_, engine_.Value(*power_default_));
    if (!installed_) {
      engine_.SetValue(*status_, module_failed_);
      return;
    }
    MacAddress(engine_.serial(), true, engine_.Bytes(*mac_));
    Off();
    engine_.SetValue(*update_status_, update_codes_[kIdle]);
    if (engine_.Value(*power_) != 0) Start(PowerUpTime(engine_, &booted_), !Ssid().empty());
  }

  void CatchUp(Tick now) override { timeline_.RunUntil(engine_.TimeAt(now)); }

  void Report(NetworkState* n) override {
    if (installed_) n->wifi_ip = static_cast<uint32_t>(engine_.Value(*ip_));
  }

 private:
  enum class Module { kOff, kStarting, kRunning };
  enum StatusIndex { kAssociated, kAssociating, kFailed, kUninitialized, kOffStatus, kNotFound };
  enum UpdateIndex {
    kIdle,
    kInProgress,
    kDownloading,
    kWriting,
    kVerifying,
    kSuccess,
    kUpdateFailed
  };

  std::string Ssid() { return Text(engine_, *ssid_default_); }
  void SetStatus(StatusIndex s) { engine_.SetValue(*status_, status_codes_[s]); }
  void SetUpdate(UpdateIndex s) { engine_.SetValue(*update_status_, update_codes_[s]); }

  void Drop() {
    timeline_.Cancel(kLink);
    associated_ = false;
    addresses_.Clear();
  }

  void Off() {
    if (updating_) SetUpdate(kUpdateFailed);
    updating_ = false;
    timeline_.Clear();
    Drop();
    module_ = Module::kOff;
    SetStatus(kOffStatus);
    engine_.SetValue(*version_, 0);
  }

  // join: whether the module joins once it is up (power-on with a network
  // set) or waits for WIFI_APPLY_SETTINGS (after an update).
  void Start(TimePoint t, bool join) {
    Drop();
    module_ = Module::kStarting;
    join_when_up_ = join;
    SetStatus(kUninitialized);
    engine_.SetValue(*version_, 0);
    timeline_.At(t + NetworkDelay(engine_, kModuleStartSeconds), kModule, [this](TimePoint up) {
      module_ = Module::kRunning;
      engine_.SetValue(*version_, firmware_);
      if (join_when_up_) Join(up);
    });
  }

  // The settings are taken when the join starts; the password only as its
  // digest, which the access point's key is checked against.
  void Join(TimePoint t) {
    Drop();
    const std::string ssid = Ssid();
    engine_.SetText(*ssid_, ssid);
    engine_.SetValue(*dhcp_, engine_.Value(*dhcp_default_));
    const Secret* stored = engine_.FindSecret("WIFI_PASSWORD_DEFAULT");
    const Secret secret = stored ? *stored : Secret{};
    SetStatus(kAssociating);
    timeline_.At(t + NetworkDelay(engine_, kAssociationSeconds), kLink,
                 [this, ssid, secret](TimePoint at) { Associate(at, ssid, secret); });
  }

  void Associate(TimePoint t, const std::string& ssid, const Secret& secret) {
    const WifiNetwork* network = nullptr;
    for (const WifiNetwork& n : engine_.bench().wifi_networks())
      if (n.ssid == ssid) network = &n;
    if (!network) return SetStatus(kNotFound);
    if (!network->password.empty() && !SecretMatches(secret, network->password))
      return SetStatus(kFailed);
    associated_ = true;
    rssi_ = network->rssi;
    SetStatus(kAssociated);
    addresses_.Take(timeline_, t, kLink, engine_.Value(*dhcp_) != 0);
  }

  // The download needs the joined network and a version the server offers;
  // a write while an update runs is ignored.
  void Update(TimePoint t, float version) {
    if (updating_) return;
    if (module_ != Module::kRunning) return SetUpdate(kUpdateFailed);
    const std::vector<double>& versions = engine_.bench().wifi_firmware_versions();
    auto offered = std::find_if(versions.begin(), versions.end(), [version](double v) {
      return std::fabs(static_cast<float>(v) - version) < kVersionTolerance;
    });
    updating_ = true;
    SetUpdate(kInProgress);
    engine_.SetValue(*version_, 0);
    auto at = [&](double seconds, Timeline::Step step) {
      timeline_.At(t + NetworkDelay(engine_, seconds), kUpdate, std::move(step));
    };
    at(kDownloadAt, [this](TimePoint) { SetUpdate(kDownloading); });
    if (!associated_ || offered == versions.end()) {
      at(kFailAt, [this](TimePoint) {
        updating_ = false;
        SetUpdate(kUpdateFailed);
        engine_.SetValue(*version_, firmware_);
      });
      return;
    }
    at(kWriteAt, [this](TimePoint) { SetUpdate(kWriting); });
    at(kVerifyAt, [this](TimePoint) { SetUpdate(kVerifying); });
    at(kDoneAt, [this, version = *offered](TimePoint done) {
      updating_ = false;
      firmware_ = version;
      SetUpdate(kSuccess);
      Start(done, false);
    });
  }

  const bool installed_;
  LanAddresses addresses_;
  Timeline timeline_;
  Module module_ = Module::kOff;
  bool join_when_up_ = false;
  bool associated_ = false;
  bool updating_ = false;
  double rssi_ = 0;                    // of the joined network
  double firmware_ = kFactoryVersion;  // kept by the module across restarts
  double module_failed_ = 0;
  std::vector<double> status_codes_;  // by StatusIndex
  std::vector<double> update_codes_;  // by UpdateIndex
  const Register* power_ = nullptr;
  const Register* power_default_ = nullptr;
  const Register* apply_ = nullptr;
  const Register* update_ = nullptr;
  const Register* rssi_reg_ = nullptr;
  const Register* status_ = nullptr;
  const Register* ssid_ = nullptr;
  const Register* ssid_default_ = nullptr;
  const Register* dhcp_ = nullptr;
  const Register* dhcp_default_ = nullptr;
  const Register* ip_ = nullptr;
  const Register* version_ = nullptr;
  const Register* update_status_ = nullptr;
  const Register* mac_ = nullptr;
  bool booted_ = false;
};

}  // namespace

std::unique_ptr<Subsystem> MakeWifi(Engine& e) { return std::make_unique<Wifi>(e); }

}  // namespace qvd::device
