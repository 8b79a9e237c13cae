// Decodes an arbitrary byte stream frame after frame, as a stream client
// does, and feeds the frames to a StreamSequence. Input: one byte that gives
// the scan width the sequence expects, then the stream. Whatever comes in,
// the decoder reads only inside the stream; a frame it hands out lies whole
// inside what it was given, encodes back to the very same bytes and is no
// frame without its last byte; the sequence checker takes a frame in order
// or changes nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qvd/protocol/stream_frame.h"

namespace {

using namespace qvd::proto;

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  StreamSequence sequence(data[0] % (kMaxStreamSamplesPerScan + 1));
  const uint8_t* stream = data + 1;
  const size_t len = size - 1;
  static uint16_t samples[kMaxStreamFrameSamples];  // not on every run's stack
  static uint8_t again[kMaxStreamFrame];
  size_t at = 0;
  for (;;) {
    StreamFrameHeader h;
    const uint8_t* payload = nullptr;
    size_t frame = 0;
    const StreamDecode d = DecodeStreamFrame(stream + at, len - at, &h, &payload, &frame);
    if (d != StreamDecode::kFrame) return 0;  // wait for more, or drop the channel
    Require(frame >= kStreamHeaderSize && frame <= len - at && frame <= kMaxStreamFrame);
    const size_t n = size_t{h.scans} * h.samples_per_scan;
    Require(payload == stream + at + kStreamHeaderSize && frame == kStreamHeaderSize + 2 * n);
    for (size_t i = 0; i < n; ++i) samples[i] = StreamSample(payload, i);
    Require(EncodeStreamFrame(h, samples, again, sizeof again) == frame);
    Require(std::memcmp(again, stream + at, frame) == 0);
    StreamFrameHeader short_h;
    const uint8_t* short_payload = nullptr;
    size_t short_frame = 0;
    Require(DecodeStreamFrame(stream + at, frame - 1, &short_h, &short_payload, &short_frame) ==
            StreamDecode::kNeedMore);

    const uint64_t before = sequence.next_scan();
    const bool ended = sequence.ended();
    if (sequence.Accept(h) == StreamSequence::Fault::kNone) {
      Require(!ended && sequence.next_scan() == h.first_scan + h.scans &&
              sequence.ended() == (h.status != StreamStatus::kRunning));
    } else {
      Require(sequence.next_scan() == before && sequence.ended() == ended);
    }
    at += frame;
  }
}
