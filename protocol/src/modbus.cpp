/*
 * Builds Modbus TCP requests and replies in the caller's buffer, splits a feedback request into
 * its frames, and checks a reply against the request it should answer. Each builder tests its
 * sizes before it writes, and returns the ADU size, or 0 with the buffer untouched. Parsing copies
 * no register data: the frames and the checked reply point into the input, which must outlive
 * them.
 */
#include "qvd/protocol/modbus.h"

#include <cstring>

namespace qvd::proto {

namespace {

// The length field counts the unit byte as well as the PDU: a read request has a PDU of 5 bytes,
// so the field holds 6 and the whole ADU takes 12.
void PutHead(uint8_t* out, uint16_t tid, uint8_t unit, size_t pdu_size) {
  Put16(out, tid);
  Put16(out + 2, 0);
  Put16(out + 4, static_cast<uint16_t>(pdu_size + 1));
  out[6] = unit;
}

}  // namespace

size_t BuildReadRequest(uint8_t* out, size_t cap, uint16_t tid, uint8_t unit, uint16_t address,
                        uint16_t count) {
  const size_t size = kHeaderSize + 4;
  if (cap < size || count == 0 || count > kMaxReadCount) return 0;
  PutHead(out, tid, unit, 5);
  out[7] = kFnReadHolding;
  Put16(out + 8, address);
  Put16(out + 10, count);
  return size;
}

size_t BuildWriteRequest(uint8_t* out, size_t cap, uint16_t tid, uint8_t unit, uint16_t address,
                         uint16_t count, const uint8_t* data) {
  // For 3 registers this is 6 bytes: the PDU is 6 + 6 = 12 and the ADU 19. data must already be in
  // wire order, as it is copied unchanged.
  const size_t bytes = 2u * count;
  const size_t size = kHeaderSize + 5 + bytes;
  if (cap < size || count == 0 || count > kMaxWriteCount) return 0;
  PutHead(out, tid, unit, 6 + bytes);
  out[7] = kFnWriteMultiple;
  Put16(out + 8, address);
  Put16(out + 10, count);
  out[12] = static_cast<uint8_t>(bytes);
  std::memcpy(out + 13, data, bytes);
  return size;
}

size_t BuildWriteSingleRequest(uint8_t* out, size_t cap, uint16_t tid, uint8_t unit,
                               uint16_t address, uint16_t value) {
  const size_t size = kHeaderSize + 4;
  if (cap < size) return 0;
  PutHead(out, tid, unit, 5);
  out[7] = kFnWriteSingle;
  Put16(out + 8, address);
  Put16(out + 10, value);
  return size;
}

size_t BuildFeedbackRequest(uint8_t* out, size_t cap, uint16_t tid, uint8_t unit,
                            const FeedbackFrame* frames, size_t num_frames) {
  size_t size = kHeaderSize;
  // This first pass adds up the sizes and refuses empty frames, so the second can write without
  // further bounds checks.
  for (size_t i = 0; i < num_frames; ++i) {
    if (frames[i].count == 0) return 0;
    size += FeedbackRequestBytes(frames[i]);
  }
  if (num_frames == 0 || size > cap || size > kMaxAdu) return 0;
  PutHead(out, tid, unit, size - kMbapSize);
  out[7] = kFnFeedback;
  uint8_t* p = out + kHeaderSize;
  for (size_t i = 0; i < num_frames; ++i) {
    const FeedbackFrame& f = frames[i];
    p[0] = f.write ? kFeedbackWrite : kFeedbackRead;
    Put16(p + 1, f.address);
    p[3] = f.count;
    p += kFeedbackHeadSize;
    if (f.write) {
      std::memcpy(p, f.data, 2u * f.count);
      p += 2u * f.count;
    }
  }
  return size;
}

size_t BuildReadReply(uint8_t* out, size_t cap, const Mbap& req, uint8_t function,
                      const uint8_t* data, size_t bytes) {
  const size_t size = kHeaderSize + 1 + bytes;
  if (cap < size || bytes > 250) return 0;
  PutHead(out, req.transaction, req.unit, 2 + bytes);
  out[7] = function;
  out[8] = static_cast<uint8_t>(bytes);
  std::memcpy(out + 9, data, bytes);
  return size;
}

size_t BuildWriteReply(uint8_t* out, size_t cap, const Mbap& req, uint16_t address,
                       uint16_t count) {
  const size_t size = kHeaderSize + 4;
  if (cap < size) return 0;
  PutHead(out, req.transaction, req.unit, 5);
  out[7] = kFnWriteMultiple;
  Put16(out + 8, address);
  Put16(out + 10, count);
  return size;
}

// Completes a reply whose pdu_bytes of data the caller has already placed at out + kHeaderSize;
// only the header and the function code are written here.
size_t FinishReply(uint8_t* out, size_t cap, const Mbap& req, uint8_t function, size_t pdu_bytes) {
  const size_t size = kHeaderSize + pdu_bytes;
  if (cap < size || size > kMaxAdu) return 0;
  PutHead(out, req.transaction, req.unit, 1 + pdu_bytes);
  out[7] = function;
  return size;
}

size_t BuildException(uint8_t* out, size_t cap, const Mbap& req, uint8_t function, uint8_t code,
                      int frame_index) {
  // A negative frame_index means no frame is to blame, and the index byte is left out. Indexes
  // above 255 are sent as 255 to fit that byte.
  const size_t pdu = frame_index >= 0 ? 3 : 2;
  if (cap < kMbapSize + pdu) return 0;
  PutHead(out, req.transaction, req.unit, pdu);
  out[7] = static_cast<uint8_t>(function | kExceptionBit);
  out[8] = code;
  if (frame_index >= 0) out[9] = static_cast<uint8_t>(frame_index > 255 ? 255 : frame_index);
  return kMbapSize + pdu;
}

// pdu starts at the first frame, after the function code. Returns the number of frames, or -1 if
// there are none, too many, or one is cut short; frames may then be partly filled.
int ParseFeedbackFrames(const uint8_t* pdu, size_t size, FeedbackFrame* frames, size_t max_frames) {
  size_t pos = 0;
  size_t n = 0;
  while (pos < size) {
    if (size - pos < kFeedbackHeadSize || n == max_frames) return -1;
    FeedbackFrame f;
    f.write = pdu[pos] == kFeedbackWrite;
    f.address = Get16(pdu + pos + 1);
    f.count = pdu[pos + 3];
    pos += kFeedbackHeadSize;
    if (f.count == 0) return -1;
    if (f.write) {
      // Compares with the bytes that remain: a write of 3 registers needs 6 more after its head.
      if (size - pos < 2u * f.count) return -1;
      f.data = pdu + pos;
      pos += 2u * f.count;
    }
    frames[n++] = f;
  }
  return n == 0 ? -1 : static_cast<int>(n);
}

// Checks run from the header inwards, so a reply to another transaction is reported as that and
// not as bad data. The data pointer is set only when every check has passed.
ReplyCheck CheckReply(const uint8_t* adu, size_t size, uint16_t tid, uint8_t unit, uint8_t function,
                      size_t expected_data) {
  ReplyCheck r;
  auto fail = [&r](Fault f) {
    r.fault = f;
    return r;
  };
  Mbap h;
  // The size test also makes adu[7] readable below.
  if (!ParseMbap(adu, size, &h) || size < kHeaderSize) return fail(Fault::kShort);
  if (h.transaction != tid) return fail(Fault::kTransaction);
  if (h.protocol != 0) return fail(Fault::kProtocol);
  if (AduSize(h) != size || h.length < 2) return fail(Fault::kLength);
  if (h.unit != unit) return fail(Fault::kUnit);
  const uint8_t fn = adu[7];
  // Must come before the plain function check, which would report an exception reply as a wrong
  // function. Only feedback may carry the third byte, the frame index.
  if (fn == (function | kExceptionBit)) {
    const size_t pdu = size - kMbapSize;
    if (pdu != 2 && !(pdu == 3 && function == kFnFeedback)) return fail(Fault::kMalformed);
    r.exception = adu[8];
    if (pdu == 3) r.frame_index = adu[9];
    return fail(Fault::kException);
  }
  if (fn != function) return fail(Fault::kFunction);
  const uint8_t* payload = adu + kHeaderSize;
  size_t payload_size = size - kHeaderSize;
  switch (function) {
    case kFnReadHolding:
    case kFnReadInput:
      // The byte count must match what follows it. It is then dropped, so for 2 registers a
      // payload of 5 bytes becomes 4 bytes of data.
      if (payload_size < 1 || payload[0] != payload_size - 1) return fail(Fault::kMalformed);
      ++payload;
      --payload_size;
      break;
    case kFnWriteSingle:
    case kFnWriteMultiple:
      if (payload_size != 4) return fail(Fault::kMalformed);
      break;
    default: break;
  }
  // Write replies have a fixed 4-byte payload, checked above, so expected_data is ignored for
  // them.
  if (function != kFnWriteMultiple && function != kFnWriteSingle && payload_size != expected_data)
    return fail(Fault::kLength);
  r.data = payload;
  r.data_size = payload_size;
  return r;
}

}  // namespace qvd::proto
