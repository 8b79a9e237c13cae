// Modbus TCP framing as the N-series speaks it. Pure functions, no I/O.
//
// ADU: MBAP head (transaction id, protocol id 0, length of what follows
// byte 5, unit id) then the PDU. Functions:
//   3  read holding registers   req: addr16 count16         rep: bytecount8 data
//   4  read input registers     the same as 3, over the same registers
//   6  write single register    req: addr16 value16         rep: the request's echo
//   16 write multiple registers req: addr16 count16 bc8 data rep: addr16 count16
//   76 feedback: frames of      req: type8 addr16 count8 [2*count data if type==1]
//                                rep: the read frames' data, in frame order
// Exceptions: function|0x80, code8; a feedback exception adds the index of
// the frame that failed (one byte).
// Transaction id 0 is never used by the library's own requests, so that the
// device can mark data it sends unasked (stream data) with it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvd::proto {

constexpr uint8_t kFnReadHolding = 3;
constexpr uint8_t kFnReadInput = 4;
constexpr uint8_t kFnWriteSingle = 6;
constexpr uint8_t kFnWriteMultiple = 16;
constexpr uint8_t kFnFeedback = 76;
constexpr uint8_t kExceptionBit = 0x80;

constexpr size_t kMbapSize = 7;        // through the unit id
constexpr size_t kHeaderSize = 8;      // through the function code
constexpr size_t kMaxAdu = 1040;       // largest ADU either side accepts
constexpr size_t kUsbPacketSize = 64;  // a USB packet: the largest request or reply on USB
constexpr uint16_t kMaxReadCount = 125;
constexpr uint16_t kMaxWriteCount = 123;
constexpr uint8_t kFeedbackWrite = 1;
constexpr uint8_t kFeedbackRead = 0;
constexpr size_t kFeedbackHeadSize = 4;

// The standard exception codes, the only ones the device sends; its precise
// reason for a refusal is in a register of its own (the map's
// LAST_ERR_DETAIL).
constexpr uint8_t kExIllegalFunction = 1;
constexpr uint8_t kExIllegalAddress = 2;
constexpr uint8_t kExIllegalValue = 3;
constexpr uint8_t kExDeviceFailure = 4;

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

struct Mbap {
  uint16_t transaction = 0;
  uint16_t protocol = 0;
  uint16_t length = 0;
  uint8_t unit = 0;
};

// Reads the head of an ADU; false if fewer than kMbapSize bytes. Inline:
// every exchange frames its reply with it.
inline bool ParseMbap(const uint8_t* adu, size_t size, Mbap* out) {
  if (size < kMbapSize) return false;
  out->transaction = Get16(adu);
  out->protocol = Get16(adu + 2);
  out->length = Get16(adu + 4);
  out->unit = adu[6];
  return true;
}
// Whole ADU size the head announces (length + 6).
inline size_t AduSize(const Mbap& h) { return static_cast<size_t>(h.length) + 6; }

// Builders write into out[0..cap) and return the ADU size, or 0 when it does
// not fit or the arguments are out of the protocol's bounds.
size_t BuildReadRequest(uint8_t* out, size_t cap, uint16_t tid, uint8_t unit, uint16_t address,
                        uint16_t count);
size_t BuildWriteRequest(uint8_t* out, size_t cap, uint16_t tid, uint8_t unit, uint16_t address,
                         uint16_t count, const uint8_t* data);
size_t BuildWriteSingleRequest(uint8_t* out, size_t cap, uint16_t tid, uint8_t unit,
                               uint16_t address, uint16_t value);

struct FeedbackFrame {
  bool write = false;
  uint16_t address = 0;
  uint8_t count = 0;              // 16-bit registers
  const uint8_t* data = nullptr;  // 2*count bytes for a write
};
// Request bytes one frame adds to a feedback ADU, and reply bytes.
inline size_t FeedbackRequestBytes(const FeedbackFrame& f) {
  return kFeedbackHeadSize + (f.write ? 2u * f.count : 0u);
}
inline size_t FeedbackReplyBytes(const FeedbackFrame& f) { return f.write ? 0u : 2u * f.count; }
size_t BuildFeedbackRequest(uint8_t* out, size_t cap, uint16_t tid, uint8_t unit,
                            const FeedbackFrame* frames, size_t num_frames);

// Replies, for the device side. function: kFnReadHolding or kFnReadInput.
size_t BuildReadReply(uint8_t* out, size_t cap, const Mbap& req, uint8_t function,
                      const uint8_t* data, size_t bytes);
size_t BuildWriteReply(uint8_t* out, size_t cap, const Mbap& req, uint16_t address, uint16_t count);
// A reply body of pdu_bytes already placed at out + kHeaderSize by the
// caller (function 6's echo, function 76's read data); writes the head.
size_t FinishReply(uint8_t* out, size_t cap, const Mbap& req, uint8_t function, size_t pdu_bytes);
// frame_index < 0: a plain exception.
size_t BuildException(uint8_t* out, size_t cap, const Mbap& req, uint8_t function, uint8_t code,
                      int frame_index = -1);

// Parses a feedback request's PDU (after the function code) into frames.
// Returns the number of frames, or -1 if the frames do not fill the PDU
// exactly or more than max_frames are present.
int ParseFeedbackFrames(const uint8_t* pdu, size_t size, FeedbackFrame* frames, size_t max_frames);

// What is wrong with a reply; the library gives each its result code.
enum class Fault : uint8_t {
  kNone,
  kShort,        // fewer bytes than a head and function code
  kTransaction,  // another request's transaction id
  kProtocol,     // protocol id not 0
  kLength,       // MBAP length or payload size not what was asked for
  kUnit,         // another unit id than the request's
  kFunction,     // another function code
  kMalformed,    // a body that does not parse
  kException,    // the device refused: exception says why
};

// Result of checking a reply against the request it answers.
struct ReplyCheck {
  Fault fault = Fault::kNone;
  int exception = -1;             // the device's exception code, for kException
  int frame_index = -1;           // failing feedback frame, when the device names one
  const uint8_t* data = nullptr;  // payload: read data, or write echo
  size_t data_size = 0;
};

// Validates transaction id, protocol id, length, unit id and function;
// decodes an exception; for functions 3 and 4 checks that the byte count
// matches expected_data, for 76 that the payload has exactly expected_data
// bytes. Never trusts the reply's own length beyond the bytes received.
ReplyCheck CheckReply(const uint8_t* adu, size_t size, uint16_t tid, uint8_t unit, uint8_t function,
                      size_t expected_data);

}  // namespace qvd::proto
