// One device's stream channel. Beside each command listener a device has a
// stream listener, which carries its stream data to one connection at a
// time: the one that presents the token a read of STREAM_CHANNEL_TOKEN made
// (until then a connection is pending, under the partial-frame timeout,
// and takes nothing). The server's loop runs the pump: it wakes when the
// next transfer is due, takes the frames due and sends them with one send.
// The channel's socket buffers are small, and a transfer is taken only
// while the socket is writable (little is queued), else the loop waits for
// it to be: so at most about one transfer is in flight, and the device's
// own buffer, where the backlog counts them, is where scans wait and
// overflow as on hardware.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "connection.h"

namespace qvd::device {

class StreamPump {
 public:
  using Clock = std::chrono::steady_clock;
  // The most one transfer takes from the device.
  static constexpr size_t kTransfer = 256 * 1024;
  // A transfer is taken only while less than about this much of the stream
  // is queued in the kernel (a Unix socket is writable below a quarter of
  // its send buffer; TCP's unsent bytes are held below it), so that a peer
  // that stops reading holds up the pump soon and the device's own buffer,
  // not the kernel's, is where scans wait and overflow.
  static constexpr int kQueued = 4096;
  static constexpr int kSendBuffer = 2 * kQueued;  // the kernel doubles it

  StreamPump(Device* device, ConnectionLoop* loop) : device_(device), loop_(loop) {}

  // The connection that takes the data; null: none.
  Connection* channel() const { return channel_; }
  // Stream connections that have not presented a token yet.
  int pending() const { return pending_; }
  void AddPending() { ++pending_; }
  void RemovePending() { --pending_; }
  // Stream data sent lately keep the device's command connections from idling.
  Clock::time_point last_sent() const { return last_sent_; }
  // When the pump has something to do (max: nothing): the next transfer's
  // time, and nothing in between.
  Clock::time_point next() const { return due_; }

  enum class Claim { kWaiting, kClaimed, kRefused };
  // Reads what came of a pending connection's token, and whether it is
  // the device's.
  Claim ReadToken(Connection& c);
  // c presented the token: it becomes the channel, carrying at most
  // stream_limit samples per second (0: the model's). The loop has closed
  // the channel before. False when c is to be closed.
  bool Attach(Connection& c, double stream_limit, bool tcp);
  // The channel's connection is closed.
  void Detach();
  // Events on the channel c; false when it is to be closed.
  bool OnEvents(Connection& c, uint32_t events);
  // Takes and sends a transfer when one is due; false when the channel is
  // to be closed.
  bool PumpIfDue(std::vector<uint8_t>& transfer);
  // After commands to the device: its stream may have started or stopped.
  void AfterCommands();

 private:
  bool Pump(std::vector<uint8_t>& transfer);
  // Nothing is taken until the socket has room: the loop watches for it.
  bool WaitWritable(Connection& c);
  // The next transfer's time, from the device.
  void Reschedule();
  // When the device's next transfer is due, on the server's clock.
  Clock::time_point StreamDue() const;

  Device* device_;
  ConnectionLoop* loop_;
  Connection* channel_ = nullptr;
  int pending_ = 0;
  // When to take the next transfer; max: nothing due, or the peer has
  // not taken the last one yet.
  Clock::time_point due_ = Clock::time_point::max();
  Clock::time_point last_sent_ = Clock::time_point::min();
};

}  // namespace qvd::device
