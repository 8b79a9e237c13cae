// Saving power-up settings while other connections use the device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "device_test_client.h"

namespace qvd::device::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class DeviceStateSave : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qvd-state-save-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    options_.model = Model::kN2;
    options_.state_file = (dir_ / "device.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Device> Open() {
    std::string message;
    auto d = Device::Create(options_, &message);
    EXPECT_EQ(message, "");
    return d;
  }

  fs::path dir_;
  DeviceOptions options_;
};

// Milliseconds at the given fraction of the sorted sample.
double At(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const size_t i = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto slow = std::count_if(ms.begin(), ms.end(), [](double t) { return t > 1; });
  std::printf(
      "[ measure  ] %s: %zu reads, median %.3f ms, p99 %.3f ms, max %.3f ms, %td over 1 ms\n", what,
      ms.size(), At(ms, 0.5), At(ms, 0.99), ms.empty() ? 0 : ms.back(), slow);
}

// Prints the read latency on one connection, idle and while another saves
// power-up settings: a measurement, so nothing here depends on the times.
TEST_F(DeviceStateSave, ReadsOnAnotherConnectionDuringPowerUpWrites) {
  constexpr int kWrites = 200;
  auto d = Open();
  ASSERT_EQ(Client(*d).Set("TEST_UINT16", 77), -1);

  auto read_until = [&](const std::atomic<bool>& stop, size_t at_least) {
    Client reader(*d);
    std::vector<double> ms;
    while (!stop || ms.size() < at_least) {
      const auto start = Clock::now();
      const double v = reader.Get("TEST_UINT16");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      EXPECT_EQ(v, 77);
      // Paced like a program that polls, so the sample is spread over time.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return ms;
  };

  const std::atomic<bool> idle_done{true};
  Report("idle", read_until(idle_done, 1000));

  std::atomic<bool> writes_done{false};
  std::vector<double> busy;
  std::thread reader([&] { busy = read_until(writes_done, 0); });
  Client writer(*d);
  for (int i = 0; i < kWrites; ++i)
    EXPECT_EQ(writer.SetText("DEVICE_NAME_DEFAULT", "name " + std::to_string(i)), -1);
  writes_done = true;
  reader.join();
  Report("during power-up writes", busy);

  d.reset();
  EXPECT_EQ(Client(*Open()).Text("DEVICE_NAME_DEFAULT").c_str(),
            "name " + std::to_string(kWrites - 1));
}

// Writers on several connections, each raising its own setting: the file
// never goes back to an earlier state, and ends with what the device holds.
TEST_F(DeviceStateSave, SavesNeverGoBackWhenWritersRace) {
  const std::vector<std::string> settings = {
      "WATCHDOG_STARTUP_DELAY_S_DEFAULT", "WATCHDOG_STRICT_KEY_DEFAULT",
      "WATCHDOG_DIO_STATE_DEFAULT", "WATCHDOG_DIO_DIRECTION_DEFAULT"};
  constexpr int kWrites = 25;
  auto d = Open();
  std::atomic<int> running{static_cast<int>(settings.size())};
  std::vector<std::thread> writers;
  for (const std::string& name : settings) {
    writers.emplace_back([&, name] {
      Client cl(*d);
      for (int v = 1; v <= kWrites; ++v) EXPECT_EQ(cl.Set(name.c_str(), v), -1) << name;
      --running;
    });
  }
  std::map<std::string, int> seen;
  while (running > 0) {
    std::ifstream in(options_.state_file);
    if (!in) continue;  // not written yet
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded()) {  // replaced whole, never seen half written
      ADD_FAILURE() << "a state file that is not JSON";
      break;
    }
    for (const std::string& name : settings) {
      const int v = doc.at("settings").at(name).get<int>();
      EXPECT_GE(v, seen[name]) << name;
      seen[name] = v;
    }
  }
  for (auto& t : writers) t.join();
  d.reset();
  auto again = Open();
  Client cl(*again);
  for (const std::string& name : settings) EXPECT_EQ(cl.Get(name.c_str()), kWrites) << name;
}

}  // namespace
}  // namespace qvd::device::testing
