// The scans between the receiving thread and the reads: the raw samples of
// the scans that arrived, and the scans the device skipped, kept as counts
// (gaps) in their place, so that a long loss costs no memory. Not locked:
// its owner is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qvd {

class StreamRing {
 public:
  // Gaps held at most; a full table holds the receiver back like full
  // samples do (consecutive gaps merge, so it takes a loss per frame).
  static constexpr size_t kMaxGaps = 4096;

  // Memory for capacity scans of width samples, allocated once here; width
  // 0 (a stream without inputs) holds counts only.
  StreamRing(size_t capacity, size_t width);

  size_t width() const { return width_; }
  size_t capacity() const { return capacity_; }
  // Scans held, skipped ones included.
  uint64_t size() const { return in_ - out_; }
  // Scans that arrived that still fit.
  size_t room() const { return width_ ? capacity_ - real_count_ : SIZE_MAX; }
  bool gap_room() const { return gap_count_ < kMaxGaps; }

  // Skipped scans at the end; false (nothing changes) when the gap table is
  // full and the gap cannot join the last one.
  bool AddGap(uint64_t scans);
  // Scans at the end from a frame's big-endian samples; scans <= room().
  void AddScans(const uint8_t* samples, size_t scans);

  // Takes up to n scans from the front, in order: real(const uint16_t*
  // samples, size_t scans) for each run of scans held in one piece,
  // gap(uint64_t scans) for each run of skipped ones.
  template <class Real, class Gap>
  void Take(uint64_t n, Real&& real, Gap&& gap);

 private:
  struct Span {
    uint64_t at;  // position of its first scan among all scans added
    uint64_t count;
  };

  size_t capacity_;
  size_t width_;
  std::unique_ptr<uint16_t[]> samples_;
  size_t head_ = 0;  // slot of the oldest scan that arrived
  size_t real_count_ = 0;
  std::unique_ptr<Span[]> gaps_;
  size_t gap_head_ = 0;
  size_t gap_count_ = 0;
  uint64_t in_ = 0;  // scans ever added
  uint64_t out_ = 0;
};

template <class Real, class Gap>
void StreamRing::Take(uint64_t n, Real&& real, Gap&& gap) {
  n = std::min(n, size());
  while (n > 0) {
    Span* g = gap_count_ ? &gaps_[gap_head_] : nullptr;
    if (g && g->at == out_) {
      const uint64_t k = std::min(n, g->count);
      gap(k);
      g->at += k;
      g->count -= k;
      if (g->count == 0) {
        gap_head_ = (gap_head_ + 1) % kMaxGaps;
        --gap_count_;
      }
      out_ += k;
      n -= k;
      continue;
    }
    uint64_t k = std::min<uint64_t>(n, real_count_);
    if (g) k = std::min(k, g->at - out_);
    if (k == 0) return;  // cannot happen: what is held is scans or gaps
    if (width_) {
      k = std::min<uint64_t>(k, capacity_ - head_);
      real(samples_.get() + head_ * width_, static_cast<size_t>(k));
      head_ = (head_ + static_cast<size_t>(k)) % capacity_;
    } else {
      real(static_cast<const uint16_t*>(nullptr), static_cast<size_t>(k));
    }
    real_count_ -= static_cast<size_t>(k);
    out_ += k;
    n -= k;
  }
}

}  // namespace qvd
