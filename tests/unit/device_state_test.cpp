/*
 * Exercises how a device keeps its power-up settings in a JSON state file from one start to the
 * next. The tests mostly plant a file, or let a device write one, then open a device on it and
 * compare the start-up message, the register values read through a client, and what is left on
 * disk. Whole-file damage, single bad entries, a file of another device, and files that cannot be
 * read or written each have their own expected outcome. A restart is played by destroying the
 * device and opening another on the same path, so the first must be gone before the second opens.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device_test_client.h"
#include "secret.h"

namespace qvd::device::testing {
namespace {

namespace fs = std::filesystem;

class DeviceState : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory;
    // within one process the tests run in turn and TearDown removes it.
    dir_ = fs::temp_directory_path() / ("qvd-state-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "device.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Leaves the serial number at its default, so the model decides it, for example 470000001 for an
  // N6. Returns null when the device refuses to start on the file; the reason is then in message.
  std::unique_ptr<Device> Open(Model m, std::string* message) {
    DeviceOptions o;
    o.model = m;
    o.state_file = path_;
    return Device::Create(o, message);
  }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison and not as an exception.
  static std::string Text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string FileText() { return Text(path_); }
  // Files moved aside beside the state file.
  std::vector<fs::path> Aside() {
    // Looks beside path_ and not in dir_, because a test may point path_ elsewhere. Directory
    // order is unspecified, so callers check the count or collect the texts into a set.
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path()))
      if (e.path().filename().string().find(".damaged-") != std::string::npos)
        found.push_back(e.path());
    return found;
  }

  // The body of WithoutPermissionsNothingIsLost, as a user whom the
  // permissions bind.
  void PermissionsHoldBack();

  fs::path dir_;
  // A string and not a path, since the expected messages are built by appending to it.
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
  // The first device ended with the block above, so what this one reports can only come from the
  // file.
  auto d = Open(Model::kN6Net, &message);
  EXPECT_EQ(message, "");
  Client cl(*d);
  // c_str() stops the comparison at the first zero byte, so zero bytes after the name do not
  // count.
  EXPECT_EQ(cl.Text("DEVICE_NAME_DEFAULT").c_str(), std::string("My Favorite Quvane Device"));
  EXPECT_EQ(cl.Get("ETHERNET_IP_DEFAULT"), 3232235983.0);
  EXPECT_EQ(cl.Get("POWER_LED_DEFAULT"), 0);
  EXPECT_EQ(cl.Get("POWER_LED"), 0);  // current value from its power-up setting
  EXPECT_EQ(cl.Get("WATCHDOG_DAC0_DEFAULT"), 1.25);
  // Was 77 before the restart: an ordinary register goes back to its start value.
  EXPECT_EQ(cl.Get("TEST_UINT16"), 0);

  // The password is kept only as a salted digest.
  const std::string text = FileText();
  EXPECT_EQ(text.find("SampleCode5830"), std::string::npos);
  const auto doc = nlohmann::json::parse(text);
  const auto& s = doc.at("secrets").at("WIFI_PASSWORD_DEFAULT");
  // Rebuilds the digest from the file alone. Accepting the password and refusing one that differs
  // in its last digit shows that the stored pair really depends on the password.
  const Secret secret{s.at("salt").get<std::string>(), s.at("sha256").get<std::string>()};
  EXPECT_TRUE(SecretMatches(secret, "SampleCode5830"));
  EXPECT_FALSE(SecretMatches(secret, "SampleCode5831"));
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename(), "device.json");  // no temporary left behind
}

// Looks the code up by name and also pins its number, so renumbering the error in the register map
// fails here.
int NotSaved() {
  const int code = proto::RegisterMap::Builtin().ErrorNamed("QVDE_SETTINGS_NOT_SAVED")->code;
  EXPECT_EQ(code, 2615);
  return code;
}

// Deeper than any of our files, as deep as the one that once overflowed the stack.
std::string Nested(const std::string& open, const std::string& close) {
  // The longest use, 6 bytes to open and 1 to close a level, comes to 700000 bytes, which stays
  // under the 1 MiB limit, so depth and not size is what gets reported. That text also lacks a
  // value at its innermost key; the expected message shows that depth is noticed before the parser
  // gets there.
  constexpr int kLevels = 100000;
  std::string text;
  for (int i = 0; i < kLevels; ++i) text += open;
  for (int i = 0; i < kLevels; ++i) text += close;
  return text;
}

// Damage to the file as a whole: none of its settings are used, yet the device starts. The last
// case is valid JSON, 13 bytes and then 1 MiB of spaces, so only its size can condemn it.
TEST_F(DeviceState, ADamagedFileIsMovedAsideAndFactorySettingsApply) {
  struct Case {
    std::string text;
    const char* says;
  } cases[] = {
      {"{\"format\": 1, \"settings\": {\"DEVICE_NAME_DEFAULT\": ", "parse error"},
      {"{\"format\": 1, \"colour\": \"blue\"}", "unknown key \"colour\""},
      {"{\"format\": 2}", "unknown format 2"},
      {"{\"settings\": {}}", "no format"},
      {"{\"format\": 1, \"settings\": []}", "settings: expected an object"},
      {"{\"format\": 1, \"serial\": \"470000001\"}", "serial: expected a number"},
      {"[]", "expected an object"},
      {Nested("[", "]"), "nested deeper than 16 levels"},
      {"{\"format\": 1, \"settings\": " + Nested("{\"a\": ", "}") + "}",
       "nested deeper than 16 levels"},
      {R"({"format": 1, "format": 1})", "duplicate key \"format\""},
      {R"({"format": 1, "settings": {"POWER_LED_DEFAULT": 1, "POWER_LED_DEFAULT": 2}})",
       "duplicate key \"POWER_LED_DEFAULT\" in \"settings\""},
      {"{\"format\": 1}" + std::string(1024 * 1024, ' '), "larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    // Cut short because some of the texts are hundreds of kilobytes long.
    SCOPED_TRACE(c.text.substr(0, 60));
    // A new directory for each case, so that Aside() finds this case's file alone.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    { std::ofstream(path_) << c.text; }
    std::string message;
    auto d = Open(Model::kN6, &message);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(message.find(path_ + ": damaged power-up settings ("), std::string::npos) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    const std::vector<fs::path> aside = Aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(message.find("kept as " + aside[0].string()), std::string::npos) << message;
    EXPECT_EQ(Text(aside[0]), c.text);  // moved, never rewritten
    Client cl(*d);
    EXPECT_EQ(cl.Get("POWER_LED_DEFAULT"), 1);
    EXPECT_EQ(cl.Text("DEVICE_NAME_DEFAULT").c_str(), std::string("N6-470000001"));
    // This save creates a good file at the old path. The silent second start below, with still one
    // file aside, shows that the damage is reported and moved once only.
    ASSERT_EQ(cl.Set("POWER_LED_DEFAULT", 2), -1);
    d.reset();
    message.clear();
    d = Open(Model::kN6, &message);
    EXPECT_EQ(message, "");
    EXPECT_EQ(Client(*d).Get("POWER_LED_DEFAULT"), 2);
    EXPECT_EQ(Aside().size(), 1u);
  }
}

TEST_F(DeviceState, MovedFilesNeverReplaceEarlierOnes) {
  std::set<std::string> texts;
  // All rounds share one directory, and each text is different, so a moved file that overwrote an
  // earlier one would leave a text missing from the set.
  for (int i = 1; i <= 3; ++i) {
    const std::string text = "damaged " + std::to_string(i);
    { std::ofstream(path_) << text; }
    std::string message;
    ASSERT_NE(Open(Model::kN2, &message), nullptr);
    EXPECT_NE(message.find("damaged"), std::string::npos);
  }
  for (const fs::path& p : Aside()) {
    EXPECT_EQ(p.filename().string().rfind("device.json.damaged-", 0), 0u) << p;
    texts.insert(Text(p));
  }
  EXPECT_EQ(texts, (std::set<std::string>{"damaged 1", "damaged 2", "damaged 3"}));
}

TEST_F(DeviceState, OneBadSettingKeepsTheOthers) {
  struct Case {
    const char* setting;  // beside good settings
    const char* secret;
    const char* says;
  } cases[] = {
      {R"("WATCHDOG_TIMEOUT_S_DEFAULT": -5)", "",
       "setting WATCHDOG_TIMEOUT_S_DEFAULT: -5 is out of range (0 to 4294967295)"},
      {R"("POWER_AIN_DEFAULT": 7)", "", "setting POWER_AIN_DEFAULT: 7 is out of range (0 to 1)"},
      {R"("WATCHDOG_DAC0_DEFAULT": "high")", "",
       "setting WATCHDOG_DAC0_DEFAULT: expected a number"},
      {R"("NOT_A_SETTING": 1)", "", "setting NOT_A_SETTING: not a power-up setting of this model"},
      {R"("WIFI_SSID_DEFAULT": {"hex": "zz"})", "", "setting WIFI_SSID_DEFAULT: bad hex bytes"},
      {"", R"("WIFI_PASSWORD_DEFAULT": {"salt": "00"})",
       "secret WIFI_PASSWORD_DEFAULT: expected {\"salt\": 32 hex digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The comma goes in only when there is a setting to follow it. With an empty setting it would
    // be a trailing comma, which makes the whole file a parse error instead of one bad entry.
    // Model and serial must match the device opened below, or it would refuse the file.
    const std::string text = std::string(R"({"format": 1, "model": "N6", "serial": 470000001,)") +
                             R"( "settings": {"DEVICE_NAME_DEFAULT": "Lab rig 3",)" +
                             R"( "POWER_LED_DEFAULT": 3)" + (*c.setting ? ", " : "") + c.setting +
                             R"(}, "secrets": {)" + c.secret + "}}";
    { std::ofstream(path_) << text; }
    std::string message;
    auto d = Open(Model::kN6, &message);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(message.find(path_ + ": " + c.says), std::string::npos) << message;
    const std::vector<fs::path> aside = Aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(message.find("kept as " + aside[0].string()), std::string::npos) << message;
    EXPECT_EQ(Text(aside[0]), text);
    Client cl(*d);
    EXPECT_EQ(cl.Text("DEVICE_NAME_DEFAULT").c_str(), std::string("Lab rig 3"));
    EXPECT_EQ(cl.Get("POWER_LED_DEFAULT"), 3);
    // A bad value gives way to the factory value and is not clamped into range: -5 becomes 20, not
    // 0. The checks hold in every case, as the entries a case does not name have factory values
    // too.
    EXPECT_EQ(cl.Get("WATCHDOG_TIMEOUT_S_DEFAULT"), 20);
    EXPECT_EQ(cl.Get("POWER_AIN_DEFAULT"), 1);
    EXPECT_EQ(cl.Get("WATCHDOG_DAC0_DEFAULT"), 0);
    // The new file holds what the device holds, without the bad entry.
    const auto doc = nlohmann::json::parse(FileText());
    EXPECT_EQ(doc.at("settings").at("DEVICE_NAME_DEFAULT"), "Lab rig 3");
    EXPECT_EQ(doc.at("settings").at("WATCHDOG_TIMEOUT_S_DEFAULT"), 20);
    EXPECT_FALSE(doc.at("settings").contains("NOT_A_SETTING"));
    EXPECT_FALSE(doc.at("secrets").contains("WIFI_PASSWORD_DEFAULT"));
    d.reset();
    message.clear();
    d = Open(Model::kN6, &message);
    EXPECT_EQ(message, "");
    EXPECT_EQ(Client(*d).Get("POWER_LED_DEFAULT"), 3);
  }
}

TEST_F(DeviceState, AFileOfAnotherDeviceIsRefusedAndLeftAsItIs) {
  {
    std::string message;
    // The device lives only for this statement; the save leaves a file that names its model and
    // serial number.
    ASSERT_EQ(Client(*Open(Model::kN6, &message)).SetText("DEVICE_NAME_DEFAULT", "Mine"), -1);
  }
  const std::string text = FileText();
  struct Case {
    Model model;
    uint32_t serial;
    const char* says;
  } cases[] = {
      {Model::kN6Net, 0, "power-up settings of an N6 470000001, not of this N6-Net 470500001"},
      {Model::kN2, 0, "power-up settings of an N6 470000001, not of this N2 440000001"},
      {Model::kN6, 470000002, "power-up settings of an N6 470000001, not of this N6 470000002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    DeviceOptions o;
    o.model = c.model;
    o.serial = c.serial;
    o.state_file = path_;
    std::string message;
    EXPECT_EQ(Device::Create(o, &message), nullptr);
    EXPECT_EQ(message, path_ + ": " + c.says + "; the file is left as it is");
    EXPECT_EQ(FileText(), text);
    EXPECT_TRUE(Aside().empty());
  }
}

TEST_F(DeviceState, ADirectoryIsNoStateFile) {
  fs::create_directories(path_);
  std::string message;
  EXPECT_EQ(Open(Model::kN6, &message), nullptr);
  EXPECT_EQ(message, path_ + ": not a file; power-up settings need a file of their own");
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(DeviceState, ASettingThatCannotBeSavedIsAnExceptionAndStaysInForce) {
  // A directory below dir_, so the test can take it away and put it back while the fixture's own
  // directory stays.
  const fs::path sub = dir_ / "sub";
  fs::create_directories(sub);
  path_ = (sub / "device.json").string();
  std::string message;
  auto d = Open(Model::kN6, &message);
  Client cl(*d);
  ASSERT_EQ(cl.Set("POWER_LED_DEFAULT", 3), -1);
  fs::remove_all(sub);  // nowhere to write now, whoever we run as

  EXPECT_EQ(cl.Set("POWER_LED_DEFAULT", 0), Ex(NotSaved()));
  EXPECT_EQ(Ex(NotSaved()), proto::kExDeviceFailure);
  // The exception code in the reply is a general one; the register holds the exact error, 2615.
  EXPECT_EQ(cl.Get("LAST_ERR_DETAIL"), NotSaved());
  EXPECT_EQ(cl.Get("POWER_LED_DEFAULT"), 0);  // in force, not saved
  EXPECT_EQ(cl.Set("TEST_UINT16", 5), -1);    // not a power-up setting: nothing to save
  // The value is already 0, but the write must fail again: if an unchanged value counted as done,
  // the client would be told that an unsaved setting was saved.
  EXPECT_EQ(cl.Set("POWER_LED_DEFAULT", 0), Ex(NotSaved()));

  // Once the file can be written, the same write saves what the device holds.
  fs::create_directories(sub);
  EXPECT_EQ(cl.Set("POWER_LED_DEFAULT", 0), -1);
  d.reset();
  message.clear();
  d = Open(Model::kN6, &message);
  EXPECT_EQ(message, "");
  EXPECT_EQ(Client(*d).Get("POWER_LED_DEFAULT"), 0);
}

// Runs body as an unprivileged user when we are root, whom permissions do
// not hold back: in a child that takes nobody's ids, its failures reported
// as its own and counted by its exit status.
void AsUnprivileged(const fs::path& dir, const std::function<void()>& body) {
  if (geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  // Must come before the body, which creates its files in this directory under the new user.
  ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  // Output still in the buffers would be copied by fork and printed twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Status 10
    // tells a failed switch from failed checks, which give 1.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
    body();
    std::fflush(nullptr);
    // _exit skips the rest of the test run and the fixture's TearDown, which belong to the parent.
    // It does not flush stdio either, hence the call before it.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ASSERT_GT(child, 0);
  int ws = 0;
  ASSERT_EQ(waitpid(child, &ws, 0), child);
  // False when a signal ended the child, so a crash is not taken for a pass.
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0) << "the checks as user " << kNobody << " failed (above)";
}

TEST_F(DeviceState, WithoutPermissionsNothingIsLost) {
  AsUnprivileged(dir_, [this] { PermissionsHoldBack(); });
}

void DeviceState::PermissionsHoldBack() {
  // A file that cannot be read is not known to be damaged: the device does
  // not start on it, and the file stays where and as it is.
  { std::ofstream(path_) << "{\"format\": 1}"; }
  fs::permissions(path_, fs::perms::none);
  std::string message;
  EXPECT_EQ(Open(Model::kN6, &message), nullptr);
  EXPECT_EQ(message, path_ +
                         ": the power-up settings cannot be read (Permission denied); the file "
                         "is left as it is");
  EXPECT_TRUE(Aside().empty());
  // The owner may change the mode even of a file it cannot read.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(FileText(), "{\"format\": 1}");

  // A damaged file that cannot be moved aside is never written over.
  { std::ofstream(path_) << "damaged"; }
  // Without write permission on the directory the file can be read but not renamed. The file
  // itself stays writable, so only the device's own restraint keeps it from being overwritten in
  // place.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  message.clear();
  auto d = Open(Model::kN6, &message);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(message.find("cannot move it aside"), std::string::npos) << message;
  EXPECT_EQ(Client(*d).Set("POWER_LED_DEFAULT", 0), Ex(NotSaved()));
  // Restored so that TearDown can delete the directory's contents.
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(FileText(), "damaged");
}

// {} holds no settings: factory settings apply, and nothing is moved aside,
// as there is nothing in it to keep; the first save fills it.
TEST_F(DeviceState, AnEmptyObjectIsEmptySettings) {
  { std::ofstream(path_) << "{}"; }
  std::string message;
  auto d = Open(Model::kN6, &message);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(message, path_ + ": empty power-up settings ({}); factory settings apply");
  EXPECT_TRUE(Aside().empty());
  // Opening alone does not rewrite the file, unlike a file with one bad entry.
  EXPECT_EQ(FileText(), "{}");
  Client cl(*d);
  EXPECT_EQ(cl.Get("POWER_LED_DEFAULT"), 1);
  ASSERT_EQ(cl.Set("POWER_LED_DEFAULT", 2), -1);
  d.reset();
  message.clear();
  d = Open(Model::kN6, &message);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(message, "");
  EXPECT_EQ(Client(*d).Get("POWER_LED_DEFAULT"), 2);
}

TEST_F(DeviceState, NamesThatAreNotTextKeepTheirBytes) {
  // JSON text is UTF-8, so the 0xFF byte cannot be stored as a plain string.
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
  // Compares the whole string, not c_str(), so the B after the zero bytes counts.
  EXPECT_EQ(Client(*d).Text("DEVICE_NAME_DEFAULT"), name);
}

}  // namespace
}  // namespace qvd::device::testing
