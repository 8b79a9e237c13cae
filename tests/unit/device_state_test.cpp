#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "../../device/src/secret.h"
#include "device_test_client.h"

namespace qvd::device::testing {
namespace {

namespace fs = std::filesystem;

class DeviceState : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qvd-state-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "device.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Device> Open(Model m, std::string* message) {
    DeviceOptions o;
    o.model = m;
    o.state_file = path_;
    return Device::Create(o, message);
  }
  std::string FileText() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(DeviceState, PowerUpSettingsSurviveARestart) {
  std::string message;
  {
    auto d = Open(Model::kN6Net, &message);
    EXPECT_EQ(message, "");  // no file yet: factory settings, silently
    Client cl(*d);
    EXPECT_EQ(cl.Get("ETHERNET_DHCP_ENABLE_DEFAULT"), 1);
    ASSERT_EQ(cl.SetText("DEVICE_NAME_DEFAULT", "My Favorite Quvane Device"), -1);
    ASSERT_EQ(cl.Set("ETHERNET_IP_DEFAULT", 3232235983.0), -1);  // 192.168.1.207
    ASSERT_EQ(cl.Set("POWER_LED_DEFAULT", 0), -1);
    ASSERT_EQ(cl.Set("WATCHDOG_DAC0_DEFAULT", 1.25), -1);
    ASSERT_EQ(cl.SetText("WIFI_PASSWORD_DEFAULT", "SampleCode5830"), -1);
    ASSERT_EQ(cl.Set("TEST_UINT16", 77), -1);  // not a power-up setting
  }
  auto d = Open(Model::kN6Net, &message);
  EXPECT_EQ(message, "");
  Client cl(*d);
  EXPECT_EQ(cl.Text("DEVICE_NAME_DEFAULT").c_str(), std::string("My Favorite Quvane Device"));
  EXPECT_EQ(cl.Get("ETHERNET_IP_DEFAULT"), 3232235983.0);
  EXPECT_EQ(cl.Get("POWER_LED_DEFAULT"), 0);
  EXPECT_EQ(cl.Get("POWER_LED"), 0);  // current value from its power-up setting
  EXPECT_EQ(cl.Get("WATCHDOG_DAC0_DEFAULT"), 1.25);
  EXPECT_EQ(cl.Get("TEST_UINT16"), 0);

  // The password is kept only as a salted digest.
  const std::string text = FileText();
  EXPECT_EQ(text.find("SampleCode5830"), std::string::npos);
  const auto doc = nlohmann::json::parse(text);
  const auto& s = doc.at("secrets").at("WIFI_PASSWORD_DEFAULT");
  const Secret secret{s.at("salt").get<std::string>(), s.at("sha256").get<std::string>()};
  EXPECT_TRUE(SecretMatches(secret, "SampleCode5830"));
  EXPECT_FALSE(SecretMatches(secret, "SampleCode5831"));
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename(), "device.json");  // no temporary left behind
}

TEST_F(DeviceState, ADamagedFileGivesFactorySettingsAndAMessage) {
  const char* damaged[] = {
      "{\"format\": 1, \"settings\": {\"DEVICE_NAME_DEFAULT\": ",    // cut short
      "{\"format\": 1, \"settings\": {\"NOT_A_SETTING\": 1}}",       // unknown name
      "{\"format\": 1, \"settings\": {\"POWER_LED_DEFAULT\": 99}}",  // out of range
      "{\"format\": 1, \"colour\": \"blue\"}",                       // unknown key
      "[]",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    { std::ofstream(path_) << text; }
    std::string message;
    auto d = Open(Model::kN6, &message);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(message.find("damaged"), std::string::npos);
    EXPECT_NE(message.find(path_), std::string::npos);
    Client cl(*d);
    EXPECT_EQ(cl.Get("POWER_LED_DEFAULT"), 1);
    EXPECT_EQ(cl.Text("DEVICE_NAME_DEFAULT").c_str(), std::string("N6-470000001"));
    EXPECT_EQ(FileText(), text);  // kept as it is until a setting changes
    ASSERT_EQ(cl.Set("TEST_UINT16", 1), -1);
    EXPECT_EQ(FileText(), text);
    ASSERT_EQ(cl.Set("POWER_LED_DEFAULT", 2), -1);
    EXPECT_NO_THROW(nlohmann::json::parse(FileText()));
  }
}

TEST_F(DeviceState, NamesThatAreNotTextKeepTheirBytes) {
  std::string name(50, '\0');
  name[0] = 'A';
  name[1] = static_cast<char>(0xFF);  // not UTF-8
  name[10] = 'B';                     // after a zero byte
  {
    std::string message;
    auto d = Open(Model::kN2, &message);
    ASSERT_EQ(Client(*d).SetText("DEVICE_NAME_DEFAULT", name), -1);
  }
  std::string message;
  auto d = Open(Model::kN2, &message);
  EXPECT_EQ(message, "");
  EXPECT_EQ(Client(*d).Text("DEVICE_NAME_DEFAULT"), name);
}

}  // namespace
}  // namespace qvd::device::testing
