#include "config.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>

#include "QuvaneM.h"
#include "log.h"
#include "maps.h"
#include "qvd_version.h"

namespace qvd {

namespace {

// In LockFreeParam order: the parameters read on every exchange, with
// their defaults.
struct LockFreeDefault {
  const char* name;
  int value;
};
constexpr LockFreeDefault kLockFreeDefaults[kLockFreeParamCount] = {
    {"QVD_USB_SEND_RECEIVE_TIMEOUT_MS", 2600},
    {"QVD_ETHERNET_SEND_RECEIVE_TIMEOUT_MS", 2600},
    {"QVD_WIFI_SEND_RECEIVE_TIMEOUT_MS", 4000},
    {"QVD_ETHERNET_OPEN_TIMEOUT_MS", 1000},
    {"QVD_WIFI_OPEN_TIMEOUT_MS", 4000},
    {"QVD_ALLOWS_AUTO_MULTIPLE_FEEDBACKS", 1},
    {"QVD_RETRY_ON_TRANSACTION_ID_MISMATCH", 1},
    {"QVD_ALLOWS_AUTO_CONDENSE_ADDRESSES", 1},
    {"QVD_AUTO_RECONNECT_STICKY_CONNECTION", 0},
    {"QVD_AUTO_RECONNECT_STICKY_SERIAL", 0},
    {"QVD_OLD_FIRMWARE_CHECK", 1},
    {"QVD_DEBUG_LOG_MODE", 1},  // 1: never, 2: continuous, 3: only around errors
    {"QVD_DEBUG_LOG_LEVEL", 10},
};

// Every parameter the library can be told, with its default.
struct Parameters {
  Parameters() {
    for (const LockFreeDefault& d : kLockFreeDefaults) values[d.name] = d.value;
  }
  std::map<std::string, double> values = {
      {"QVD_LIBRARY_VERSION", QVD_VERSION_NUMBER},
      {"QVD_STREAM_TRANSFERS_PER_SECOND", 25},
      {"QVD_STREAM_SCANS_RETURN", 1},  // 1: wait for a whole batch, 2: or the receive timeout
      {"QVD_STREAM_RECEIVE_TIMEOUT_MODE", 1},  // 1: derived from the scan rate, 2: the value below
      {"QVD_STREAM_RECEIVE_TIMEOUT_MS", 0},    // 0: no timeout
      // 10 s of one input at the N6's top rate.
      {"QVD_STREAM_BUFFER_MAX_NUM_SCANS", 1000000},
      {"QVD_DEBUG_LOG_FILE_MAX_SIZE", 1048576},
      {"QVD_DEBUG_LOG_BUFFER_MAX_SIZE", 1024},
      {"QVD_DEBUG_LOG_SLEEP_TIME_MS", 50},
  };
  std::map<std::string, std::string> texts = {
      {"QVD_ERROR_CONSTANTS_FILE", kEmbeddedMapName},
      {"QVD_MODBUS_MAP_CONSTANTS_FILE", kEmbeddedMapName},
      {"QVD_DEBUG_LOG_FILE", ""},
  };
};

// Every number is a whole one; these have bounds of their own, the rest
// [0, INT_MAX].
struct Bounds {
  const char* name;
  double min, max;
};
constexpr Bounds kBounds[] = {
    {"QVD_ALLOWS_AUTO_CONDENSE_ADDRESSES", 0, 1},
    {"QVD_ALLOWS_AUTO_MULTIPLE_FEEDBACKS", 0, 1},
    {"QVD_AUTO_RECONNECT_STICKY_CONNECTION", 0, 1},
    {"QVD_AUTO_RECONNECT_STICKY_SERIAL", 0, 1},
    {"QVD_OLD_FIRMWARE_CHECK", 0, 1},
    {"QVD_RETRY_ON_TRANSACTION_ID_MISMATCH", 0, 1},
    {"QVD_DEBUG_LOG_MODE", 1, 3},
    {"QVD_DEBUG_LOG_LEVEL", kLogLevelMin, kLogLevelMax},
    {"QVD_DEBUG_LOG_FILE_MAX_SIZE", 1, INT_MAX},
    {"QVD_DEBUG_LOG_BUFFER_MAX_SIZE", 1, 1000000},  // entries held in memory
    {"QVD_DEBUG_LOG_SLEEP_TIME_MS", 0, 60000},
    {"QVD_STREAM_SCANS_RETURN", 1, 2},
    {"QVD_STREAM_RECEIVE_TIMEOUT_MODE", 1, 2},
    {"QVD_STREAM_RECEIVE_TIMEOUT_MS", 0, INT_MAX},
    // What the device's STREAM_HOST_TRANSFERS_PER_SECOND takes.
    {"QVD_STREAM_TRANSFERS_PER_SECOND", 1, 1000},
    {"QVD_STREAM_BUFFER_MAX_NUM_SCANS", 1, INT_MAX},
};

bool InBounds(const std::string& name, double value) {
  double min = 0, max = INT_MAX;
  for (const Bounds& b : kBounds)
    if (name == b.name) {
      min = b.min;
      max = b.max;
    }
  return value >= min && value <= max && value == std::floor(value);
}

bool IsLogSetting(const std::string& name) { return name.rfind("QVD_DEBUG_LOG_", 0) == 0; }

// Names that set several numbers at once; they cannot be read back.
const std::map<std::string, std::vector<std::string>>& Groups() {
  static const std::map<std::string, std::vector<std::string>> g = {
      {"QVD_SEND_RECEIVE_TIMEOUT_MS",
       {"QVD_USB_SEND_RECEIVE_TIMEOUT_MS", "QVD_ETHERNET_SEND_RECEIVE_TIMEOUT_MS",
        "QVD_WIFI_SEND_RECEIVE_TIMEOUT_MS"}},
      {"QVD_OPEN_TCP_DEVICE_TIMEOUT_MS",
       {"QVD_ETHERNET_OPEN_TIMEOUT_MS", "QVD_WIFI_OPEN_TIMEOUT_MS"}},
  };
  return g;
}

std::mutex g_mu;
Parameters& State() {
  static Parameters p;
  return p;
}

// Brings the lock-free copies up to date; under g_mu.
void Refresh(const std::map<std::string, double>& from, std::atomic<int>* copies) {
  for (size_t i = 0; i < kLockFreeParamCount; ++i) {
    const double v = from.at(kLockFreeDefaults[i].name);
    copies[i].store(v >= INT_MAX ? INT_MAX : static_cast<int>(v), std::memory_order_relaxed);
  }
}

}  // namespace

std::atomic<int> Config::lock_free_[kLockFreeParamCount] = {
    {kLockFreeDefaults[0].value}, {kLockFreeDefaults[1].value},  {kLockFreeDefaults[2].value},
    {kLockFreeDefaults[3].value}, {kLockFreeDefaults[4].value},  {kLockFreeDefaults[5].value},
    {kLockFreeDefaults[6].value}, {kLockFreeDefaults[7].value},  {kLockFreeDefaults[8].value},
    {kLockFreeDefaults[9].value}, {kLockFreeDefaults[10].value}, {kLockFreeDefaults[11].value},
    {kLockFreeDefaults[12].value}};

Config& Config::Get() {
  static Config c;
  return c;
}

int Config::Write(const std::string& name, double value) {
  // What was logged so far goes out under the settings it was logged with.
  if (IsLogSetting(name)) FlushLog();
  std::lock_guard<std::mutex> lock(g_mu);
  auto& s = State();
  if (auto g = Groups().find(name); g != Groups().end()) {
    if (!InBounds(name, value)) return QVDE_INVALID_VALUE;
    for (const auto& n : g->second) s.values[n] = value;
    Refresh(s.values, lock_free_);
    return 0;
  }
  auto it = s.values.find(name);
  if (it == s.values.end()) return QVDE_INVALID_CONFIG_NAME;
  if (name == "QVD_LIBRARY_VERSION") return QVDE_NOT_SUPPORTED;
  if (!InBounds(name, value)) return QVDE_INVALID_VALUE;
  it->second = value;
  // Giving a timeout is asking for it.
  if (name == "QVD_STREAM_RECEIVE_TIMEOUT_MS") s.values["QVD_STREAM_RECEIVE_TIMEOUT_MODE"] = 2;
  Refresh(s.values, lock_free_);
  return 0;
}

int Config::WriteString(const std::string& name, const std::string& value) {
  if (IsLogSetting(name)) FlushLog();
  std::lock_guard<std::mutex> lock(g_mu);
  auto& s = State();
  auto it = s.texts.find(name);
  if (it == s.texts.end()) return QVDE_INVALID_CONFIG_NAME;
  if (name == "QVD_ERROR_CONSTANTS_FILE" || name == "QVD_MODBUS_MAP_CONSTANTS_FILE") {
    const bool errors = name == "QVD_ERROR_CONSTANTS_FILE";
    if (int rc = LoadMapFile(value, errors)) return rc;
  }
  it->second = value;
  return 0;
}

int Config::Read(const std::string& name, double* value) const {
  std::lock_guard<std::mutex> lock(g_mu);
  auto& s = State();
  auto it = s.values.find(name);
  if (it == s.values.end()) return QVDE_INVALID_CONFIG_NAME;
  *value = it->second;
  return 0;
}

int Config::ReadString(const std::string& name, std::string* value) const {
  std::lock_guard<std::mutex> lock(g_mu);
  auto& s = State();
  auto it = s.texts.find(name);
  if (it == s.texts.end()) return QVDE_INVALID_CONFIG_NAME;
  *value = it->second;
  return 0;
}

double Config::Number(const std::string& name) const {
  double v = 0;
  Read(name, &v);
  return v;
}

}  // namespace qvd
