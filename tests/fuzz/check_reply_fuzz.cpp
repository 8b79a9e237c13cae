// Feeds arbitrary bytes to the library's reply checker as the reply to a
// request. Input: transaction id (2 bytes), unit id (1), function (1, picks
// one the library sends), expected data bytes (2), then the reply ADU.
// Whatever comes in, the checker reads only the bytes it was given (ASan),
// and what it accepts is what it promises: the request's head and function,
// a payload inside the reply of exactly the size asked for. Then the same
// request's replies as the device side builds them must pass the check.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qvd/protocol/modbus.h"

namespace {

using namespace qvd::proto;

constexpr uint8_t kFunctions[] = {kFnReadHolding, kFnReadInput, kFnWriteSingle, kFnWriteMultiple,
                                  kFnFeedback};
constexpr size_t kPrefix = 6;

void Require(bool ok) {
  if (!ok) std::abort();
}

bool IsRead(uint8_t function) { return function == kFnReadHolding || function == kFnReadInput; }
bool IsWrite(uint8_t function) {
  return function == kFnWriteSingle || function == kFnWriteMultiple;
}

// The head, as every accepted reply and exception must have it.
void RequireHead(const uint8_t* adu, size_t size, uint16_t tid, uint8_t unit) {
  Require(size >= kHeaderSize && Get16(adu) == tid && Get16(adu + 2) == 0 &&
          Get16(adu + 4) + 6u == size && adu[6] == unit);
}

void RequireSound(const ReplyCheck& r, const uint8_t* adu, size_t size, uint16_t tid, uint8_t unit,
                  uint8_t function, size_t expected) {
  switch (r.fault) {
    case Fault::kNone:
      RequireHead(adu, size, tid, unit);
      Require(adu[7] == function && r.exception == -1 && r.frame_index == -1);
      Require(r.data >= adu + kHeaderSize && r.data + r.data_size == adu + size);
      if (IsWrite(function))
        Require(r.data_size == 4);
      else
        Require(r.data_size == expected);
      if (IsRead(function)) Require(r.data == adu + kHeaderSize + 1 && adu[8] == r.data_size);
      break;
    case Fault::kException:
      RequireHead(adu, size, tid, unit);
      Require(adu[7] == (function | kExceptionBit) && r.exception == adu[8] && r.data == nullptr);
      if (r.frame_index >= 0)
        Require(function == kFnFeedback && size == kHeaderSize + 2 && r.frame_index == adu[9]);
      else
        Require(size == kHeaderSize + 1);
      break;
    default: Require(r.data == nullptr && r.data_size == 0 && r.exception == -1);
  }
}

// Replies built as the device builds them, for the same request.
void RequireBuiltRepliesPass(const uint8_t* bytes, size_t size, uint16_t tid, uint8_t unit,
                             uint8_t function, size_t expected) {
  Mbap req;
  req.transaction = tid;
  req.unit = unit;
  uint8_t reply[kMaxAdu];
  size_t n = 0;
  if (IsRead(function)) {
    const size_t data = expected <= 250 && expected <= size ? expected : 0;
    n = BuildReadReply(reply, sizeof reply, req, function, bytes, data);
    expected = data;
  } else if (function == kFnWriteMultiple) {
    n = BuildWriteReply(reply, sizeof reply, req, 1000, 2);
  } else {
    // Function 6's echo or function 76's read data, placed before the head.
    const size_t body = function == kFnWriteSingle ? 4 : expected;
    if (body > size || kHeaderSize + body > kMaxAdu) return;
    std::memcpy(reply + kHeaderSize, bytes, body);
    n = FinishReply(reply, sizeof reply, req, function, body);
    if (function == kFnFeedback) expected = body;
  }
  Require(n > 0);
  const ReplyCheck ok = CheckReply(reply, n, tid, unit, function, expected);
  Require(ok.fault == Fault::kNone);
  RequireSound(ok, reply, n, tid, unit, function, expected);

  const uint8_t code = size > 0 ? bytes[0] : kExIllegalAddress;
  const int frame = function == kFnFeedback && size > 1 ? bytes[1] : -1;
  n = BuildException(reply, sizeof reply, req, function, code, frame);
  const ReplyCheck refused = CheckReply(reply, n, tid, unit, function, expected);
  Require(refused.fault == Fault::kException && refused.exception == code &&
          refused.frame_index == frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefix) return 0;
  const uint16_t tid = Get16(data);
  const uint8_t unit = data[2];
  const uint8_t function = kFunctions[data[3] % sizeof kFunctions];
  const size_t expected = Get16(data + 4) % (kMaxAdu + 1);
  // The reply ends where the fuzzer's buffer ends, so that ASan sees a read past it.
  const uint8_t* adu = data + kPrefix;
  const size_t adu_size = size - kPrefix;
  const ReplyCheck r = CheckReply(adu, adu_size, tid, unit, function, expected);
  RequireSound(r, adu, adu_size, tid, unit, function, expected);
  RequireBuiltRepliesPass(adu, adu_size, tid, unit, function, expected);
  return 0;
}
