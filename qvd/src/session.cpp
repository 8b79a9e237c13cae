/*
 * Turns register transfers, ready-made requests and raw bytes into traffic on one device
 * connection. Transfer, Exchange, WriteRaw and ReadRaw take mu_ and keep it to the end, so the
 * helpers below them run with it held. A framed request goes through Roundtrip, which numbers it,
 * sends it and has ReceiveAdu pick its reply out of in_; ExchangeLocked then turns the verdict on
 * that reply into a result code. A closed connection drops the transport, and the next call or the
 * reconnection thread connects again through EnsureConnected. The request that met the loss is not
 * sent again.
 */
#include "session.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "QuvaneM.h"
#include "config.h"
#include "feedback.h"
#include "frames.h"
#include "kinds.h"
#include "maps.h"
#include "qvd/protocol/values.h"
#include "reconnect.h"

namespace qvd {

using namespace proto;

// Registers of two bytes each that fit after the fixed bytes, capped by what the request's count
// may say. A plain read on a 64-byte packet loses 8 header bytes and the byte count: (64 - 9) / 2
// = 27 registers. A plain write also carries address and count: (64 - 13) / 2 = 25.
int ChunkLimit(size_t max_packet, bool write, bool feedback) {
  const size_t overhead = feedback ? (write ? kHeaderSize + kFeedbackHeadSize : kHeaderSize)
                                   : (write ? kHeaderSize + 5 : kHeaderSize + 1);
  // The sizes are unsigned: without this test a small packet would wrap to a huge room.
  if (max_packet <= overhead) return 0;
  const int fit = static_cast<int>((max_packet - overhead) / 2);
  // A feedback frame holds its count in one byte, hence 255.
  const int cap = feedback ? 255 : (write ? kMaxWriteCount : kMaxReadCount);
  return std::min(fit, cap);
}

// A stream's commands go out as any caller's, on this session.
class Session::StreamCommands : public StreamDevice {
 public:
  StreamCommands(Session& s, StreamOpen open) : s_(s), open_(std::move(open)) {}

  int Write(int address, int type, const double* values, int count) override {
    const ValueFrame f{address, type, true, count, nullptr, values};
    return TransferValues(s_, &f, 1, nullptr);
  }
  int Read(int address, int type, double* values, int count) override {
    const ValueFrame f{address, type, false, count, values, nullptr};
    return TransferValues(s_, &f, 1, nullptr);
  }
  std::unique_ptr<StreamChannel> OpenChannel(int* error) override {
    *error = QVDE_NOT_SUPPORTED;
    // The code set above stands when there is no opener; an opener sets its own on failure.
    return open_ ? open_(error) : nullptr;
  }
  int TimeoutMs() const override { return s_.Timeout(); }
  bool n2() const override { return s_.info().device_type == QVD_dtN2; }

 private:
  Session& s_;
  StreamOpen open_;
};

// The transport may be null: the packet size then comes from info, and the first exchange connects
// through reconnect. The initializers read the member transport_, as the parameter has been moved
// from by then, and streams_ needs stream_commands_ built before it.
Session::Session(std::unique_ptr<Transport> transport, HandleInfo info, Reconnect reconnect,
                 StreamOpen open_stream)
    : transport_(std::move(transport)),
      info_(info),
      kind_(&KindOf(info.connection_type)),
      max_packet_(transport_ ? transport_->max_packet() : static_cast<size_t>(info.max_bytes)),
      reconnect_(std::move(reconnect)),
      stream_commands_(std::make_unique<StreamCommands>(*this, std::move(open_stream))),
      streams_(std::make_unique<StreamControl>(*stream_commands_)) {}

// Defined here because StreamCommands is an incomplete type in the header, where its unique_ptr
// could not be destroyed.
Session::~Session() = default;

int Session::Timeout() const { return Config::Value(kind_->send_receive_timeout); }

// Needs mu_ held. Returns at once while a transport exists; otherwise makes one attempt and resets
// whatever belonged to the old connection.
int Session::EnsureConnected() {
  if (transport_) return 0;
  if (!reconnect_) return QVDE_RECONNECT_FAILED;
  // The attempt works on a copy, so a failure leaves info_ as it was and readers of info() do not
  // wait for the connection.
  HandleInfo next = info();
  transport_ = reconnect_(&next);
  if (!transport_) return QVDE_RECONNECT_FAILED;
  {
    std::lock_guard<std::mutex> lock(info_mu_);
    info_ = next;
  }
  kind_ = &KindOf(next.connection_type);
  max_packet_.store(transport_->max_packet(), std::memory_order_relaxed);
  // Bytes of the old connection must not be joined to the first reply on the new one, which starts
  // at an ADU boundary.
  in_.Clear();
  resync_ = false;
  lost_.store(false, std::memory_order_release);
  // Only queued: the callback runs on another thread, so it may call the library although mu_ is
  // held here.
  QueueReconnectCallback(handle_.load(std::memory_order_relaxed));
  return 0;
}

// Without a way to reconnect the session is not marked lost, and later calls fail in
// EnsureConnected. The retry list gets a weak pointer, so waiting for a retry does not keep a
// closed session alive.
void Session::LoseTransport() {
  transport_.reset();
  if (!reconnect_) return;
  lost_.store(true, std::memory_order_release);
  RetryInBackground(weak_from_this());
}

// Waits for an exchange in progress. If a caller has reconnected meanwhile, this finds the
// transport there and returns true without a second connection.
bool Session::TryReconnect() {
  std::lock_guard<ExchangeLock> lock(mu_);
  return EnsureConnected() == 0;
}

int Session::SendLocked(const uint8_t* data, size_t size, Deadline& deadline) {
  if (int rc = EnsureConnected()) return rc;
  const int rc = transport_->Send(data, size, deadline);
  // Only a closed connection costs the transport; after other failures it is kept. Transport codes
  // are negative, the session's results positive.
  if (rc == -QVDE_CONNECTION_CLOSED) {
    LoseTransport();
    return QVDE_RECONNECT_FAILED;
  }
  return -rc;
}

namespace {

int FaultCode(Fault f) {
  switch (f) {
    case Fault::kNone: return 0;
    case Fault::kShort: return QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED;
    case Fault::kTransaction: return QVDE_TRANSACTION_ID_MISMATCH;
    case Fault::kProtocol: return QVDE_PROTOCOL_ID_MISMATCH;
    case Fault::kLength: return QVDE_LENGTH_MISMATCH;
    case Fault::kFunction: return QVDE_FUNCTION_MISMATCH;
    case Fault::kUnit:
    case Fault::kMalformed: return QVDE_MALFORMED_RESPONSE;
    case Fault::kException: return QVDE_MB_DEVICE_FAILURE;
  }
  return QVDE_INTERNAL_ERROR;
}

}  // namespace

// Looks for transaction id, protocol 0, a plausible length and the unit. What precedes the match
// is dropped, or everything if nothing matches.
void Session::SkipToHead(uint16_t tid, uint8_t unit) {
  const uint8_t head[4] = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0};
  const uint8_t* p = in_.data();
  const size_t n = in_.size();
  size_t skip = 0;
  for (; skip < n; ++skip) {
    const size_t left = n - skip;
    // Near the end only the bytes present are compared. For tid 0x0102, a buffer ending in 01
    // keeps that byte, and resync_ stays set until the rest arrives.
    if (std::memcmp(p + skip, head, std::min(left, sizeof head)) != 0) continue;
    if (left < kMbapSize) break;  // may be it: wait for the rest of the head
    const size_t length = Get16(p + skip + 4);
    // The length field counts from the unit id on, so unit and function make at least 2. A reply
    // with one register has length 5 and is 5 + 6 = 11 bytes long.
    if (length >= 2 && length + 6 <= kMaxAdu && p[skip + 6] == unit) {
      resync_ = false;
      break;
    }
  }
  in_.Drop(skip);
}

long Session::ReceiveMore(Deadline& deadline) {
  size_t room = 0;
  uint8_t* tail = in_.Tail(&room);
  const long n = transport_->Receive(tail, room, deadline);
  if (n == -QVDE_CONNECTION_CLOSED) {
    LoseTransport();
    return -QVDE_RECONNECT_FAILED;
  }
  if (n > 0) in_.Grow(static_cast<size_t>(n));
  return n;
}

// Alternates between looking at what in_ holds and receiving more, until the reply to tid is whole
// or the deadline ends the wait. Each error return except a lost connection sets resync_, so the
// next call searches for its own head first; after a loss, EnsureConnected resets the state.
int Session::ReceiveAdu(uint16_t tid, uint8_t unit, Deadline& deadline, uint8_t* out,
                        size_t* out_size) {
  const bool retry = Config::Value(LockFreeParam::kRetryOnTransactionIdMismatch) != 0;
  for (;;) {
    if (resync_) SkipToHead(tid, unit);
    size_t adu = 0;
    Framing framing = Framing::kNeedMore;
    // While resync_ is set the front may be mid-packet, so its bytes are not read as a length;
    // framing then stays kNeedMore and more is received.
    while (!resync_ && (framing = in_.Next(&adu)) == Framing::kComplete) {
      const uint16_t got = Get16(in_.data());
      if (got == tid) {
        std::memcpy(out, in_.data(), adu);
        *out_size = adu;
        in_.Drop(adu);
        return 0;
      }
      in_.Drop(adu);
      // Unasked data (transaction 0) is never ours; a reply to an earlier
      // request (late, or sent twice) is skipped when retrying.
      if (got == 0 || retry) continue;
      resync_ = true;  // our own reply may still come: the next call skips it
      return QVDE_TRANSACTION_ID_MISMATCH;
    }
    if (framing == Framing::kBad) {
      in_.Clear();
      resync_ = true;
      return QVDE_MALFORMED_RESPONSE;
    }
    const long n = ReceiveMore(deadline);
    if (n == -QVDE_RECONNECT_FAILED) return QVDE_RECONNECT_FAILED;
    if (n < 0) {
      // Whatever is held is the start of an ADU (SkipToHead and the framing
      // leave nothing else); only the start of our own counts as a part.
      const uint8_t id[2] = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid)};
      // With tid 0x0005, a held 00 or 00 05 00 counts as part of our reply; an empty buffer or 00
      // 04 counts as no response.
      const bool part =
          in_.size() > 0 && std::memcmp(in_.data(), id, std::min<size_t>(in_.size(), 2)) == 0;
      in_.Clear();
      resync_ = true;
      return part ? QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED : QVDE_NO_RESPONSE_BYTES_RECEIVED;
    }
  }
}

int Session::Exchange(uint8_t* request, size_t size, uint8_t function, size_t expected_data,
                      uint8_t* reply, size_t* reply_size, int* frame_index) {
  std::lock_guard<ExchangeLock> lock(mu_);
  return ExchangeLocked(request, size, function, expected_data, reply, reply_size, frame_index);
}

// A nonzero result means no reply was obtained. A reply that is wrong or a refusal returns 0 with
// the fault in check, so callers must look at both.
int Session::Roundtrip(uint8_t* request, size_t size, uint8_t function, size_t expected_data,
                       uint8_t* reply, size_t* reply_size, ReplyCheck* check) {
  if (size < kHeaderSize || size > max_packet()) return QVDE_BUFFER_TOO_SMALL;
  const uint16_t tid = next_tid_;
  // Goes from 0xFFFF to 1: 0 marks data nobody asked for, which ReceiveAdu drops.
  next_tid_ = next_tid_ == 0xFFFF ? 1 : next_tid_ + 1;
  Put16(request, tid);
  // Sending and receiving share this deadline, so a slow send leaves less time for the reply.
  Deadline deadline(Timeout());
  if (int rc = SendLocked(request, size, deadline)) return rc;
  if (int rc = ReceiveAdu(tid, request[6], deadline, reply, reply_size)) return rc;
  *check = CheckReply(reply, *reply_size, tid, request[6], function, expected_data);
  return 0;
}

int Session::ExchangeLocked(uint8_t* request, size_t size, uint8_t function, size_t expected_data,
                            uint8_t* reply, size_t* reply_size, int* frame_index) {
  ReplyCheck check;
  if (int rc = Roundtrip(request, size, function, expected_data, reply, reply_size, &check))
    return rc;
  // Set before the refusal is handled, so the caller learns the failing frame along with the code.
  if (frame_index) *frame_index = check.frame_index;
  // The second request this makes goes out under the same lock, so no other call on this session
  // can come between the refusal and the question about it.
  if (check.fault == Fault::kException) return RefusalCode(check.exception, request[6]);
  return FaultCode(check.fault);
}

// The device sends a standard exception and keeps the precise reason in
// LAST_ERR_DETAIL: ask for it, and take it if it stands for that exception.
int Session::RefusalCode(int exception, uint8_t unit) {
  const int generic = ExceptionToCode(exception);
  static const proto::Register* detail = Registers().Find("LAST_ERR_DETAIL");
  if (!detail) return generic;
  // Buffers of its own: the caller's reply, often rep_, must survive this extra read.
  uint8_t req[kHeaderSize + 4], rep[kMaxAdu];
  const size_t size =
      BuildReadRequest(req, sizeof req, 0, unit, static_cast<uint16_t>(detail->address),
                       static_cast<uint16_t>(detail->count));
  size_t got = 0;
  ReplyCheck check;
  // A refusal of this read is not asked about again.
  if (Roundtrip(req, size, kFnReadHolding, 2u * detail->count, rep, &got, &check) != 0 ||
      check.fault != Fault::kNone)
    return generic;
  const int code = static_cast<int>(DecodeValue(detail->type, rep + kHeaderSize + 1));
  const ErrorInfo* e = ErrorConstantsMap().Error(code);
  // The register may still hold the reason for something else: if the device sent exception 4 and
  // the detail is one sent as 2, the generic code is returned.
  return e && e->sent_as == exception ? code : generic;
}

// The 0 passed as transaction id is a placeholder that Roundtrip overwrites; 1 is the unit id.
int Session::TransferPlain(const Chunk& c) {
  size_t size = c.write ? BuildWriteRequest(req_, sizeof req_, 0, 1, c.address, c.count, c.bytes)
                        : BuildReadRequest(req_, sizeof req_, 0, 1, c.address, c.count);
  if (size == 0) return QVDE_BUFFER_TOO_SMALL;
  size_t got = 0;
  const uint8_t fn = c.write ? kFnWriteMultiple : kFnReadHolding;
  int rc = ExchangeLocked(req_, size, fn, c.write ? 0 : 2u * c.count, rep_, &got, nullptr);
  if (rc) return rc;
  if (c.write) {
    // A write reply repeats address and count after the 8 header bytes; other values would confirm
    // a different write.
    if (Get16(rep_ + 8) != c.address || Get16(rep_ + 10) != c.count) return QVDE_MALFORMED_RESPONSE;
  } else {
    std::memcpy(c.bytes, rep_ + kHeaderSize + 1, 2u * c.count);
  }
  return 0;
}

int Session::TransferFeedback(const Chunk* chunks, size_t count, size_t* failed_in_packet) {
  PacketFrames frames;
  size_t expected = 0;
  for (size_t i = 0; i < count; ++i) {
    frames.Set(i, {chunks[i].write, chunks[i].address, static_cast<uint8_t>(chunks[i].count),
                   chunks[i].bytes});
    expected += FeedbackReplyBytes(frames.data()[i]);
  }
  size_t size = BuildFeedbackRequest(req_, sizeof req_, 0, 1, frames.data(), count);
  if (size == 0) return QVDE_BUFFER_TOO_SMALL;
  size_t got = 0;
  int frame = -1;
  int rc = ExchangeLocked(req_, size, kFnFeedback, expected, rep_, &got, &frame);
  // Without a usable frame index, as after a timeout, the failure is put on the packet's first
  // chunk; an index past the packet is not passed on.
  if (rc) {
    *failed_in_packet = frame >= 0 && static_cast<size_t>(frame) < count ? frame : 0;
    return rc;
  }
  // The reply holds the data of the reads alone, back to back in frame order. For a read of 2, a
  // write of 1 and a read of 1, the second read starts at offset 4.
  const uint8_t* p = rep_ + kHeaderSize;
  for (size_t i = 0; i < count; ++i) {
    if (chunks[i].write) continue;
    std::memcpy(chunks[i].bytes, p, 2u * chunks[i].count);
    p += 2u * chunks[i].count;
  }
  return 0;
}

int Session::Transfer(const Chunk* chunks, size_t count, bool plain, size_t* failed) {
  // One caller's packets go out together, and req_/rep_ are shared.
  std::lock_guard<ExchangeLock> lock(mu_);
  if (plain) {
    // Stops at the first failure; the chunks before it have already been carried out.
    for (size_t i = 0; i < count; ++i) {
      if (int rc = TransferPlain(chunks[i])) {
        *failed = i;
        return rc;
      }
    }
    return 0;
  }
  // Pack greedily: each packet's request and reply must both fit.
  std::vector<std::pair<size_t, size_t>>& packets = packets_;
  packets.clear();
  // If three of five chunks fit the first packet, packets becomes (0, 3), (3, 2); a failure at
  // frame 1 of the second is reported as chunk 3 + 1 = 4.
  for (size_t first = 0; first < count;) {
    PacketFill fill(max_packet());
    while (first + fill.frames() < count) {
      const Chunk& c = chunks[first + fill.frames()];
      if (!fill.Take(c.write, c.count)) break;
    }
    // A chunk too large for an empty packet would otherwise keep this loop from ever advancing.
    if (fill.frames() == 0) return QVDE_BUFFER_TOO_SMALL;
    packets.emplace_back(first, fill.frames());
    first += fill.frames();
  }
  // Decided before anything is sent, so a refusal here leaves no part of the transfer done.
  if (packets.size() > 1 && Config::Value(LockFreeParam::kAllowsAutoMultipleFeedbacks) == 0)
    return QVDE_BUFFER_TOO_SMALL;
  for (const auto& [start, n] : packets) {
    size_t in_packet = 0;
    if (int rc = TransferFeedback(chunks + start, n, &in_packet)) {
      *failed = start + in_packet;
      return rc;
    }
  }
  return 0;
}

// The bytes go out unchanged, with no transaction id put in and no reply awaited.
int Session::WriteRaw(const uint8_t* data, size_t size) {
  std::lock_guard<ExchangeLock> lock(mu_);
  if (size > max_packet()) return QVDE_BUFFER_TOO_SMALL;
  Deadline deadline(Timeout());
  return SendLocked(data, size, deadline);
}

int Session::ReadRaw(uint8_t* data, size_t size) {
  std::lock_guard<ExchangeLock> lock(mu_);
  // Must come before in_ is read, since a reconnection clears it, and before ReceiveMore, which
  // needs a transport.
  if (int rc = EnsureConnected()) return rc;
  Deadline deadline(Timeout());
  size_t got = 0;
  while (got < size) {
    // Bytes already held are handed out first, and what exceeds size stays in in_ for the next
    // call.
    if (in_.size() > 0) {
      const size_t n = std::min(in_.size(), size - got);
      std::memcpy(data + got, in_.data(), n);
      in_.Drop(n);
      got += n;
      continue;
    }
    const long n = ReceiveMore(deadline);
    if (n == -QVDE_RECONNECT_FAILED) return QVDE_RECONNECT_FAILED;
    if (n < 0) break;
  }
  // If 10 bytes were asked for and 4 came in time, those 4 are in data although the result is an
  // error.
  if (got == size) return 0;
  return got == 0 ? QVDE_NO_RESPONSE_BYTES_RECEIVED : QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED;
}

}  // namespace qvd
