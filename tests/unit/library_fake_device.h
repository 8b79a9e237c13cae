// A device that is not one: a Unix socket that speaks just enough Modbus TCP
// to answer as a test scripts it, registered for discovery as an emulated
// device's USB interface in a registry directory of its own, so that
// programs reach it through QVD_Open like any device. For the library's
// checks of replies that a real device never sends.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuvaneM.h"
#include "qvd/protocol/registry.h"

namespace qvd::test {

class FakeDevice {
 public:
  using Bytes = std::vector<uint8_t>;
  // The reply to one request ADU; an empty reply sends nothing.
  using Answer = std::function<Bytes(const Bytes& request)>;

  // Answers what a device with zeroed registers would: a read (3) with
  // zeros, a write (16) with its address and count echoed, anything else
  // with an illegal-function exception.
  static Bytes Correct(const Bytes& req) {
    const uint8_t fn = req[7];
    if (fn == 3 && req.size() >= 12) {
      const uint8_t bytes = static_cast<uint8_t>(2 * req[11]);
      Bytes r{req[0], req[1], 0, 0, 0, static_cast<uint8_t>(3 + bytes), req[6], 3, bytes};
      r.resize(r.size() + bytes, 0);
      return r;
    }
    if (fn == 16 && req.size() >= 12)
      return {req[0], req[1], 0, 0, 0, 6, req[6], 16, req[8], req[9], req[10], req[11]};
    return {req[0], req[1], 0, 0, 0, 3, req[6], static_cast<uint8_t>(fn | 0x80), 1};
  }

  // Registers an N6 of this serial number in a new directory and points
  // the library at it ($QVD_DEVICE_DIR) until destroyed.
  FakeDevice(uint32_t serial, Answer answer) : serial_(serial), answer_(std::move(answer)) {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("qvd-fake-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    if (const char* old = std::getenv("QVD_DEVICE_DIR")) old_dir_ = old;
    setenv("QVD_DEVICE_DIR", dir_.c_str(), 1);
    // Its registers read as zeros, firmware version too: that is not what
    // these tests are about.
    QVD_ReadLibraryConfigS("QVD_OLD_FIRMWARE_CHECK", &old_check_);
    QVD_WriteLibraryConfigS("QVD_OLD_FIRMWARE_CHECK", 0);

    proto::DeviceRecord r;
    r.serial = serial;
    r.device_type = 7;  // N6
    r.model = "N6";
    r.usb_path = proto::UsbSocketPath(dir_.string(), serial);
    r.pid = getpid();
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, r.usb_path.c_str(), sizeof addr.sun_path - 1);
    ok_ = listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(listener_, 4) == 0 && pipe(stop_) == 0 &&
          proto::WriteRecord(dir_.string(), r, &error_);
    if (!ok_ && error_.empty()) error_ = std::string("socket: ") + std::strerror(errno);
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }

  ~FakeDevice() {
    proto::RemoveRecord(dir_.string(), serial_);
    // The serving thread may be in poll() on the listener or a connection.
    if (thread_.joinable()) {
      if (write(stop_[1], "x", 1) != 1) std::abort();
      thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    QVD_WriteLibraryConfigS("QVD_OLD_FIRMWARE_CHECK", old_check_);
    if (old_dir_.empty())
      unsetenv("QVD_DEVICE_DIR");
    else
      setenv("QVD_DEVICE_DIR", old_dir_.c_str(), 1);
  }

  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // False, with the reason, when the device could not be set up.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string serial_text() const { return std::to_string(serial_); }

  // Every request ADU received so far.
  std::vector<Bytes> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Waits until fd is readable; false once told to stop.
  bool Wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
  }

  // One connection after another, as the library may reconnect.
  void Serve() {
    while (Wait(listener_)) {
      const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      const bool stopped = !Converse(conn);
      close(conn);
      if (stopped) return;
    }
  }

  // Answers whole ADUs however the bytes arrive; false once told to stop.
  bool Converse(int conn) {
    Bytes in;
    uint8_t buf[2048];
    for (;;) {
      if (!Wait(conn)) return false;
      const ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) return true;  // the library closed: await the next connection
      in.insert(in.end(), buf, buf + n);
      while (in.size() >= 6) {
        const size_t adu = 6u + (in[4] << 8 | in[5]);
        if (in.size() < adu) break;
        const Bytes req(in.begin(), in.begin() + static_cast<long>(adu));
        in.erase(in.begin(), in.begin() + static_cast<long>(adu));
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(req);
        }
        const Bytes reply = req.size() >= 8 ? answer_(req) : Bytes{};
        if (!reply.empty() && write(conn, reply.data(), reply.size()) < 0) return true;
      }
    }
  }

  uint32_t serial_;
  Answer answer_;
  std::filesystem::path dir_;
  std::string old_dir_;
  double old_check_ = 1;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::string error_;
  mutable std::mutex mu_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

}  // namespace qvd::test
