// The physical limit: a peer process that answers the 12-byte read request
// with its 13-byte reply by one blocking read and one blocking write, over a
// Unix stream socket and over loopback TCP.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace bench {

// Read two registers from SERIAL_NUMBER (60028), and the device's reply.
constexpr uint8_t kRequest[12] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06,
                                  0x01, 0x03, 0xEA, 0x7C, 0x00, 0x02};
constexpr uint8_t kReply[13] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x01,
                                0x03, 0x04, 0x1C, 0x03, 0xA1, 0x81};  // 470000001

struct EchoPeer {
  pid_t pid = -1;
  std::string unix_path;
  int tcp_port = 0;  // on 127.0.0.1
};

// Forks the peer; call it before this process starts any thread. The peer
// inherits the CPU affinity, so a pinned run pins it too.
bool StartEchoPeer(EchoPeer* peer, std::string* error);
void StopEchoPeer(EchoPeer* peer);

// Client side: a connected, blocking socket, or -1.
int ConnectUnix(const std::string& path);
int ConnectTcp(const char* ip, int port);
// One exchange: write the request, read the whole reply. False on failure.
bool PingPong(int fd);

}  // namespace bench
