// Emulated USB: a Unix stream socket whose packets are at most 64 bytes;
// the stream data take a second socket, as they take a second pipe.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server.h"

namespace qvd::device {

UniqueFd Server::BindUsb(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    if (error) *error = "socket path too long: " + path;
    return UniqueFd();
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    if (error) *error = std::string("cannot create a socket: ") + std::strerror(errno);
    return fd;
  }
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  int bound = bind(fd.get(), sa, sizeof addr);
  if (bound != 0 && errno == EADDRINUSE) {
    // A socket file left by a device that is gone can be replaced; one that
    // answers belongs to a device still running.
    const UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe && connect(probe.get(), sa, sizeof addr) == 0) {
      if (error) *error = path + " is served by a running device";
      return UniqueFd();
    }
    unlink(path.c_str());
    bound = bind(fd.get(), sa, sizeof addr);
  }
  // Only this user's programs may connect, whatever the umask: the mode is
  // set before anyone can connect, and accepts check the peer all the same.
  if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd.get(), SOMAXCONN) != 0) {
    if (error) *error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (bound == 0) unlink(path.c_str());
    return UniqueFd();
  }
  return fd;
}

bool Server::ListenUsb(const std::string& path, Device* device, std::string* error,
                       Channel channel) {
  UniqueFd fd = BindUsb(path, error);
  if (!fd) return false;
  AddListener(std::move(fd), device, channel, kUsbPacketSize, false, path);
  return true;
}

}  // namespace qvd::device
