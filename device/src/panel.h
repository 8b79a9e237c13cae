// The front panel: a web page on 127.0.0.1 that shows every device a
// qvd-device process hosts and drives them through the paths Modbus and
// `qvd-device control` take, never a side door.
//
// The HTTP server (cpp-httplib) runs on threads of its own. Live data go
// out as server-sent events: while at least one page listens, a snapshot
// thread takes a frame of every device at most every kFrameInterval
// (registers read with Device::Peek, the status with Host::Status) and
// each page's stream sends the newest frame when it can. A slow or stalled
// page only misses frames; the devices' loop never waits for one, and with
// no page open nothing is taken at all.
//
// Every request needs the token (the X-Panel-Token header, the token query
// parameter, or the cookie the page gets on its first load), compared in
// constant time; the Host header must name 127.0.0.1 or localhost at the
// panel's port and an Origin, when sent, the same, so that a page of another
// site cannot reach the panel through DNS rebinding. What changes anything
// is POST only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace qvd::device {

class Host;

class Panel {
 public:
  static constexpr std::chrono::milliseconds kFrameInterval{100};
  // Pages listening at once; more are refused (each holds a server thread).
  static constexpr int kMaxListeners = 4;

  explicit Panel(Host& host);
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // Listens on 127.0.0.1:port (0: any free one); false with the reason.
  bool Start(int port, std::string* error);
  // Ends the pages' streams and stops serving; before the host stops.
  void Stop();
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // http://127.0.0.1:PORT/?token=TOKEN
  std::string url() const;

 private:
  void Routes();
  std::string CookieName() const;
  void Snapshots();
  std::string Frame();
  std::string Layout();

  Host& host_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_, snapshots_;
  std::string token_;
  int port_ = 0;

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  bool stopping_ = false;
  int listeners_ = 0;
  uint64_t seq_ = 0;  // of frame_
  std::shared_ptr<const std::string> frame_;
};

}  // namespace qvd::device
