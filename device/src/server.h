// Serves devices over stream sockets: emulated USB on Unix sockets, the
// Ethernet and WiFi interfaces on loopback TCP. One poll loop accepts on
// every listener; each connection gets a thread with blocking reads and
// writes, so a slow or broken peer holds up no one else.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvd/device/device.h"
#include "qvd/protocol/modbus.h"

namespace qvd::device {

class Server {
 public:
  // A USB packet: requests larger than this are refused, and so are
  // requests whose replies would be.
  static constexpr size_t kUsbPacketSize = proto::kUsbPacketSize;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Emulated USB at path; a stale socket file is replaced, a live one is an
  // error (server_usb.cpp).
  bool ListenUsb(const std::string& path, Device* device, std::string* error);
  // Loopback TCP at ip:port, port 0 for any free one. Returns the port
  // bound, or -1 with errno kept (server_tcp.cpp).
  int ListenTcp(uint32_t ip, int port, Device* device, std::string* error);

  bool Start(std::string* error);
  // Closes the listeners and every connection; joins all threads.
  void Stop();

 private:
  struct Listener {
    int fd;
    Device* device;
    size_t packet_size;  // largest request and reply
    bool tcp;
    std::string path;  // socket file to remove, for USB
  };
  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AddListener(Listener l);
  void AcceptLoop();
  void Accept(const Listener& l);
  void ReapFinished();
  static void Serve(int fd, Device* device, size_t packet_size);

  std::vector<Listener> listeners_;
  std::list<Connection> connections_;
  std::mutex mutex_;  // connections_
  std::thread acceptor_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
};

}  // namespace qvd::device
