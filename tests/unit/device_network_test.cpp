// The device's Ethernet and WiFi interfaces on the emulated LAN, on a clock
// the tests step: restarts, DHCP leases, the port 502 setting, association
// against the bench's access points, firmware updates and what Network()
// reports through all of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "QuvaneM.h"
#include "device_test_client.h"
#include "qvd/device/bench.h"
#include "qvd/protocol/ipv4.h"
#include "stepped_device.h"

namespace qvd::device::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Register values travel through the client as doubles, and a double holds a 32-bit address
// exactly. Text that does not parse is recorded as a failure, but the test goes on.
double Ip(const char* text) {
  uint32_t n = 0;
  EXPECT_TRUE(proto::ParseIPv4(text, &n)) << text;
  return n;
}

// The inverse of Ip, so that a failed comparison prints addresses instead of large numbers. An
// address of 0, which stands for no address in these tests, comes out as 0.0.0.0. The value must
// lie within 32 bits, since the cast is undefined outside them.
std::string Dotted(double v) { return proto::FormatIPv4(static_cast<uint32_t>(v)); }

// WIFI_STATUS and WIFI_FIRMWARE_UPDATE_STATUS values.
constexpr double kAssociated = 2900, kAssociating = 2901, kAssociationFailed = 2902,
                 kUninitialized = 2903, kModuleFailed = 2905, kDisabledByPower = 2906,
                 kNetworkNotFound = 2907;
constexpr double kUpdateIdle = 0, kUpdateSuccess = 2924, kUpdateFailed = 2925;

// One emulated device with a clock of its own and a client that talks to it directly. Requests
// therefore still get answers while Ethernet or WiFi is down, and time passes for the device only
// when a test calls Step.
class Rig {
 public:
  struct Options {
    Model model = Model::kN6;
    uint32_t serial = 0;
    std::string bench;
    std::string state_file;
  };
  static Options OfModel(Model m) {
    Options o;
    o.model = m;
    return o;
  }
  // The clock has to exist before the device, which is handed a share of it, and the device before
  // the client, which is built on it.
  explicit Rig(const Options& opt) : clock_(std::make_shared<ManualClock>()) {
    DeviceOptions o;
    o.model = opt.model;
    o.serial = opt.serial;
    o.state_file = opt.state_file;
    d_ = MakeDevice(o, clock_, opt.bench);
    cl_ = std::make_unique<Client>(*d_);
  }
  explicit Rig(Model m) : Rig(OfModel(m)) {}

  Device& device() { return *d_; }
  Client& cl() { return *cl_; }
  // Moves the time and does nothing else. What fell due in between shows at the next register read
  // or Network() call.
  void Step(int ms) { clock_->t += milliseconds(ms); }
  double Get(const char* name) { return cl_->Get(name); }
  std::string Text(const char* name) { return cl_->Text(name); }
  // The client returns -1 when the device raised no exception. A fatal assertion inside a helper
  // leaves only the helper, so after a refused write the calling test still runs on.
  void Set(const char* name, double v) { ASSERT_EQ(cl_->Set(name, v), -1) << name; }
  void SetText(const char* name, const std::string& text) {
    ASSERT_EQ(cl_->SetText(name, text), -1) << name;
  }
  // A network_setup style restart: off, 200 ms, on.
  void PowerCycleEthernet() {
    Set("POWER_ETHERNET", 0);
    Step(200);
    // The wait for an address counts from this write, not from the power-off: 1500 ms with DHCP,
    // 1000 ms with a static address.
    Set("POWER_ETHERNET", 1);
  }
  // The module joins the default bench's network with a DHCP lease.
  void Join(const std::string& ssid = "MyNetwork", const char* password = "ExampleKey") {
    SetText("WIFI_SSID_DEFAULT", ssid);
    // A null password skips the write and leaves the stored key as it was, which is different from
    // writing an empty one.
    if (password) SetText("WIFI_PASSWORD_DEFAULT", password);
    Set("WIFI_APPLY_SETTINGS", 1);
  }

 private:
  // Members are destroyed in reverse order, so the client goes before the device it uses, and the
  // device before this share of the clock. Keep the order of these three.
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<Device> d_;
  std::unique_ptr<Client> cl_;
};

TEST(DeviceEthernet, TheInterfaceTakesItsPowerUpSettingsThroughARestart) {
  struct Case {
    const char* what;
    double dhcp;
    bool by_apply;   // ETHERNET_APPLY_SETTINGS, else POWER_ETHERNET 0 then 1
    // Static takes 1000 ms and DHCP 1500 ms, so the lease costs 500 ms on top of bringing the link
    // up.
    int address_ms;  // after the restart begins
    const char *ip, *subnet, *gateway, *dns, *altdns;
  } cases[] = {
      {"static", 0, false, 1000, "192.168.1.207", "255.255.255.0", "192.168.1.1", "8.8.8.8",
       "8.8.4.4"},
      {"static by apply", 0, true, 1000, "192.168.1.207", "255.255.255.0", "192.168.1.1", "8.8.8.8",
       "8.8.4.4"},
      // serial 470000123: host 2 + 123
      {"DHCP", 1, false, 1500, "192.168.1.125", "255.255.255.0", "192.168.1.1", "192.168.1.1",
       "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig::Options o;
    o.serial = 470000123;
    Rig rig(o);
    rig.Step(5000);
    rig.Set("ETHERNET_IP_DEFAULT", Ip("192.168.1.207"));
    rig.Set("ETHERNET_SUBNET_DEFAULT", Ip("255.255.255.0"));
    rig.Set("ETHERNET_GATEWAY_DEFAULT", Ip("192.168.1.1"));
    rig.Set("ETHERNET_DNS_DEFAULT", Ip("8.8.8.8"));
    rig.Set("ETHERNET_ALTDNS_DEFAULT", Ip("8.8.4.4"));
    rig.Set("ETHERNET_DHCP_ENABLE_DEFAULT", c.dhcp);
    // The power-up settings wait for a restart.
    EXPECT_EQ(Dotted(rig.Get("ETHERNET_IP")), "192.168.1.125");
    EXPECT_EQ(rig.Get("ETHERNET_DHCP_ENABLE"), 1);
    if (c.by_apply) {
      rig.Set("ETHERNET_APPLY_SETTINGS", 1);
    } else {
      rig.Set("POWER_ETHERNET", 0);
      EXPECT_EQ(rig.Get("ETHERNET_IP"), 0);
      EXPECT_EQ(rig.device().Network().ethernet_ip, 0u);
      rig.Step(3000);  // down stays down
      EXPECT_EQ(rig.Get("ETHERNET_IP"), 0);
      rig.Set("POWER_ETHERNET", 1);
    }
    EXPECT_EQ(rig.Get("ETHERNET_IP"), 0);
    // The DHCP setting changes as soon as the restart begins, while the address still reads 0
    // until the interface is up.
    EXPECT_EQ(rig.Get("ETHERNET_DHCP_ENABLE"), c.dhcp);
    // Stopping 1 ms short and then stepping 1 ms pins the moment exactly: for a static address,
    // none at 999 ms and the full set at 1000 ms.
    rig.Step(c.address_ms - 1);
    EXPECT_EQ(rig.Get("ETHERNET_IP"), 0);
    EXPECT_EQ(rig.device().Network().ethernet_ip, 0u);
    rig.Step(1);
    EXPECT_EQ(Dotted(rig.Get("ETHERNET_IP")), c.ip);
    EXPECT_EQ(Dotted(rig.Get("ETHERNET_SUBNET")), c.subnet);
    EXPECT_EQ(Dotted(rig.Get("ETHERNET_GATEWAY")), c.gateway);
    EXPECT_EQ(Dotted(rig.Get("ETHERNET_DNS")), c.dns);
    EXPECT_EQ(Dotted(rig.Get("ETHERNET_ALTDNS")), c.altdns);
    EXPECT_EQ(Dotted(rig.device().Network().ethernet_ip), c.ip);
  }
}

// A new device already has its address, whereas a reboot makes it wait the 1500 ms of a DHCP
// restart. The second half shows that the power-up setting, not the current one, decides whether
// Ethernet comes back.
TEST(DeviceEthernet, AtStartTheInterfaceIsUpAndAfterARebootItComesUpAsAfterARestart) {
  Rig rig(Model::kN6);  // factory settings: DHCP; serial 470000001, host 2 + 1
  // A device that has just been started has been on for a while.
  EXPECT_EQ(Dotted(rig.device().Network().ethernet_ip), "192.168.1.3");
  EXPECT_EQ(rig.Get("POWER_ETHERNET"), 1);
  rig.Set("SYSTEM_REBOOT", QVD_REBOOT_GUARD);
  EXPECT_EQ(rig.Get("ETHERNET_IP"), 0);
  // The snapshot is brought up to the clock's now without any request.
  rig.Step(1499);
  EXPECT_EQ(rig.device().Network().ethernet_ip, 0u);
  rig.Step(1);
  EXPECT_EQ(Dotted(rig.device().Network().ethernet_ip), "192.168.1.3");
  EXPECT_EQ(Dotted(rig.Get("ETHERNET_IP")), "192.168.1.3");

  rig.Set("POWER_ETHERNET_DEFAULT", 0);
  rig.Set("SYSTEM_REBOOT", QVD_REBOOT_GUARD);
  EXPECT_EQ(rig.Get("POWER_ETHERNET"), 0);
  // Far longer than the 1500 ms an address would need, so a 0 here means the interface is off and
  // not merely slow.
  rig.Step(10000);
  EXPECT_EQ(rig.Get("ETHERNET_IP"), 0);
  rig.Set("POWER_ETHERNET_DEFAULT", 1);
  rig.Set("SYSTEM_REBOOT", QVD_REBOOT_GUARD);
  rig.Step(1500);
  EXPECT_EQ(Dotted(rig.Get("ETHERNET_IP")), "192.168.1.3");
}

// Of the values used in these tests, 2 makes Network() report Modbus on Ethernet, while 1 and 3 do
// not. Writing the default changes nothing until Ethernet restarts.
TEST(DeviceEthernet, TheRestartPutsThePort502SettingInForce) {
  Rig rig(Model::kN6);
  EXPECT_EQ(rig.Get("MA_ETH_NUM502"), 2);
  EXPECT_TRUE(rig.device().Network().ethernet_modbus);
  rig.Set("MA_ETH_DEF_NUM502", 1);
  EXPECT_EQ(rig.Get("MA_ETH_NUM502"), 2);
  rig.PowerCycleEthernet();
  // The new value holds from the power-on itself, before the interface has an address.
  EXPECT_EQ(rig.Get("MA_ETH_NUM502"), 1);
  EXPECT_FALSE(rig.device().Network().ethernet_modbus);
  rig.Step(1500);
  EXPECT_NE(rig.device().Network().ethernet_ip, 0u);  // an address, but no Modbus on 502
  EXPECT_FALSE(rig.device().Network().ethernet_modbus);
  rig.Set("MA_ETH_DEF_NUM502", 2);
  rig.Set("ETHERNET_APPLY_SETTINGS", 1);
  EXPECT_EQ(rig.Get("MA_ETH_NUM502"), 2);
  EXPECT_TRUE(rig.device().Network().ethernet_modbus);
}

TEST(DeviceEthernet, TheMacIsStablePerSerialNumber) {
  // Each call builds a fresh device, so two equal results can only come from the serial number and
  // not from state kept in one device.
  auto mac = [](uint32_t serial) {
    Rig::Options o;
    o.serial = serial;
    Rig rig(o);
    return rig.cl().Read(R("ETHERNET_MAC").address, R("ETHERNET_MAC").count).data;
  };
  const std::vector<uint8_t> a = mac(470000001);
  // Fatal, because the checks below index into the data. A MAC has six bytes, so the eight read
  // begin with two bytes of padding.
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(a[1], 0);
  EXPECT_EQ(a[2] & 3, 2);  // locally administered, unicast
  EXPECT_EQ(mac(470000001), a);
  EXPECT_NE(mac(470000002), a);
}

// The wrong key differs from the right one only in its capitals, so keys must be compared with
// case. All four rows take the same 3 s to reach their result, and only a successful join gets a
// signal strength and an address.
TEST(DeviceWifi, JoiningEndsAsTheBenchsAccessPointsDecide) {
  struct Case {
    const char* what;
    std::string ssid;
    const char* password;  // null: never written
    double status;         // 3 s after the apply
  } cases[] = {
      {"right key", "MyNetwork", "ExampleKey", kAssociated},
      {"wrong key", "MyNetwork", "examplekey", kAssociationFailed},
      {"no key stored", "MyNetwork", nullptr, kAssociationFailed},
      {"unknown network", "OtherNetwork", "ExampleKey", kNetworkNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(Model::kN6Net);
    EXPECT_EQ(rig.Get("POWER_WIFI"), 1);
    // Started a while ago: the module runs, with nothing to join yet.
    EXPECT_EQ(rig.Get("WIFI_STATUS"), kUninitialized);
    // The register holds a 32-bit float. 3.12 as a double is a slightly different number, so the
    // expected value is rounded to float first and then widened.
    EXPECT_EQ(rig.Get("WIFI_VERSION"), static_cast<double>(3.12f));
    rig.Join(c.ssid, c.password);
    // Compares only as many characters as the name has, so whatever follows it in the register is
    // not checked.
    EXPECT_EQ(rig.Text("WIFI_SSID").substr(0, c.ssid.size()), c.ssid);
    rig.Step(2999);
    EXPECT_EQ(rig.Get("WIFI_STATUS"), kAssociating);
    EXPECT_EQ(rig.Get("WIFI_RSSI"), 0);
    rig.Step(1);
    EXPECT_EQ(rig.Get("WIFI_STATUS"), c.status);
    const bool joined = c.status == kAssociated;
    if (joined)
      EXPECT_NEAR(rig.Get("WIFI_RSSI"), -45, 2);
    else
      EXPECT_EQ(rig.Get("WIFI_RSSI"), 0);
    // The address is known half a second later, from the lease.
    EXPECT_EQ(rig.Get("WIFI_IP"), 0);
    // Completes the lease, 3000 + 500 ms after the apply. The rows that failed to join must still
    // have no address by then.
    rig.Step(500);
    EXPECT_EQ(Dotted(rig.Get("WIFI_IP")), joined ? "192.168.2.3" : "0.0.0.0");
    EXPECT_EQ(Dotted(rig.Get("WIFI_GATEWAY")), joined ? "192.168.2.1" : "0.0.0.0");
    EXPECT_EQ(Dotted(rig.device().Network().wifi_ip), joined ? "192.168.2.3" : "0.0.0.0");
  }
}

TEST(DeviceWifi, AStaticAddressIsKnownOnceAssociatedAndTheStoredKeyStays) {
  Rig rig(Model::kN6Net);
  rig.Step(2000);
  rig.Set("WIFI_IP_DEFAULT", Ip("192.168.2.50"));
  rig.Set("WIFI_SUBNET_DEFAULT", Ip("255.255.255.0"));
  rig.Set("WIFI_GATEWAY_DEFAULT", Ip("192.168.2.1"));
  rig.Set("WIFI_DHCP_ENABLE_DEFAULT", 0);
  rig.Join();
  EXPECT_EQ(rig.Get("WIFI_DHCP_ENABLE"), 0);
  // With a static address there is no lease to wait for: nothing at 2999 ms, and the address at
  // 3000 ms together with the association.
  rig.Step(2999);
  EXPECT_EQ(rig.Get("WIFI_IP"), 0);
  rig.Step(1);
  EXPECT_EQ(Dotted(rig.Get("WIFI_IP")), "192.168.2.50");
  EXPECT_EQ(Dotted(rig.device().Network().wifi_ip), "192.168.2.50");
  // A new apply drops the association and joins again, with the key stored.
  rig.Join("MyNetwork", nullptr);
  // The old address goes at once with the apply, not when the new association ends.
  EXPECT_EQ(rig.Get("WIFI_IP"), 0);
  EXPECT_EQ(rig.Get("WIFI_STATUS"), kAssociating);
  rig.Step(3000);
  EXPECT_EQ(rig.Get("WIFI_STATUS"), kAssociated);
  EXPECT_EQ(Dotted(rig.Get("WIFI_IP")), "192.168.2.50");
}

TEST(DeviceWifi, PowerDropsTheAssociationAndPowerOnJoinsWithThePowerUpSettings) {
  Rig rig(Model::kN6Net);
  rig.Join();  // while the module starts: it joins once up
  rig.Step(2000);
  EXPECT_EQ(rig.Get("WIFI_STATUS"), kAssociating);
  rig.Step(3500);
  EXPECT_EQ(Dotted(rig.Get("WIFI_IP")), "192.168.2.3");
  rig.Set("POWER_WIFI", 0);
  EXPECT_EQ(rig.Get("WIFI_STATUS"), kDisabledByPower);
  EXPECT_EQ(rig.Get("WIFI_IP"), 0);
  EXPECT_EQ(rig.Get("WIFI_VERSION"), 0);
  EXPECT_EQ(rig.device().Network().wifi_ip, 0u);
  rig.Set("WIFI_APPLY_SETTINGS", 1);  // a module that is off joins nothing
  rig.Step(10000);
  EXPECT_EQ(rig.Get("WIFI_STATUS"), kDisabledByPower);
  // No apply follows. Power-on by itself joins with the stored name and key, unlike the restart
  // after a firmware update.
  rig.Set("POWER_WIFI", 1);
  // The module's start, the association and all but the last millisecond of the lease: associated,
  // but with no address yet.
  rig.Step(2000 + 3000 + 499);
  EXPECT_EQ(rig.Get("WIFI_STATUS"), kAssociated);
  EXPECT_EQ(rig.Get("WIFI_IP"), 0);
  rig.Step(1);
  EXPECT_EQ(Dotted(rig.device().Network().wifi_ip), "192.168.2.3");
}

TEST(DeviceWifi, TheN6HasNoModule) {
  Rig rig(Model::kN6);
  // The bit with value 2 tells whether a WiFi module is fitted. It is clear here and set on the
  // N6Net below.
  EXPECT_EQ(static_cast<int>(rig.Get("HARDWARE_INSTALLED")) & 2, 0);
  // Its settings are taken and kept; the module never starts.
  rig.Set("WIFI_DHCP_ENABLE_DEFAULT", 0);
  rig.Set("WIFI_IP_DEFAULT", Ip("192.168.2.50"));
  rig.Set("POWER_WIFI", 1);
  rig.Join();
  rig.Set("WIFI_FIRMWARE_UPDATE_TO_VERSIONX", 3.15);
  EXPECT_EQ(Dotted(rig.Get("WIFI_IP_DEFAULT")), "192.168.2.50");
  // Looks at 0, 5 and 10 s, well past the 2 s start and the 3.5 s join, so that a module coming up
  // late would be caught.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.Get("WIFI_STATUS"), kModuleFailed);
    EXPECT_EQ(rig.Get("WIFI_IP"), 0);
    EXPECT_EQ(rig.Get("WIFI_RSSI"), 0);
    EXPECT_EQ(rig.Get("WIFI_VERSION"), 0);
    EXPECT_EQ(rig.device().Network().wifi_ip, 0u);
    rig.Step(5000);
  }
  const std::vector<uint8_t> mac = rig.cl().Read(R("WIFI_MAC").address, R("WIFI_MAC").count).data;
  EXPECT_EQ(mac, std::vector<uint8_t>(8, 0));

  Rig net(Model::kN6Net);
  EXPECT_EQ(static_cast<int>(net.Get("HARDWARE_INSTALLED")) & 2, 2);
  const std::vector<uint8_t> net_mac =
      net.cl().Read(R("WIFI_MAC").address, R("WIFI_MAC").count).data;
  ASSERT_EQ(net_mac.size(), 8u);
  EXPECT_EQ(net_mac[2] & 3, 2);
  EXPECT_NE(net_mac, net.cl().Read(R("ETHERNET_MAC").address, R("ETHERNET_MAC").count).data);
}

// The statuses an update goes through, each with the time it began (ms
// after the write), and WIFI_VERSION at each 100 ms step.
struct UpdateRun {
  std::vector<std::pair<double, int>> statuses;
  std::vector<double> versions;
};

// Samples before it steps, so both 0 and ms are sampled and the clock ends 100 ms past ms. A run
// of 12000 takes 121 samples and leaves the clock 12100 ms on.
UpdateRun RunUpdate(Rig& rig, double version, int ms) {
  UpdateRun run;
  rig.Set("WIFI_FIRMWARE_UPDATE_TO_VERSIONX", version);
  for (int t = 0; t <= ms; t += 100) {
    const double s = rig.Get("WIFI_FIRMWARE_UPDATE_STATUS");
    // Keeps a status only when it differs from the one before. Its time is that of the first
    // sample to see it, so a change between samples is dated up to the next 100 ms, and a status
    // that comes and goes between two samples is missed.
    if (run.statuses.empty() || run.statuses.back().first != s) run.statuses.push_back({s, t});
    run.versions.push_back(rig.Get("WIFI_VERSION"));
    rig.Step(100);
  }
  return run;
}

// Success is reported at 8 s, but the version reads 0 until 10 s, because the module then restarts
// for 2 s. A version not on offer fails at 2 s and the old one is back at once. A request for
// 3.1504 is 0.0004 away from 3.15 and installs 3.15.
TEST(DeviceWifi, AFirmwareUpdateRestartsTheModuleWithTheVersionOnOffer) {
  struct Case {
    const char* what;
    double version;
    std::vector<std::pair<double, int>> statuses;
    double after;      // WIFI_VERSION at the end
    int version_back;  // ms after the write at which WIFI_VERSION is not 0 again
  } cases[] = {
      {"on offer",
       3.15,
       {{2920, 0}, {2921, 500}, {2922, 4000}, {2923, 7000}, {kUpdateSuccess, 8000}},
       static_cast<double>(3.15f),
       10000},
      {"on offer, within 0.001",
       3.1504,
       {{2920, 0}, {2921, 500}, {2922, 4000}, {2923, 7000}, {kUpdateSuccess, 8000}},
       static_cast<double>(3.15f),
       10000},
      {"not on offer",
       9.99,
       {{2920, 0}, {2921, 500}, {kUpdateFailed, 2000}},
       static_cast<double>(3.12f),
       2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(Model::kN6Net);
    rig.Join();
    rig.Step(5500);
    // Fatal, since an update without the network fails for another reason and the rest of the case
    // would mean nothing.
    ASSERT_NE(rig.Get("WIFI_IP"), 0);
    EXPECT_EQ(rig.Get("WIFI_FIRMWARE_UPDATE_STATUS"), kUpdateIdle);
    const UpdateRun run = RunUpdate(rig, c.version, 12000);
    EXPECT_EQ(run.statuses, c.statuses);
    // Sample i was taken i * 100 ms after the write. For the first row sample 99, at 9900 ms, must
    // be 0 and sample 100 must show the new version.
    for (size_t i = 0; i < run.versions.size(); ++i)
      EXPECT_EQ(run.versions[i], static_cast<int>(i) * 100 < c.version_back ? 0 : c.after)
          << i * 100 << " ms";
    if (c.after == static_cast<double>(3.12f)) {
      // A failed update leaves the module as it was: still on the network.
      EXPECT_EQ(rig.Get("WIFI_STATUS"), kAssociated);
      EXPECT_NE(rig.Get("WIFI_IP"), 0);
      continue;
    }
    // After the restart the module waits for an apply before it joins.
    EXPECT_EQ(rig.Get("WIFI_STATUS"), kUninitialized);
    EXPECT_EQ(rig.Get("WIFI_IP"), 0);
    EXPECT_EQ(rig.device().Network().wifi_ip, 0u);
    rig.Set("WIFI_APPLY_SETTINGS", 1);
    // Association and lease only. The restart ended 10 s after the write and the run lasted over
    // 12 s, so the module is already up.
    rig.Step(3500);
    EXPECT_EQ(rig.Get("WIFI_STATUS"), kAssociated);
    EXPECT_EQ(Dotted(rig.Get("WIFI_IP")), "192.168.2.3");
    EXPECT_EQ(rig.Get("WIFI_VERSION"), c.after);
  }
}

// 3.15 is on offer on this bench, so only the missing association can make the update fail.
TEST(DeviceWifi, AnUpdateNeedsTheNetwork) {
  Rig rig(Model::kN6Net);
  rig.Step(2000);  // the module runs, but has joined nothing
  const UpdateRun run = RunUpdate(rig, 3.15, 3000);
  EXPECT_EQ(run.statuses.back().first, kUpdateFailed);
  EXPECT_EQ(rig.Get("WIFI_VERSION"), static_cast<double>(3.12f));
}

class DeviceNetworkState : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("qvd-network-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns the same path on each call within a test, so a second Rig starts from what the first
  // one stored.
  Rig::Options Options() {
    Rig::Options o;
    o.model = Model::kN6Net;
    o.state_file = (dir_ / "device.json").string();
    return o;
  }
  fs::path dir_;
};

TEST_F(DeviceNetworkState, ThePowerUpSettingsSurviveARestartAndTakeEffect) {
  {
    // The inner scope destroys this device before the next one opens the same state file.
    Rig rig(Options());
    rig.Set("ETHERNET_IP_DEFAULT", Ip("192.168.1.207"));
    rig.Set("ETHERNET_SUBNET_DEFAULT", Ip("255.255.255.0"));
    rig.Set("ETHERNET_GATEWAY_DEFAULT", Ip("192.168.1.1"));
    rig.Set("ETHERNET_DHCP_ENABLE_DEFAULT", 0);
    rig.Set("MA_ETH_DEF_NUM502", 3);
    rig.Set("WIFI_IP_DEFAULT", Ip("192.168.2.60"));
    rig.Set("WIFI_DHCP_ENABLE_DEFAULT", 0);
    rig.SetText("WIFI_SSID_DEFAULT", "MyNetwork");
    rig.SetText("WIFI_PASSWORD_DEFAULT", "ExampleKey");
    rig.Set("POWER_WIFI_DEFAULT", 1);
  }
  Rig rig(Options());
  EXPECT_EQ(rig.Get("ETHERNET_DHCP_ENABLE"), 0);
  EXPECT_EQ(rig.Get("MA_ETH_NUM502"), 3);
  rig.Step(1000);
  EXPECT_EQ(Dotted(rig.Get("ETHERNET_IP")), "192.168.1.207");
  EXPECT_EQ(Dotted(rig.Get("ETHERNET_GATEWAY")), "192.168.1.1");
  // The module joins at power-up with the stored name and key.
  rig.Step(4000);
  EXPECT_EQ(rig.Get("WIFI_STATUS"), kAssociated);
  // One snapshot, so the three checks below see the same moment. The WiFi address is there after
  // 1000 + 4000 ms because it is static: 2 s to start, 3 s to associate and no lease.
  const NetworkState n = rig.device().Network();
  EXPECT_EQ(Dotted(n.ethernet_ip), "192.168.1.207");
  EXPECT_FALSE(n.ethernet_modbus);
  EXPECT_EQ(Dotted(n.wifi_ip), "192.168.2.60");
}

// At a scale of 0.05 the 1500 ms for Ethernet become 75, the 2000 ms start of the module 100 and
// the 3500 ms join 175. The steps below add up to exactly these figures, so changing one shifts
// those after it.
TEST(DeviceNetworkTime, TheBenchScalesEveryNetworkDelay) {
  Rig::Options o;
  o.model = Model::kN6Net;
  o.bench = R"({"network_time_scale": 0.05})";
  Rig rig(o);
  rig.Set("SYSTEM_REBOOT", QVD_REBOOT_GUARD);  // after a reboot the interfaces take their time
  rig.Step(74);                                // Ethernet: 1.5 s
  EXPECT_EQ(rig.Get("ETHERNET_IP"), 0);
  rig.Step(1);
  EXPECT_EQ(Dotted(rig.Get("ETHERNET_IP")), "192.168.1.3");
  rig.Step(25);  // the module's start: 2 s
  rig.Join();
  rig.Step(174);  // association and lease: 3.5 s
  EXPECT_EQ(rig.Get("WIFI_IP"), 0);
  rig.Step(1);
  EXPECT_EQ(Dotted(rig.Get("WIFI_IP")), "192.168.2.3");
  const UpdateRun run = RunUpdate(rig, 3.15, 500);  // 8 s and a 2 s restart
  // Only the last status is compared, because 100 ms samples are too coarse for the scaled ones:
  // the status that begins at 7000 ms now begins at 350 and is over by the sample at 400. The
  // version returns at 500 ms, which is the last sample.
  EXPECT_EQ(run.statuses.back(), std::make_pair(kUpdateSuccess, 400));
  EXPECT_EQ(run.versions.back(), static_cast<double>(3.15f));
}

TEST(DeviceNetworkTime, TheBenchsNetworksAndVersionsAreTheOnesOnOffer) {
  Rig::Options o;
  o.model = Model::kN6Net;
  // Lists given in the bench replace the default ones, so MyNetwork and version 3.15 are no longer
  // there to be found.
  o.bench = R"({"wifi": {"networks": [{"ssid": "Lab", "password": "", "rssi": -70}],
                         "firmware_versions": [4.0]}})";
  Rig rig(o);
  rig.Step(2000);
  rig.Join("MyNetwork", "ExampleKey");
  rig.Step(3000);
  EXPECT_EQ(rig.Get("WIFI_STATUS"), kNetworkNotFound);
  rig.Join("Lab", "anything");  // an open network takes any key
  rig.Step(3000);
  EXPECT_EQ(rig.Get("WIFI_STATUS"), kAssociated);
  EXPECT_NEAR(rig.Get("WIFI_RSSI"), -70, 2);
  rig.Step(500);
  // The failed update leaves the module associated, so the next one can start without another
  // join. Both runs end on the very sample where the result appears, 2000 and 8000 ms, and a
  // shorter run would miss it.
  EXPECT_EQ(RunUpdate(rig, 3.15, 2000).statuses.back().first, kUpdateFailed);
  EXPECT_EQ(RunUpdate(rig, 4.0, 8000).statuses.back().first, kUpdateSuccess);
}

}  // namespace
}  // namespace qvd::device::testing
