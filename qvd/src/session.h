// One open device: its connection, transaction ids, timeouts and
// reconnection, and its stream. Every exchange holds the session's lock, so
// calls on one handle from several threads are serialized; a stream's data
// come on a channel of their own and never take that lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "exchange_lock.h"
#include "qvd/protocol/framing.h"
#include "qvd/protocol/modbus.h"
#include "stream_channel.h"
#include "stream_control.h"
#include "transport.h"

namespace qvd {

struct ConnectionKind;

struct HandleInfo {
  int device_type = 0;
  int connection_type = 0;
  int serial = 0;
  int ip = 0;  // IPv4 number, network connections only
  int port = 0;
  int max_bytes = 0;
};

// One register transfer as the wire sees it.
struct Chunk {
  bool write = false;
  uint16_t address = 0;
  uint16_t count = 0;        // 16-bit registers
  uint8_t* bytes = nullptr;  // 2*count bytes: sent for a write, filled for a read
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Connects the device again: info holds the handle's information and,
  // when the connection is to another interface or device, receives its.
  using Reconnect = std::function<std::unique_ptr<Transport>(HandleInfo* info)>;
  // Connects the device's stream channel; null, with *error set, when it cannot.
  using StreamOpen = std::function<std::unique_ptr<StreamChannel>(int* error)>;

  Session(std::unique_ptr<Transport> transport, HandleInfo info, Reconnect reconnect,
          StreamOpen open_stream = nullptr);
  ~Session();

  // A copy: a reconnection may change it while another thread reads it.
  HandleInfo info() const {
    std::lock_guard<std::mutex> lock(info_mu_);
    return info_;
  }
  // The transport's largest packet (a reconnection to another kind changes it).
  size_t max_packet() const { return max_packet_.load(std::memory_order_relaxed); }

  // The handle number, once the session has one: whose reconnect callback
  // a reconnection queues.
  void set_handle(int handle) { handle_.store(handle, std::memory_order_relaxed); }
  // Whether the transport is gone and not yet back.
  bool lost() const { return lost_.load(std::memory_order_acquire); }
  // The reconnection thread's try: connects again if the transport is gone.
  // True once connected.
  bool TryReconnect();

  // Carries out the chunks in order: as one read (3) or write (16) request
  // each when plain is set, else packed into as few feedback (76) requests
  // as fit. failed receives the index of the chunk the device refused.
  int Transfer(const Chunk* chunks, size_t count, bool plain, size_t* failed);

  // Sends a request ADU (its transaction id is set here) and receives the
  // reply into reply (kMaxAdu bytes); the reply is checked against the
  // request's unit id, the function and the expected payload size.
  // frame_index gets a failing feedback frame's index.
  int Exchange(uint8_t* request, size_t size, uint8_t function, size_t expected_data,
               uint8_t* reply, size_t* reply_size, int* frame_index);

  int WriteRaw(const uint8_t* data, size_t size);
  int ReadRaw(uint8_t* data, size_t size);

  StreamControl& streams() { return *streams_; }

 private:
  class StreamCommands;

  // Sends and receives one ADU; check says what the reply is.
  int Roundtrip(uint8_t* request, size_t size, uint8_t function, size_t expected_data,
                uint8_t* reply, size_t* reply_size, proto::ReplyCheck* check);
  int RefusalCode(int exception, uint8_t unit);
  int ExchangeLocked(uint8_t* request, size_t size, uint8_t function, size_t expected_data,
                     uint8_t* reply, size_t* reply_size, int* frame_index);
  int EnsureConnected();
  // The transport failed: drops it, and has the reconnection thread retry.
  void LoseTransport();
  int SendLocked(const uint8_t* data, size_t size, Deadline& deadline);
  // Waits for the reply to tid; replies to other requests are skipped (or
  // refused, as QVD_RETRY_ON_TRANSACTION_ID_MISMATCH says).
  // Receives more bytes into in_: their count, minus QVDE_RECONNECT_FAILED
  // when the device is gone (the transport is dropped), or minus the
  // transport's timeout code.
  long ReceiveMore(Deadline& deadline);
  int ReceiveAdu(uint16_t tid, uint8_t unit, Deadline& deadline, uint8_t* out, size_t* out_size);
  // Drops bytes until the front may be the head of the reply to tid.
  void SkipToHead(uint16_t tid, uint8_t unit);
  int Timeout() const;
  int TransferPlain(const Chunk& c);
  int TransferFeedback(const Chunk* chunks, size_t count, size_t* failed_in_packet);

  ExchangeLock mu_;
  std::unique_ptr<Transport> transport_;
  // Written under mu_ and info_mu_ both (a reconnection), read under either.
  mutable std::mutex info_mu_;
  HandleInfo info_;
  const ConnectionKind* kind_;  // under mu_
  std::atomic<size_t> max_packet_;
  std::atomic<int> handle_{0};
  std::atomic<bool> lost_{false};
  Reconnect reconnect_;
  uint16_t next_tid_ = 1;
  proto::AduAssembler in_;
  // After a timeout or a refused reply the stream cannot be trusted to be
  // at an ADU boundary: the next reply is looked for by its head.
  bool resync_ = false;
  std::vector<std::pair<size_t, size_t>> packets_;  // first chunk, count: kept to reuse its memory
  uint8_t req_[proto::kMaxAdu];
  uint8_t rep_[proto::kMaxAdu];
  // Last, so that a stream stops while the rest of the session still works.
  std::unique_ptr<StreamCommands> stream_commands_;
  std::unique_ptr<StreamControl> streams_;
};

// Registers a chunk of a read or write may carry on a packet of this size.
int ChunkLimit(size_t max_packet, bool write, bool feedback);

}  // namespace qvd
