// A tiny Modbus client over Device::Process for the device's tests: builds
// requests with the shared codec and splits replies into data or exception.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvd/device/device.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/register_map.h"
#include "qvd/protocol/values.h"

namespace qvd::device::testing {

// On a dropped reply only closed is set, so exception stays -1 there too: a test that must tell
// success from silence has to look at closed as well. On a refusal data stays empty and adu still
// holds the raw bytes.
struct Reply {
  int exception = -1;  // -1: none
  int frame = -1;      // failing feedback frame
  std::vector<uint8_t> data;
  bool closed = false;       // Process returned 0
  std::vector<uint8_t> adu;  // the whole reply
};

// Throws rather than returning null, so a misspelled name stops the test with that name in the
// message.
inline const proto::Register& R(const char* name) {
  const proto::Register* r = proto::RegisterMap::Builtin().Find(name);
  if (!r) throw std::runtime_error(std::string("no register ") + name);
  return *r;
}

class Client {
 public:
  // cap is the reply space Process is told it has. Raw's buffer is kMaxAdu bytes whatever cap
  // says, so cap must not exceed kMaxAdu.
  explicit Client(Device& d, size_t cap = proto::kMaxAdu) : d_(d), cap_(cap) {}

  Reply Raw(const std::vector<uint8_t>& request) {
    std::vector<uint8_t> out(proto::kMaxAdu);
    const size_t n = d_.Process(request.data(), request.size(), out.data(), cap_);
    Reply r;
    if (n == 0) {
      r.closed = true;
      return r;
    }
    out.resize(n);
    r.adu = out;
    // Byte 7 is the function code, after the 7-byte head. An exception reply is 9 bytes, ending in
    // the code; a tenth byte is the failing feedback frame.
    if (out[7] & proto::kExceptionBit) {
      r.exception = out[8];
      if (n > 9) r.frame = out[9];
      return r;
    }
    // Read replies put a byte count at byte 8, so their values start at 9. Other replies have no
    // count and start at 8.
    if (out[7] == proto::kFnReadHolding || out[7] == proto::kFnReadInput)
      r.data.assign(out.begin() + 9, out.end());
    else
      r.data.assign(out.begin() + 8, out.end());
    return r;
  }

  // Function 3; function 4 with input.
  Reply Read(int address, int count, bool input = false) {
    std::vector<uint8_t> req(proto::kMaxAdu);
    req.resize(proto::BuildReadRequest(req.data(), req.size(), ++tid_, 1,
                                       static_cast<uint16_t>(address),
                                       static_cast<uint16_t>(count)));
    // Functions 3 and 4 share one layout, so changing the code byte is enough.
    if (input) req[7] = proto::kFnReadInput;
    return Raw(req);
  }
  Reply ReadInput(int address, int count) { return Read(address, count, true); }

  // Function 6.
  std::vector<uint8_t> WriteSingleRequest(int address, uint16_t value) {
    std::vector<uint8_t> req(proto::kMaxAdu);
    req.resize(proto::BuildWriteSingleRequest(req.data(), req.size(), ++tid_, 1,
                                              static_cast<uint16_t>(address), value));
    return req;
  }
  Reply WriteSingle(int address, uint16_t value) { return Raw(WriteSingleRequest(address, value)); }

  // Registers are two bytes each, so bytes must have an even length: 4 bytes go out as a count of
  // 2.
  Reply Write(int address, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> req(proto::kMaxAdu);
    req.resize(proto::BuildWriteRequest(req.data(), req.size(), ++tid_, 1,
                                        static_cast<uint16_t>(address),
                                        static_cast<uint16_t>(bytes.size() / 2), bytes.data()));
    return Raw(req);
  }

  Reply Feedback(const std::vector<proto::FeedbackFrame>& frames) {
    std::vector<uint8_t> req(proto::kMaxAdu);
    req.resize(proto::BuildFeedbackRequest(req.data(), req.size(), ++tid_, 1, frames.data(),
                                           frames.size()));
    return Raw(req);
  }

  // Numeric value of a register, or NaN when refused.
  double Get(const char* name) {
    const proto::Register& r = R(name);
    Reply rep = Read(r.address, r.count);
    // NaN equals nothing, not even itself, so an equality check on a refused read fails.
    return rep.exception >= 0 ? std::nan("") : proto::DecodeValue(r.type, rep.data.data());
  }
  // The exception the write got, or -1.
  int Set(const char* name, double v) {
    // Returns -1 for a dropped reply too, as Reply does.
    const proto::Register& r = R(name);
    std::vector<uint8_t> bytes(2u * r.count);
    proto::EncodeValue(r.type, v, bytes.data());
    return Write(r.address, bytes).exception;
  }
  std::string Text(const char* name) {
    const proto::Register& r = R(name);
    Reply rep = Read(r.address, r.count);
    // The zero padding stays in the string: a 25-register text gives 50 characters however short
    // its content.
    return std::string(rep.data.begin(), rep.data.end());
  }
  int SetText(const char* name, const std::string& text) {
    const proto::Register& r = R(name);
    // Zero filling clears the tail of a longer earlier value. Text longer than the register is cut
    // to fit, with no terminator.
    std::vector<uint8_t> bytes(2u * r.count, 0);
    std::memcpy(bytes.data(), text.data(), std::min(text.size(), bytes.size()));
    return Write(r.address, bytes).exception;
  }

 private:
  // Held by reference, so the device must outlive the client.
  Device& d_;
  size_t cap_;
  uint16_t tid_ = 0;
};

inline std::vector<uint8_t> F32(float v) {
  std::vector<uint8_t> b(4);
  proto::Float32ToBytes(v, b.data());
  return b;
}

inline std::unique_ptr<Device> Make(Model m, DeviceOptions o = {}) {
  // The model argument replaces whatever o.model held.
  o.model = m;
  std::string message;
  return Device::Create(o, &message);
}

// Exception numbers the error table gives the device's refusals.
// The standard exception a refusal goes out as.
inline int Ex(int error_code) { return proto::RegisterMap::Builtin().Error(error_code)->sent_as; }

}  // namespace qvd::device::testing
