/*
 * Appends to the ring: arrived samples go into circular storage, skipped scans become spans
 * stamped with their position, and both advance in_, by which Take restores their order.
 */
#include "stream_ring.h"

#include "qvd/protocol/stream_frame.h"

namespace qvd {

StreamRing::StreamRing(size_t capacity, size_t width)
    : capacity_(capacity),
      width_(width),
      // Not value-initialized: the pages are touched only as scans arrive.
      samples_(width ? new uint16_t[capacity * width] : nullptr),
      gaps_(new Span[kMaxGaps]) {}

bool StreamRing::AddGap(uint64_t scans) {
  if (scans == 0) return true;
  if (gap_count_) {
    Span& last = gaps_[(gap_head_ + gap_count_ - 1) % kMaxGaps];
    // True only if no scan arrived since that gap; tried before the room check because merging
    // needs no slot.
    if (last.at + last.count == in_) {
      last.count += scans;
      in_ += scans;
      return true;
    }
  }
  if (!gap_room()) return false;
  gaps_[(gap_head_ + gap_count_) % kMaxGaps] = {in_, scans};
  ++gap_count_;
  in_ += scans;
  return true;
}

void StreamRing::AddScans(const uint8_t* samples, size_t scans) {
  if (width_) {
    size_t tail = (head_ + real_count_) % capacity_;
    size_t i = 0;
    const size_t n = scans * width_;
    while (i < n) {
      // Stops at the storage's end: with capacity 8, tail 6 and 5 scans, slots 6 and 7 fill first,
      // then 0 to 2.
      const size_t run = std::min(n - i, (capacity_ - tail) * width_);
      uint16_t* out = samples_.get() + tail * width_;
      for (size_t k = 0; k < run; ++k) out[k] = proto::StreamSample(samples, i + k);
      i += run;
      tail = 0;
    }
  }
  real_count_ += scans;
  in_ += scans;
}

}  // namespace qvd
