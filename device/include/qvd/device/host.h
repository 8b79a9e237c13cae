// Hosts one or more devices in this process: creates them, serves their
// interfaces and registers them for discovery until stopped.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "qvd/device/device.h"
#include "qvd/protocol/registry.h"

namespace qvd::device {

class ControlServer;
class Server;
class TraceSink;
struct ControlCommand;

// What the server allows a client. Real devices accept only a few
// connections; an idle or half-sent connection would hold one of them.
struct ServerLimits {
  int max_connections = 8;  // per interface; one more is accepted and closed at once
  // Close a connection with no traffic either way for this long (0: never).
  // Generous: programs keep a handle open while they wait for the user.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  // Close a connection whose request has begun but not ended for this long
  // (0: never). A client sends each request in one write.
  std::chrono::milliseconds frame_timeout = std::chrono::seconds(5);
};

// How long a rebooting device is gone, unless told otherwise.
inline constexpr std::chrono::milliseconds kDefaultRebootTime{1000};

struct HostOptions {
  // What each device is. Its serial number is the first device's (0: the
  // model's default); its state_file is a single device's power-up settings.
  // Fixed interface addresses (ethernet_ip, wifi_ip) take one device only.
  DeviceOptions device;
  int count = 1;          // devices serial, serial + 1, ...
  std::string state_dir;  // or <serial>.json per device here; both empty: in memory
  // 0: any free port. 502 falls back to 5020 only where binding it needs
  // privileges (EACCES); a port in use is an error.
  int port = 502;
  ServerLimits limits;  // connections per interface, idle and partial-frame timeouts
  std::vector<int> fail_addresses;
  std::string registry_dir;
  // For benchmarks only: streams may go beyond the model's rate limit.
  bool unlimited_stream_rate = false;
  // Faults from the start: each reply of the command channels this late,
  // and the register-access trace appended to this file (empty: none).
  std::chrono::milliseconds latency{0};
  std::string trace_file;
  // How long a rebooting device is gone.
  std::chrono::milliseconds reboot_time = kDefaultRebootTime;
  // For tests: takes each device as it is made and gives what is served
  // instead (a device that wraps it); empty: the device itself.
  std::function<std::unique_ptr<Device>(std::unique_ptr<Device>)> wrap;
};

class Host {
 public:
  static constexpr int kMaxDevices = 256;
  static constexpr int kFallbackPort = 5020;
  // The C API holds serial numbers in an int.
  static constexpr uint32_t kMaxSerial = 2147483647;
  // What a stream over WiFi carries at most, in samples per second: a
  // fifth of the N6's USB and Ethernet rate, as radio is slower and shared.
  static constexpr double kWifiStreamLimit = 20000;

  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // What Start refuses before it makes anything: the number of devices,
  // serial numbers, limits. False with the reason.
  static bool Check(const HostOptions& options, std::string* error);
  // notes receives messages for the user (damaged state files) that do not
  // stop the start. A start that fails leaves no record or socket file.
  bool Start(const HostOptions& options, std::string* error, std::string* notes);
  // Removes the registry records, then closes every interface.
  void Stop();

  // The records as registered at the start. Their LAN addresses are those
  // of then: the registry's copies follow the devices.
  const std::vector<proto::DeviceRecord>& records() const { return records_; }
  Device& device(size_t i) { return *devices_[i]; }
  // Carries out one control request line (control.h) on the devices it
  // names, and gives the reply's text. Thread-safe.
  std::string Control(const std::string& line);
  // Device i as `control status` and the front panel show it: model,
  // endpoints, interfaces, connections, stream, script and faults
  // (device_status.cpp). Thread-safe.
  nlohmann::ordered_json Status(size_t i);
  // One request ADU for device i from within this process (the front
  // panel), on the path of a Modbus request: the reply's size, 0 while the
  // device is away (unplugged, rebooting). Thread-safe.
  size_t Request(size_t i, const uint8_t* request, size_t size, uint8_t* reply, size_t cap);
  // The control endpoint's socket file.
  const std::string& control_path() const;

  // "N6 470000001 ready: usb <path>, ethernet 127.1.x.y:502, streams
  // <stream path> 127.1.x.y:<stream port>": the command channels first, as
  // scripts read them.
  std::string ReadyLine(size_t i) const;

 private:
  bool StartDevices(const HostOptions& options, std::string* error, std::string* notes);

  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<proto::DeviceRecord> records_;  // every endpoint, as the ready line tells them
  std::mutex watch_mutex_;                    // guards what follows
  std::vector<NetworkState> written_;         // what each record says
  bool watching_ = false;                     // the records are written and follow the devices
  // Writes or removes a device's record as it comes and goes, and as its
  // interfaces change (the server's loop thread; null: gone).
  void Present(Device* d, const NetworkState* network);
  // One command on device i; false with the reason. Devices traced to one
  // file by one command share its sink, and so its time.
  bool Act(size_t i, const ControlCommand& c,
           std::map<std::string, std::shared_ptr<TraceSink>>* traces, std::string* out,
           std::string* error);

  // Each serves a block of the devices on a loop thread of its own:
  // device i is served by servers_[i / devices_per_server_].
  std::vector<std::unique_ptr<Server>> servers_;
  size_t devices_per_server_ = 1;
  Server& ServerOf(size_t i) { return *servers_[i / devices_per_server_]; }
  std::string registry_dir_;
  std::vector<bool> present_;  // under watch_mutex_: its record is written and says written_
  std::unique_ptr<ControlServer> control_;
  std::mutex control_mutex_;              // one command at a time
  std::vector<std::string> trace_paths_;  // under control_mutex_: each device's last trace file
};

}  // namespace qvd::device
