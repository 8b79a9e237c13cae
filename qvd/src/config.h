// The library's run-time parameters (QVD_WriteLibraryConfigS and friends).
#pragma once

#include <string>

namespace qvd {

// Hot values read on every exchange.
struct Timeouts {
  int usb_ms, ethernet_ms, wifi_ms, ethernet_open_ms, wifi_open_ms;
};

class Config {
 public:
  static Config& Get();
  int Write(const std::string& name, double value);
  int WriteString(const std::string& name, const std::string& value);
  int Read(const std::string& name, double* value) const;
  int ReadString(const std::string& name, std::string* value) const;
  double Number(const std::string& name) const;  // known name; 0 otherwise
  Timeouts timeouts() const;
};

}  // namespace qvd
