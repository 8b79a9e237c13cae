/*
 * Turns stream frames into big-endian bytes and back, and checks that successive frames join up.
 * Encoder and decoder apply the same shape test, so a frame that one builds is not refused by the
 * other for its size. The decoder reads from the front of a buffer and hands back a payload
 * pointer into it, so the buffer must outlive that pointer. StreamSequence then compares each
 * header with its own counters, which move only when a frame is accepted.
 */
#include "qvd/protocol/stream_frame.h"

namespace qvd::proto {

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }

bool ShapeOk(uint16_t scans, uint16_t per_scan) {
  if (per_scan > kMaxStreamSamplesPerScan) return false;
  // Zero scans are allowed with any width up to the limit, so a frame can carry status and counts
  // without samples.
  if (scans && !per_scan) return false;
  // Widened first, because 65535 * 65535 would overflow an int.
  return size_t{scans} * per_scan <= kMaxStreamFrameSamples;
}

}  // namespace

size_t EncodeStreamFrame(const StreamFrameHeader& h, const uint16_t* samples, uint8_t* out,
                         size_t cap) {
  if (!ShapeOk(h.scans, h.samples_per_scan)) return 0;
  const size_t n = size_t{h.scans} * h.samples_per_scan;
  const size_t size = kStreamHeaderSize + 2 * n;
  // samples may be null only when the frame has none. A result of 0 means that nothing was
  // written.
  if (size > cap || (n && !samples)) return 0;
  Put16(out, kStreamMagic);
  out[2] = kStreamVersion;
  out[3] = static_cast<uint8_t>(h.status);
  Put32(out + 4, h.sequence);
  Put32(out + 8, static_cast<uint32_t>(h.first_scan >> 32));
  Put32(out + 12, static_cast<uint32_t>(h.first_scan));
  Put32(out + 16, h.skipped);
  Put32(out + 20, h.device_backlog);
  Put16(out + 24, h.scans);
  Put16(out + 26, h.samples_per_scan);
  for (size_t i = 0; i < n; ++i) Put16(out + kStreamHeaderSize + 2 * i, samples[i]);
  return size;
}

StreamDecode DecodeStreamFrame(const uint8_t* data, size_t size, StreamFrameHeader* header,
                               const uint8_t** payload, size_t* frame_size) {
  // Judge each field as soon as it has arrived, so that garbage is refused
  // without waiting for a length it claims.
  if (size >= 2 && Get16(data) != kStreamMagic) return StreamDecode::kMalformed;
  if (size >= 3 && data[2] != kStreamVersion) return StreamDecode::kMalformed;
  if (size >= 4 && data[3] > static_cast<uint8_t>(StreamStatus::kReset))
    return StreamDecode::kMalformed;
  if (size < kStreamHeaderSize) return StreamDecode::kNeedMore;
  StreamFrameHeader h;
  h.status = static_cast<StreamStatus>(data[3]);
  h.sequence = Get32(data + 4);
  h.first_scan = uint64_t{Get32(data + 8)} << 32 | Get32(data + 12);
  h.skipped = Get32(data + 16);
  h.device_backlog = Get32(data + 20);
  h.scans = Get16(data + 24);
  h.samples_per_scan = Get16(data + 26);
  if (!ShapeOk(h.scans, h.samples_per_scan)) return StreamDecode::kMalformed;
  const size_t total = kStreamHeaderSize + 2 * size_t{h.scans} * h.samples_per_scan;
  if (size < total) return StreamDecode::kNeedMore;
  *header = h;
  *payload = data + kStreamHeaderSize;
  *frame_size = total;
  return StreamDecode::kFrame;
}

StreamSequence::Fault StreamSequence::Accept(const StreamFrameHeader& h) {
  if (ended_) return Fault::kAfterEnd;
  if (h.sequence != next_sequence_) return Fault::kSequence;
  // first_scan counts the skipped scans too: after scans 0 to 9, a frame with skipped 5 must start
  // at 15.
  if (h.first_scan != next_scan_ + h.skipped) return Fault::kScanIndex;
  if (h.scans && h.samples_per_scan != samples_per_scan_) return Fault::kShape;
  ++next_sequence_;
  next_scan_ = h.first_scan + h.scans;
  // The frame that ends the stream is itself accepted, scans included; the next one gets
  // kAfterEnd.
  ended_ = h.status != StreamStatus::kRunning;
  return Fault::kNone;
}

}  // namespace qvd::proto
