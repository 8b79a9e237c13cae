// The Ethernet and WiFi interfaces: TCP on a loopback address per device
// and interface, never on any other address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvd/protocol/ipv4.h"
#include "qvd/protocol/modbus.h"
#include "server.h"

namespace qvd::device {

UniqueFd Server::BindTcp(uint32_t ip, int* port) {
  if ((ip >> 24) != 127) {
    errno = EADDRNOTAVAIL;
    return UniqueFd();
  }
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(ip);
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if (bind(fd.get(), sa, len) != 0 || listen(fd.get(), SOMAXCONN) != 0 ||
      getsockname(fd.get(), sa, &len) != 0)
    return UniqueFd();  // closing keeps errno
  *port = ntohs(addr.sin_port);
  return fd;
}

int Server::ListenTcp(uint32_t ip, int port, Device* device, std::string* error, Channel channel) {
  const std::string where = proto::FormatIPv4(ip) + ":" + std::to_string(port);
  UniqueFd fd = BindTcp(ip, &port);
  if (!fd) {
    if (error) *error = "cannot listen on " + where + ": " + std::strerror(errno);
    return -1;
  }
  Listener& l = AddListener(std::move(fd), device, channel, proto::kMaxAdu, true, std::string());
  l.ip = ip;
  l.port = port;
  // The WiFi interface's commands are plain ones; Ethernet's follow its setting.
  l.transport = channel.follows_modbus_setting ? "ethernet" : "wifi";
  return port;
}

}  // namespace qvd::device
