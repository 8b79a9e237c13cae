// The library's run-time parameters (QVD_WriteLibraryConfigS and friends).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace qvd {

// Parameters read on every exchange or open. Each has a copy that is read
// without a lock or a name lookup.
enum class LockFreeParam : unsigned char {
  kUsbSendReceiveTimeoutMs,
  kEthernetSendReceiveTimeoutMs,
  kWifiSendReceiveTimeoutMs,
  kEthernetOpenTimeoutMs,
  kWifiOpenTimeoutMs,
  kAllowsAutoMultipleFeedbacks,
  kRetryOnTransactionIdMismatch,
  kAllowsAutoCondenseAddresses,
  kAutoReconnectStickyConnection,
  kAutoReconnectStickySerial,
  kOldFirmwareCheck,
  kDebugLogMode,
  kDebugLogLevel,
};
constexpr size_t kLockFreeParamCount = 13;

class Config {
 public:
  static Config& Get();
  int Write(const std::string& name, double value);
  int WriteString(const std::string& name, const std::string& value);
  int Read(const std::string& name, double* value) const;
  int ReadString(const std::string& name, std::string* value) const;
  double Number(const std::string& name) const;  // known name; 0 otherwise
  // The parameter's value, as an int; takes no lock and no call.
  static int Value(LockFreeParam p) {
    return lock_free_[static_cast<size_t>(p)].load(std::memory_order_relaxed);
  }

 private:
  // Copies of those parameters, written under the config lock whenever one
  // changes; constant-initialized to their defaults, so they are right
  // before anything else runs.
  static std::atomic<int> lock_free_[kLockFreeParamCount];
};

}  // namespace qvd
