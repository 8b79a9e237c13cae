// Byte I/O to one device connection. Each kind knows its largest packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "deadline.h"
#include "qvd/protocol/modbus.h"

namespace qvd {

// Both calls report a failure as a negative result code.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends every byte before the deadline. Returns 0, or minus
  // QVDE_NO_COMMAND_BYTES_SENT / QVDE_INCORRECT_NUM_COMMAND_BYTES_SENT when
  // it passes, minus QVDE_CONNECTION_CLOSED when the peer is gone. Tells the
  // deadline of every wait.
  virtual int Send(const uint8_t* data, size_t size, Deadline& deadline) = 0;
  // Receives at least one byte, at most cap, before the deadline. Returns
  // the count, or minus QVDE_NO_RESPONSE_BYTES_RECEIVED when it passes,
  // minus QVDE_CONNECTION_CLOSED when the peer is gone.
  virtual long Receive(uint8_t* buffer, size_t cap, Deadline& deadline) = 0;
  virtual size_t max_packet() const = 0;
};

// Unix stream socket standing in for USB; connecting never waits (a
// socket whose queue of connections is full is not reached).
std::unique_ptr<Transport> ConnectUsb(const std::string& path, size_t max_packet, int* error);
// TCP to a dotted IPv4 address in 127.0.0.0/8 (any other is refused before
// a socket exists); connect waits at most open_timeout_ms.
std::unique_ptr<Transport> ConnectTcp(const std::string& ip, int port, int open_timeout_ms,
                                      size_t max_packet, int* error);
// The connected sockets behind those two (and the stream channels): a
// descriptor, or -1 with *error set.
int ConnectUnixFd(const std::string& path, int* error);
// receive_buffer > 0: the socket's SO_RCVBUF.
int ConnectLoopbackFd(const std::string& ip, int port, int open_timeout_ms, int* error,
                      int receive_buffer = 0);
// A device in this process: takes one request ADU, writes the reply ADU
// into reply[0..cap) and returns its size (0: the device drops the
// connection's input).
using RequestHandler =
    std::function<size_t(const uint8_t* request, size_t size, uint8_t* reply, size_t cap)>;
// Straight into a request handler in this process.
std::unique_ptr<Transport> ConnectInProcess(RequestHandler handler);
// Into any engine with that Process call (a device a test builds itself).
template <class Engine>
std::unique_ptr<Transport> ConnectInProcess(std::shared_ptr<Engine> engine) {
  return ConnectInProcess(
      RequestHandler([engine = std::move(engine)](const uint8_t* request, size_t size,
                                                  uint8_t* reply, size_t cap) {
        return engine->Process(request, size, reply, cap);
      }));
}

constexpr size_t kUsbMaxPacket = proto::kUsbPacketSize;

}  // namespace qvd
