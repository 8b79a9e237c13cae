/*
 * Renders one Modbus request and its reply as a single line of text: time, transport, decoded
 * request, an arrow and the outcome. TraceLine hands the request to Describe, which checks its
 * framing, judges the reply through Result and names the registers touched through AppendAccesses.
 * Values read come from the reply and appear only after a success, while written values come from
 * the request and appear whatever the outcome. Registers marked secret or credential show a
 * placeholder in place of their contents. No state is kept between calls.
 */
#include "trace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qvd/protocol/modbus.h"
#include "qvd/protocol/register_map.h"
#include "qvd/protocol/values.h"

namespace qvd::device {

namespace proto = ::qvd::proto;

namespace {

using proto::Register;

void AppendHex(std::string* out, const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  *out += "0x";
  for (size_t i = 0; i < n; ++i) {
    *out += kDigits[p[i] >> 4];
    *out += kDigits[p[i] & 15];
  }
}

// Stops at the first zero byte or after n bytes, so an unterminated string is fine. Quotes and
// backslashes get a backslash, and other bytes outside printable ASCII become hex escapes, which
// keeps the trace on one line: a newline comes out as \x0a.
void AppendQuoted(std::string* out, const uint8_t* p, size_t n) {
  *out += '"';
  for (size_t i = 0; i < n && p[i] != 0; ++i) {
    const uint8_t c = p[i];
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      *out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      *out += buf;
    }
  }
  *out += '"';
}

void AppendFloat(std::string* out, float f) {
  // NaN never equals itself, so the round-trip test below could not succeed for it.
  if (std::isnan(f)) {
    *out += "nan";
    return;
  }
  // The shortest of the usual precisions that gives the float back.
  char buf[32];
  // Nine significant digits identify any 32-bit float, so the last pass always suffices. 0.1f
  // already stops at six and prints as 0.1.
  for (int digits = 6; digits <= 9; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(f));
    if (std::strtof(buf, nullptr) == f) break;
  }
  *out += buf;
}

// One value of a numeric type from the bytes at p, which hold it whole.
void AppendNumber(std::string* out, int type, const uint8_t* p) {
  if (type == proto::kFloat32) return AppendFloat(out, proto::Float32FromBytes(p));
  const double v = proto::DecodeValue(type, p);
  *out += std::to_string(static_cast<long long>(v));
}

// Relies on the numeric types being numbered without a gap from kUInt16 to kFloat32.
bool IsNumeric(int type) { return type >= proto::kUInt16 && type <= proto::kFloat32; }

// n bytes of one whole register, or of everything a buffer register moves.
void AppendValues(std::string* out, const Register& r, const uint8_t* p, size_t n) {
  // Tested before the type, so that no later branch can print the contents.
  if (r.secret || r.credential) {
    *out += "(secret)";
  } else if (r.type == proto::kString) {
    AppendQuoted(out, p, n);
  } else if (IsNumeric(r.type) && n % proto::ValueBytes(r.type) == 0) {
    const size_t size = proto::ValueBytes(r.type);
    // A buffer register may move several values: 8 bytes of a float32 register print as two
    // numbers with a comma between. A length that is no multiple of the value size goes to the hex
    // branch instead.
    for (size_t at = 0; at < n; at += size) {
      if (at) *out += ',';
      AppendNumber(out, r.type, p + at);
    }
  } else {
    AppendHex(out, p, n);
  }
}

// The accesses of `count` words from `address`, each with its value when
// data (2 * count bytes) is given.
void AppendAccesses(std::string* out, const proto::RegisterMap& map, int address, int count,
                    const uint8_t* data) {
  const Register* first = map.AtAddress(address);
  // All words of a buffer access belong to the one register at its start, so the addresses after
  // it must not be looked up as registers of their own.
  if (first && first->buffer) {
    *out += ' ' + first->name + '@' + std::to_string(address);
    if (data) {
      *out += '=';
      AppendValues(out, *first, data, 2u * count);
    }
    return;
  }
  const int end = address + count;
  // Each pass consumes one register, or the part of it in range, or one run of unmapped addresses;
  // n is at least 1, so the loop advances.
  for (int a = address; a < end;) {
    const Register* r = map.Covering(a);
    int n = 1;
    *out += ' ';
    if (!r) {
      while (a + n < end && !map.Covering(a + n)) ++n;
      *out += std::to_string(a);
      if (n > 1) *out += ".." + std::to_string(a + n - 1);
    } else {
      // k is the word offset into the register. For a two-word register at 100 and an access
      // starting at 101, k is 1 and n is 1, giving NAME[1]@101.
      const int k = a - r->address;
      n = std::min(r->count - k, end - a);
      *out += r->name;
      if (k > 0 || n < r->count) {
        *out += '[' + std::to_string(k);
        if (n > 1) *out += ".." + std::to_string(k + n - 1);
        *out += ']';
      }
      *out += '@' + std::to_string(a);
    }
    if (data) {
      *out += '=';
      const size_t bytes = 2u * n;
      // Part of a value cannot be decoded and is shown as hex, but a secret register goes to
      // AppendValues even in part, because only that function hides it.
      if (r && (r->secret || r->credential || n == r->count))
        AppendValues(out, *r, data, bytes);
      else
        AppendHex(out, data, bytes);
      data += bytes;
    }
    a += n;
  }
}

const char* ExceptionName(int code) {
  switch (code) {
    case proto::kExIllegalFunction: return " illegal function";
    case proto::kExIllegalAddress: return " illegal data address";
    case proto::kExIllegalValue: return " illegal data value";
    case proto::kExDeviceFailure: return " server device failure";
    case 6: return " server device busy";
    default: return "";
  }
}

// What the reply says. A reply of `ok_size` bytes with the request's
// function is a success (ok_size 0: no success is expected); its data
// start at data_at.
struct Outcome {
  std::string text;
  // Points into the caller's reply and is null unless the outcome is a success, so it must not
  // outlive that buffer.
  const uint8_t* data = nullptr;
};

Outcome Result(uint8_t fn, size_t ok_size, size_t data_at, const uint8_t* reply,
               size_t reply_size) {
  Outcome o;
  // The size is tested before any byte is read in each branch; the function code sits at byte 7
  // and an exception code at byte 8.
  if (!reply || reply_size == 0) {
    o.text = "no reply";
  } else if (ok_size && reply_size == ok_size && reply[7] == fn) {
    o.text = "ok";
    o.data = reply + data_at;
  } else if (reply_size >= proto::kHeaderSize + 1 && reply[7] == (fn | proto::kExceptionBit)) {
    o.text = "exception " + std::to_string(reply[8]) + ExceptionName(reply[8]);
    // A refused feedback request may carry one more byte, the number of the frame that failed.
    if (fn == proto::kFnFeedback && reply_size >= proto::kHeaderSize + 2)
      o.text += " in frame " + std::to_string(reply[9]);
  } else {
    o.text = "unexpected reply of " + std::to_string(reply_size) + " bytes";
  }
  return o;
}

// The request's part of the line and its outcome; false for a request
// that does not decode.
bool Describe(const proto::RegisterMap& map, const uint8_t* req, size_t size, const uint8_t* reply,
              size_t reply_size, std::string* out, Outcome* outcome) {
  proto::Mbap h;
  // The length in the header must match the size exactly, so both truncated requests and trailing
  // bytes are rejected.
  if (size < proto::kHeaderSize || !proto::ParseMbap(req, size, &h) || h.protocol != 0 ||
      proto::AduSize(h) != size)
    return false;
  const uint8_t fn = req[7];
  const uint8_t* pdu = req + proto::kHeaderSize;
  const size_t n = size - proto::kHeaderSize;
  switch (fn) {
    case proto::kFnReadHolding:
    case proto::kFnReadInput: {
      if (n != 4) return false;
      const int count = proto::Get16(pdu + 2);
      if (count == 0 || count > proto::kMaxReadCount) return false;
      *outcome = Result(fn, proto::kHeaderSize + 1 + 2u * count, proto::kHeaderSize + 1, reply,
                        reply_size);
      // The reply's own byte count must agree too. Reading 2 words expects 4 here; on another
      // number, judging again with ok_size 0 drops the data and reports an unexpected reply.
      if (outcome->data && reply[8] != 2u * count) *outcome = Result(fn, 0, 0, reply, reply_size);
      *out = fn == proto::kFnReadHolding ? "read-holding" : "read-input";
      AppendAccesses(out, map, proto::Get16(pdu), count, outcome->data);
      return true;
    }
    case proto::kFnWriteSingle:
      if (n != 4) return false;
      *outcome = Result(fn, proto::kHeaderSize + 4, 0, reply, reply_size);
      *out = "write-single";
      AppendAccesses(out, map, proto::Get16(pdu), 1, pdu + 2);
      return true;
    case proto::kFnWriteMultiple: {
      if (n < 5) return false;
      const int count = proto::Get16(pdu + 2);
      if (count == 0 || count > proto::kMaxWriteCount || pdu[4] != 2u * count ||
          n != 5 + 2u * count)
        return false;
      *outcome = Result(fn, proto::kHeaderSize + 4, 0, reply, reply_size);
      *out = "write-multiple";
      AppendAccesses(out, map, proto::Get16(pdu), count, pdu + 5);
      return true;
    }
    case proto::kFnFeedback: {
      // Every frame takes up at least its head, so this many entries cannot run short.
      std::vector<proto::FeedbackFrame> frames(n / proto::kFeedbackHeadSize + 1);
      const int num = proto::ParseFeedbackFrames(pdu, n, frames.data(), frames.size());
      if (num < 0) return false;
      size_t read_bytes = 0;
      // Only the read frames add data to a reply, so their sum fixes the length of a success.
      for (int i = 0; i < num; ++i) read_bytes += proto::FeedbackReplyBytes(frames[i]);
      *outcome = Result(fn, proto::kHeaderSize + read_bytes, proto::kHeaderSize, reply, reply_size);
      const uint8_t* data = outcome->data;
      *out = "feedback";
      for (int i = 0; i < num; ++i) {
        const proto::FeedbackFrame& f = frames[i];
        *out += i ? " | " : " ";
        *out += f.write ? "write" : "read";
        AppendAccesses(out, map, f.address, f.count, f.write ? f.data : data);
        // Read data lies in the reply in frame order with nothing for writes, hence the pointer
        // moves on after reads only.
        if (data && !f.write) data += 2u * f.count;
      }
      return true;
    }
    default:
      *outcome = Result(fn, 0, 0, reply, reply_size);
      *out = "function " + std::to_string(fn);
      return true;
  }
}

}  // namespace

std::string TraceLine(const proto::RegisterMap& map, double seconds, const char* transport,
                      const uint8_t* request, size_t request_size, const uint8_t* reply,
                      size_t reply_size) {
  char time[40];
  std::snprintf(time, sizeof time, "%.6f ", seconds);
  std::string line = time;
  line += transport ? transport : "-";
  line += ' ';
  std::string what;
  Outcome outcome;
  if (!request || !Describe(map, request, request_size, reply, reply_size, &what, &outcome)) {
    what = "malformed request of " + std::to_string(request_size) + " bytes";
    // Even a malformed request may have been answered with an exception, which is recognized by
    // the function code if the request is long enough to hold one. With ok_size 0 the outcome is
    // never ok.
    outcome = Result(request && request_size >= proto::kHeaderSize ? request[7] : 0, 0, 0, reply,
                     reply_size);
  }
  line += what;
  line += " -> ";
  line += outcome.text;
  return line;
}

}  // namespace qvd::device
