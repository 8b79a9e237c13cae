#include "qvd/protocol/framing.h"

#include <cstring>

namespace qvd::proto {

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
