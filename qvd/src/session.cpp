#include "session.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "QuvaneM.h"
#include "config.h"
#include "maps.h"
#include "qvd/protocol/values.h"

namespace qvd {

using namespace proto;

int ChunkLimit(size_t max_packet, bool write, bool feedback) {
  const size_t overhead = feedback ? (write ? kHeaderSize + kFeedbackHeadSize : kHeaderSize)
                                   : (write ? kHeaderSize + 5 : kHeaderSize + 1);
  if (max_packet <= overhead) return 0;
  const int fit = static_cast<int>((max_packet - overhead) / 2);
  const int cap = feedback ? 255 : (write ? kMaxWriteCount : kMaxReadCount);
  return std::min(fit, cap);
}

Session::Session(std::unique_ptr<Transport> transport, HandleInfo info, Reconnect reconnect)
    : transport_(std::move(transport)), info_(info), reconnect_(std::move(reconnect)) {}

int Session::Timeout() const {
  const Timeouts t = Config::Get().timeouts();
  switch (info_.connection_type) {
    case QVD_ctETHERNET: return t.ethernet_ms;
    case QVD_ctWIFI: return t.wifi_ms;
    default: return t.usb_ms;
  }
}

void Session::MarkStale(uint16_t tid) {
  stale_[stale_next_] = tid;
  stale_next_ = (stale_next_ + 1) % (sizeof stale_ / sizeof stale_[0]);
}

bool Session::IsStale(uint16_t tid) const {
  return tid != 0 && std::find(std::begin(stale_), std::end(stale_), tid) != std::end(stale_);
}

int Session::EnsureConnected() {
  if (transport_) return 0;
  if (reconnect_) transport_ = reconnect_();
  if (!transport_) return QVDE_RECONNECT_FAILED;
  in_len_ = 0;
  return 0;
}

int Session::SendLocked(const uint8_t* data, size_t size, int timeout) {
  if (int rc = EnsureConnected()) return rc;
  int rc = transport_->Send(data, size, timeout);
  if (rc == QVDE_CONNECTION_CLOSED) {
    transport_.reset();
    return QVDE_RECONNECT_FAILED;
  }
  return rc;
}

namespace {

using Clock = std::chrono::steady_clock;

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

// What is left of a timeout that began at start: 0 (no limit) stays 0, else
// the milliseconds left, or -1 once it has run out.
int Remaining(int timeout, Clock::time_point start) {
  if (timeout <= 0) return timeout;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const int left = timeout - static_cast<int>(spent.count());
  return left > 0 ? left : -1;
}

}  // namespace

int Session::ReceiveAdu(uint16_t tid, int timeout, uint8_t* out, size_t* out_size) {
  const Clock::time_point start = Clock::now();
  bool got_any = false;
  for (;;) {
    Mbap h;
    while (ParseMbap(in_, in_len_, &h)) {
      const size_t adu = AduSize(h);
      if (h.length < 2 || adu > kMaxAdu) {
        in_len_ = 0;  // nothing after this can be framed
        return QVDE_MALFORMED_RESPONSE;
      }
      if (in_len_ < adu) break;
      const bool skip = h.transaction == 0 || IsStale(h.transaction);
      if (!skip) {
        std::memcpy(out, in_, adu);
        *out_size = adu;
      }
      std::memmove(in_, in_ + adu, in_len_ - adu);
      in_len_ -= adu;
      // Unasked data (transaction 0) and late replies to timed-out requests are not ours.
      if (!skip) return 0;
    }
    const int wait = Remaining(timeout, start);
    long n = wait < 0 ? -QVDE_NO_RESPONSE_BYTES_RECEIVED
                      : transport_->Receive(in_ + in_len_, sizeof(in_) - in_len_, wait);
    if (n == -QVDE_CONNECTION_CLOSED) {
      transport_.reset();
      return QVDE_RECONNECT_FAILED;
    }
    if (n < 0) {
      MarkStale(tid);
      return got_any ? QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED : QVDE_NO_RESPONSE_BYTES_RECEIVED;
    }
    got_any = true;
    in_len_ += static_cast<size_t>(n);
  }
}

int Session::Exchange(uint8_t* request, size_t size, uint8_t function, size_t expected_data,
                      uint8_t* reply, size_t* reply_size, int* frame_index) {
  std::lock_guard<std::mutex> lock(mu_);
  return ExchangeLocked(request, size, function, expected_data, reply, reply_size, frame_index);
}

int Session::Roundtrip(uint8_t* request, size_t size, uint8_t function, size_t expected_data,
                       uint8_t* reply, size_t* reply_size, ReplyCheck* check) {
  if (size < kHeaderSize || size > max_packet()) return QVDE_BUFFER_TOO_SMALL;
  const uint16_t tid = next_tid_;
  next_tid_ = next_tid_ == 0xFFFF ? 1 : next_tid_ + 1;
  Put16(request, tid);
  const int timeout = Timeout();
  if (int rc = SendLocked(request, size, timeout)) return rc;
  if (int rc = ReceiveAdu(tid, timeout, reply, reply_size)) return rc;
  *check = CheckReply(reply, *reply_size, tid, request[6], function, expected_data);
  return 0;
}

int Session::ExchangeLocked(uint8_t* request, size_t size, uint8_t function, size_t expected_data,
                            uint8_t* reply, size_t* reply_size, int* frame_index) {
  ReplyCheck check;
  if (int rc = Roundtrip(request, size, function, expected_data, reply, reply_size, &check))
    return rc;
  if (frame_index) *frame_index = check.frame_index;
  if (check.fault == Fault::kException) return RefusalCode(check.exception, request[6]);
  if (check.fault == Fault::kTransaction) {
    // Whatever else is queued cannot be trusted to line up either.
    in_len_ = 0;
  }
  return FaultCode(check.fault);
}

// The device sends a standard exception and keeps the precise reason in
// LAST_ERR_DETAIL: ask for it, and take it if it stands for that exception.
int Session::RefusalCode(int exception, uint8_t unit) {
  const int generic = ExceptionToCode(exception);
  static const proto::Register* detail = Registers().Find("LAST_ERR_DETAIL");
  if (!detail) return generic;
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
  const ErrorInfo* e = ErrorTable().Error(code);
  return e && e->sent_as == exception ? code : generic;
}

int Session::TransferPlain(const Chunk& c) {
  size_t size = c.write ? BuildWriteRequest(req_, sizeof req_, 0, 1, c.address, c.count, c.bytes)
                        : BuildReadRequest(req_, sizeof req_, 0, 1, c.address, c.count);
  if (size == 0) return QVDE_BUFFER_TOO_SMALL;
  size_t got = 0;
  const uint8_t fn = c.write ? kFnWriteMultiple : kFnReadHolding;
  int rc = ExchangeLocked(req_, size, fn, c.write ? 0 : 2u * c.count, rep_, &got, nullptr);
  if (rc) return rc;
  if (c.write) {
    if (Get16(rep_ + 8) != c.address || Get16(rep_ + 10) != c.count) return QVDE_MALFORMED_RESPONSE;
  } else {
    std::memcpy(c.bytes, rep_ + kHeaderSize + 1, 2u * c.count);
  }
  return 0;
}

int Session::TransferFeedback(const Chunk* chunks, size_t count, size_t* failed_in_packet) {
  FeedbackFrame frames[256];
  size_t expected = 0;
  for (size_t i = 0; i < count; ++i) {
    frames[i] = {chunks[i].write, chunks[i].address, static_cast<uint8_t>(chunks[i].count),
                 chunks[i].bytes};
    expected += FeedbackReplyBytes(frames[i]);
  }
  size_t size = BuildFeedbackRequest(req_, sizeof req_, 0, 1, frames, count);
  if (size == 0) return QVDE_BUFFER_TOO_SMALL;
  size_t got = 0;
  int frame = -1;
  int rc = ExchangeLocked(req_, size, kFnFeedback, expected, rep_, &got, &frame);
  if (rc) {
    *failed_in_packet = frame >= 0 && static_cast<size_t>(frame) < count ? frame : 0;
    return rc;
  }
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
  std::lock_guard<std::mutex> lock(mu_);
  if (plain) {
    for (size_t i = 0; i < count; ++i) {
      if (int rc = TransferPlain(chunks[i])) {
        *failed = i;
        return rc;
      }
    }
    return 0;
  }
  // Pack greedily: each packet's request and reply must both fit.
  const size_t max = max_packet();
  size_t first = 0;
  std::vector<std::pair<size_t, size_t>>& packets = packets_;
  packets.clear();
  while (first < count) {
    size_t req = kHeaderSize, rep = kHeaderSize, last = first;
    while (last < count && last - first < 255) {
      const FeedbackFrame f{chunks[last].write, 0, static_cast<uint8_t>(chunks[last].count),
                            nullptr};
      if (req + FeedbackRequestBytes(f) > max || rep + FeedbackReplyBytes(f) > max) break;
      req += FeedbackRequestBytes(f);
      rep += FeedbackReplyBytes(f);
      ++last;
    }
    if (last == first) return QVDE_BUFFER_TOO_SMALL;
    packets.emplace_back(first, last - first);
    first = last;
  }
  if (packets.size() > 1 && Config::Get().Number("QVD_ALLOWS_AUTO_MULTIPLE_FEEDBACKS") == 0)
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

int Session::WriteRaw(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (size > max_packet()) return QVDE_BUFFER_TOO_SMALL;
  return SendLocked(data, size, Timeout());
}

int Session::ReadRaw(uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (int rc = EnsureConnected()) return rc;
  const int timeout = Timeout();
  const auto start = Clock::now();
  size_t got = 0;
  while (got < size) {
    if (in_len_ > 0) {
      const size_t n = std::min(in_len_, size - got);
      std::memcpy(data + got, in_, n);
      std::memmove(in_, in_ + n, in_len_ - n);
      in_len_ -= n;
      got += n;
      continue;
    }
    const int wait = Remaining(timeout, start);
    if (wait < 0) break;
    long n = transport_->Receive(in_, sizeof in_, wait);
    if (n == -QVDE_CONNECTION_CLOSED) {
      transport_.reset();
      return QVDE_RECONNECT_FAILED;
    }
    if (n < 0) break;
    in_len_ = static_cast<size_t>(n);
  }
  if (got == size) return 0;
  return got == 0 ? QVDE_NO_RESPONSE_BYTES_RECEIVED : QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED;
}

}  // namespace qvd
