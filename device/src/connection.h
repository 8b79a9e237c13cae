// What the server's epoll loop watches: listeners and their connections,
// shared by the loop (server.cpp) and the stream pump (stream_pump.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "device_faults.h"
#include "qvd/protocol/framing.h"
#include "qvd/protocol/stream_frame.h"
#include "qvd/protocol/unique_fd.h"

namespace qvd::device {

class Device;
struct SaveJob;
struct ServedDevice;

// What a listener's connections carry.
struct Channel {
  static Channel Commands() { return {}; }
  // The device's stream data, on an interface that carries at most
  // samples_per_second (0: no limit beyond the model's).
  static Channel Stream(double samples_per_second = 0) { return {true, samples_per_second}; }
  // Commands on the Ethernet interface, served only while the device's
  // port 502 setting is in force (NetworkState::ethernet_modbus).
  static Channel EthernetCommands() { return {false, 0, true}; }
  bool stream = false;
  double stream_limit = 0;
  bool follows_modbus_setting = false;
};

// What an epoll event points at.
struct Watched {
  enum Kind { kWake, kSaved, kControl, kListener, kConnection };
  explicit Watched(Kind k) : kind(k) {}
  Kind kind;
};

struct Listener : Watched {
  Listener() : Watched(kListener) {}
  UniqueFd fd;
  Device* device = nullptr;
  ServedDevice* served = nullptr;  // its device's
  Channel channel;
  size_t packet_size = 0;  // largest request and reply
  bool tcp = false;
  uint32_t ip = 0;  // where a TCP listener is bound, to bind it again
  int port = 0;
  std::string path;               // socket file to remove, for USB
  int open = 0;                   // its connections
  const char* transport = "usb";  // as the trace names it
};

struct Connection : Watched {
  using Clock = std::chrono::steady_clock;
  Connection() : Watched(kConnection) {}
  UniqueFd fd;
  Listener* listener = nullptr;
  std::list<Connection>::iterator self;  // in the loop's connections
  // Closed while events of the loop's last wait may still name it: they
  // are stale, and it goes once they are handled.
  bool closed = false;
  uint32_t events = 0;  // what epoll watches for: in, out or neither
  // Its save in progress: nothing more of this connection is answered
  // until its reply is out, so that replies keep the requests' order.
  SaveJob* saving = nullptr;
  proto::AduAssembler in;       // received, not answered yet: a partial ADU, or more
  std::vector<uint8_t> unsent;  // replies the peer has not taken yet
  Clock::time_point last_traffic, frame_start;
  std::list<Connection*>::iterator idle_pos, frame_pos;
  bool in_frame = false;  // a request begun and not ended
  // A stream connection that has not presented its token yet, and what of
  // it has come.
  bool pending = false;
  size_t token_size = 0;
  uint8_t token[proto::kStreamTokenSize] = {};
  HeldReplies held;  // for the device's latency
};

// What the loop does for a connection on behalf of those that serve it.
class ConnectionLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // The loop's time for the events it handles.
  virtual Clock::time_point now() const = 0;
  // Traffic on c: it is not idle.
  virtual void Touch(Connection& c) = 0;
  // Watches c for these events from now on; false when it cannot.
  virtual bool Watch(Connection& c, uint32_t events) = 0;

 protected:
  ~ConnectionLoop() = default;
};

}  // namespace qvd::device
