// The stream channel: the bytes a device sends unasked while it streams,
// beside its command channel. The host sends nothing on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace qvd {

class StreamChannel {
 public:
  virtual ~StreamChannel() = default;
  // Waits until stream bytes arrive and takes what has arrived, at most
  // cap, in one go: their count; 0 once interrupted; -1 when the channel
  // has ended (closed or reset by the device).
  virtual long Receive(uint8_t* buffer, size_t cap) = 0;
  // Ends a Receive that waits and makes every later one return 0 at once.
  // Any thread may call it, any number of times.
  virtual void Interrupt() = 0;
  // Presents the token read over the command channel, before any Receive,
  // and waits at most timeout_ms (0: no limit) for the device to accept
  // it: 0, or QVDE_STREAM_CHANNEL_REFUSED. A channel that is no socket
  // belongs to its host already.
  virtual int Claim(const uint8_t* token, size_t size, int timeout_ms) {
    (void)token;
    (void)size;
    (void)timeout_ms;
    return 0;
  }
};

// What the library's stream socket holds at most: small, so that a host that
// stops reading holds up the device soon and its buffer is where scans wait.
constexpr int kStreamReceiveBuffer = 8192;

// Over a connected socket, which the channel owns: one recv() per Receive.
std::unique_ptr<StreamChannel> SocketStreamChannel(int fd);

// A device in this process hands its frames over directly: take writes the
// frames due into out[0..cap) and returns their size, and says in *next_ns
// when more will be due (UINT64_MAX: no stream runs).
using StreamTake = std::function<size_t(uint8_t* out, size_t cap, uint64_t* next_ns)>;
std::unique_ptr<StreamChannel> InProcessStreamChannel(StreamTake take);

}  // namespace qvd
