#include "qvd/protocol/framing.h"

#include <cstring>

namespace qvd::proto {

Framing NextAdu(const uint8_t* buf, size_t len, size_t* adu_size) {
  Mbap h;
  if (!ParseMbap(buf, len, &h)) return Framing::kNeedMore;
  const size_t adu = AduSize(h);
  if (h.length < 2 || adu > kMaxAdu) return Framing::kBad;
  if (len < adu) return Framing::kNeedMore;
  *adu_size = adu;
  return Framing::kComplete;
}

uint8_t* AduAssembler::Tail(size_t* room) {
  // Bytes move only when the free space at the end runs short of an ADU.
  if (begin_ > 0 && kCapacity - end_ < kMaxAdu) {
    std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  *room = kCapacity - end_;
  return buf_ + end_;
}

}  // namespace qvd::proto
