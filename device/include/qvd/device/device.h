// The emulated N-series device: one register engine and the subsystems behind
// it. It sees only Modbus TCP request ADUs, never who sent them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvd::proto {
class RegisterMap;
}

namespace qvd::device {

enum class Model { kN2, kN6, kN6Net };

class Bench;

// The device's own time. Everything that happens in time (scans, pulse
// trains, bench events, timers) asks this clock, so that tests can step it.
class DeviceClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~DeviceClock() = default;
  virtual time_point Now() const = 0;
};

// The monotonic clock, shared by every device that is given no other.
std::shared_ptr<const DeviceClock> SteadyDeviceClock();

struct DeviceOptions {
  Model model = Model::kN6;
  uint32_t serial = 0;  // 0: the model's default serial number
  double firmware = 1.0290;
  std::string state_file;  // power-up settings; empty: kept in memory only
  // Loopback addresses the interfaces serve on (host order); 0:
  // EthernetAddress(serial) and WifiAddress(serial), where the model has the
  // interface. The registers report emulated LAN addresses instead.
  uint32_t ethernet_ip = 0;
  uint32_t wifi_ip = 0;
  // Wiring and signals, shared by devices of one process; null: the default
  // bench.
  std::shared_ptr<const Bench> bench;
  // Every access to a register starting at one of these addresses fails
  // with the device-failure exception: a fault for tests of error paths.
  std::vector<int> fail_addresses;
  // The register map the device is built from; null: the built-in one.
  std::shared_ptr<const proto::RegisterMap> map;
  // Null: SteadyDeviceClock().
  std::shared_ptr<const DeviceClock> clock;
  // For benchmarks only: streams may go beyond the model's rate limit.
  bool unlimited_stream_rate = false;
};

// What the device's network interfaces are now on the emulated LAN, as the
// registers ETHERNET_IP and WIFI_IP would report it (host order; 0: the
// interface has no address: powered off, restarting, waiting for a lease,
// not associated, absent).
struct NetworkState {
  uint32_t ethernet_ip = 0;
  // Whether the Ethernet interface serves Modbus on its port (MA_ETH_NUM502
  // in force; the device serves none when that setting is not 2).
  bool ethernet_modbus = true;
  uint32_t wifi_ip = 0;
  bool operator==(const NetworkState& o) const {
    return ethernet_ip == o.ethernet_ip && ethernet_modbus == o.ethernet_modbus &&
           wifi_ip == o.wifi_ip;
  }
  bool operator!=(const NetworkState& o) const { return !(*this == o); }
};

// What a device's stream is doing, as the front panel and `control status`
// show it.
struct StreamReport {
  enum State { kIdle, kArmed, kRunning };
  State state = kIdle;
  double rate = 0;  // scans per second, as the device runs them
  int samples_per_scan = 0;
  uint64_t scans = 0;    // made since it started, dropped ones too
  uint64_t backlog = 0;  // scans in the device's buffer, not taken yet
  uint64_t skipped = 0;  // dropped for want of room
  // The newest scans kept, oldest first, samples_per_scan codes each, evenly
  // picked from up to a few thousand so that a plot of them spans time.
  std::vector<uint16_t> recent;
};

// What is on the bench's nets at one moment, for a watcher such as a front
// panel (Device::Levels).
struct NetLevels {
  double seconds = 0;   // since the device's start
  double ain[14] = {};  // AIN0-13: the signal without noise, or the wired DAC's output
  uint32_t dio = 0;     // a bit per line: an output's own drive, an input's net, as DIO_STATE
};

// Power-up settings that a reply waits to see on disk (Device::Begin).
struct PendingSave {
  uint64_t seq = 0;  // 0: nothing to save
  std::string text;
};

class Device {
 public:
  // message receives a note for the user (for example a damaged state file
  // moved aside); the device is still created then. Null when the bench
  // file cannot be loaded, the state file is another device's or no file,
  // or the register map does not fit the device's subsystems (a register
  // whose owner names no subsystem, a register a subsystem needs missing);
  // message says why.
  static std::unique_ptr<Device> Create(const DeviceOptions& options, std::string* message);
  virtual ~Device() = default;

  // Handles one request ADU and writes the reply ADU; returns the reply's
  // size, or 0 when the request is beyond answering and the connection
  // should be closed. A request whose reply would not fit cap is refused
  // with an exception (so a transport's packet size bounds replies too).
  // Safe to call from several threads. Waits for the disk when the request
  // changes a power-up setting: Begin and Finish.
  size_t Process(const uint8_t* request, size_t size, uint8_t* reply, size_t cap);

  // Process in two steps, for a server that must not wait for the disk
  // where it serves other clients. Begin does all but the save; when it
  // sets save->seq, the reply is not final until Finish(*save, reply, its
  // size, cap), which saves (blocking, without holding up Begin on other
  // threads) and returns the final reply's size: the same reply, or an
  // exception when the settings could not be saved. Finish may run on any
  // thread and in any order: a state is never saved over a later one.
  virtual size_t Begin(const uint8_t* request, size_t size, uint8_t* reply, size_t cap,
                       PendingSave* save) = 0;
  virtual size_t Finish(const PendingSave& save, uint8_t* reply, size_t size, size_t cap) = 0;

  // The stream channel. The device never knows who takes its stream data:
  // a server, or the library in this process, asks for it.
  //
  // Brings the stream up to the clock's now and writes the frames due
  // (whole stream frames, qvd/protocol/stream_frame.h) into out[0..cap);
  // returns their size, 0 when none is due. What is not taken stays in the
  // device's buffer, which overflows as on hardware when nobody takes.
  virtual size_t TakeStream(uint8_t* out, size_t cap) = 0;
  // When TakeStream next has something to give; time_point::max() when no
  // stream runs and nothing is left to tell.
  virtual DeviceClock::time_point NextStreamDue() = 0;
  // A channel that takes the stream attaches: the samples per second it
  // can carry (0: no limit beyond the model's); a stream asked to go faster
  // is refused at its start. What an ended stream left untaken is dropped,
  // so that a new taker never gets the end of an older stream.
  virtual void SetStreamChannelLimit(double samples_per_second) = 0;
  // A connection that would take the stream presents a token: true, once,
  // for the token a read of STREAM_CHANNEL_TOKEN made last (compared in
  // constant time). A device that streams nowhere else refuses every one.
  virtual bool ClaimStreamChannel(const uint8_t* token, size_t size) {
    (void)token;
    (void)size;
    return false;
  }

  // The interfaces as they are at the clock's now (leases and associations
  // complete in time, so the host asks again now and then).
  virtual NetworkState Network() = 0;
  // The nets at the clock's now, generators evaluated at that time; draws
  // no noise and changes nothing a program sees.
  virtual NetLevels Levels() { return {}; }

  // Fault control; a device that wraps another forwards what it supports.
  // Drives a digital line (a bench name such as "FIO3" or "DIO18") from
  // outside, as a bench input would, from the clock's now on; false with
  // the reason when the model has no such digital line.
  virtual bool DriveLine(const std::string& line, int level, std::string* error) {
    (void)level;
    *error = "cannot drive " + line;
    return false;
  }
  // Reboots now, as SYSTEM_REBOOT does.
  virtual void RebootNow() {}
  // Unplugged: without power until RebootNow, so what runs on the device
  // (its script) stops.
  virtual void PowerOff() {}
  // How many times the device has rebooted (SYSTEM_REBOOT, RebootNow, the
  // watchdog): a server that sees it grow drops the device's connections.
  virtual uint64_t reboots() const { return 0; }

  // For watching the device (the front panel, `control status`): reads
  // registers as a device script does, with their checks but without
  // feeding the watchdog or leaving a refusal in LAST_ERR_DETAIL; 0 or the
  // refusal's code (-1: not supported).
  virtual int Peek(int address, int count, uint8_t* bytes) {
    (void)address;
    (void)count;
    (void)bytes;
    return -1;
  }
  // The stream as of now, with at most max_recent of its newest scans.
  virtual void ReportStream(StreamReport* report, size_t max_recent) {
    (void)report;
    (void)max_recent;
  }

  virtual const DeviceOptions& options() const = 0;
  virtual int device_type() const = 0;  // the model's product id
};

// What differs between the models, from their table (model_table.cpp).
uint32_t DefaultSerial(Model model);
bool ParseModel(const std::string& text, Model* model);
const char* ModelName(Model model);
int DeviceType(Model model);  // the product id the library opens it by
bool HasEthernet(Model model);
bool HasWifi(Model model);

// Loopback addresses (host order) the interfaces of a device serve on: the
// serial number picks one of 64516 addresses in 127.1/16 (Ethernet) and
// 127.2/16 (WiFi).
uint32_t EthernetAddress(uint32_t serial);
uint32_t WifiAddress(uint32_t serial);

}  // namespace qvd::device
