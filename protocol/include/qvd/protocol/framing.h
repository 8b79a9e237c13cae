// Splitting a byte stream into Modbus TCP ADUs by their MBAP length: the
// one way every side (library, device servers, in-process transport) frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvd/protocol/modbus.h"

namespace qvd::proto {

enum class Framing {
  kNeedMore,  // not yet a whole ADU
  kComplete,  // a whole ADU at the front
  kBad,       // a head that cannot be framed: length below 2 or ADU above kMaxAdu
};

// Looks at the front of buf; on kComplete *adu_size is the ADU's size.
inline Framing NextAdu(const uint8_t* buf, size_t len, size_t* adu_size) {
  Mbap h;
  if (!ParseMbap(buf, len, &h)) return Framing::kNeedMore;
  const size_t adu = AduSize(h);
  if (h.length < 2 || adu > kMaxAdu) return Framing::kBad;
  if (len < adu) return Framing::kNeedMore;
  *adu_size = adu;
  return Framing::kComplete;
}

// Collects received bytes and hands out whole ADUs from the front, without
// moving bytes on every ADU taken.
class AduAssembler {
 public:
  static constexpr size_t kCapacity = 2 * kMaxAdu;

  // Room for incoming bytes at the end (*room of them, never 0 while less
  // than a whole buffer is held); Grow(n) after writing n bytes there.
  uint8_t* Tail(size_t* room);
  void Grow(size_t n) { end_ += n; }

  Framing Next(size_t* adu_size) const { return NextAdu(buf_ + begin_, end_ - begin_, adu_size); }
  const uint8_t* data() const { return buf_ + begin_; }
  size_t size() const { return end_ - begin_; }
  // Drops n bytes from the front (an ADU taken, or raw bytes read).
  void Drop(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void Clear() { begin_ = end_ = 0; }

 private:
  uint8_t buf_[kCapacity];
  size_t begin_ = 0, end_ = 0;
};

}  // namespace qvd::proto
