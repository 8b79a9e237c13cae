// Socket clients for the device server's tests: connect to a device's
// interfaces, exchange requests, and wait for events (never for a time).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qvd/protocol/modbus.h"
#include "qvd/protocol/register_map.h"
#include "qvd/protocol/stream_frame.h"
#include "qvd/protocol/unique_fd.h"
#include "qvd/protocol/values.h"

namespace qvd::device::testing {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Long enough for anything the tests wait for, even under a sanitizer on a
// busy machine: the tests wait for events, never for a time.
constexpr int kPatienceMs = 10000;

inline UniqueFd ConnectUsb(const std::string& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

inline UniqueFd ConnectTcp(const std::string& ip, int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

// Waits up to timeout_ms for something to read; false when nothing came.
inline bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// Reads exactly n bytes; false when the connection ends or nothing comes.
inline bool ReadAll(int fd, uint8_t* p, size_t n, int timeout_ms = kPatienceMs) {
  for (size_t have = 0; have < n;) {
    if (!Readable(fd, timeout_ms)) return false;
    const ssize_t k = recv(fd, p + have, n - have, 0);
    if (k <= 0) return false;
    have += static_cast<size_t>(k);
  }
  return true;
}

// Sends bytes and reads one reply ADU by its length; empty when closed or
// when nothing comes within timeout_ms.
inline std::vector<uint8_t> Exchange(int fd, const std::vector<uint8_t>& request,
                                     int timeout_ms = kPatienceMs) {
  if (!request.empty() && send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
  std::vector<uint8_t> in(proto::kMaxAdu);
  if (!ReadAll(fd, in.data(), proto::kMbapSize, timeout_ms)) return {};
  const size_t size = proto::Get16(in.data() + 4) + 6u;
  if (size > in.size() || !ReadAll(fd, in.data() + proto::kMbapSize, size - proto::kMbapSize))
    return {};
  in.resize(size);
  return in;
}

// True once the device has closed the connection (end of file or reset).
inline bool ClosedByDevice(int fd) {
  for (;;) {
    if (!Readable(fd, kPatienceMs)) return false;
    uint8_t b[256];
    const ssize_t k = recv(fd, b, sizeof b, 0);
    if (k == 0 || (k < 0 && errno == ECONNRESET)) return true;
    if (k < 0) return false;
  }
}

inline std::vector<uint8_t> ReadRequest(uint16_t tid, int address, int count) {
  std::vector<uint8_t> r(12);
  proto::BuildReadRequest(r.data(), r.size(), tid, 1, static_cast<uint16_t>(address),
                          static_cast<uint16_t>(count));
  return r;
}

// A read of the serial number answered with the right serial number.
inline bool AnswersSerial(int fd, uint32_t serial, int timeout_ms = kPatienceMs) {
  const auto reply = Exchange(fd, ReadRequest(7, 60028, 2), timeout_ms);
  return reply.size() == 13 && proto::DecodeValue(proto::kUInt32, reply.data() + 9) == serial;
}

// A fresh stream token, read over a command connection; empty when the
// read fails.
inline std::vector<uint8_t> ReadStreamToken(int command_fd) {
  const auto reply = Exchange(command_fd, ReadRequest(9, 4032, proto::kStreamTokenSize / 2));
  if (reply.size() != 9 + proto::kStreamTokenSize) return {};
  return {reply.begin() + 9, reply.end()};
}

// Presents token on a stream connection: true once the device accepted it.
inline bool PresentToken(int fd, const std::vector<uint8_t>& token) {
  if (send(fd, token.data(), token.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(token.size()))
    return false;
  uint8_t answer[sizeof proto::kStreamChannelAccepted];
  return ReadAll(fd, answer, sizeof answer) &&
         std::memcmp(answer, proto::kStreamChannelAccepted, sizeof answer) == 0;
}

// Repeats check until it holds or patience runs out.
template <typename Check>
bool Eventually(Check check) {
  const auto end = Clock::now() + milliseconds(kPatienceMs);
  while (!check()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A directory of its own, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : path_(fs::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace qvd::device::testing
