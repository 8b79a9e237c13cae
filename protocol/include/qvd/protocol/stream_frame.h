// Stream data frames: what the device sends on its stream channel, beside
// the command channel. Both sides use this one codec. All numbers are
// big-endian, as in Modbus.
//
//   0  u16 magic 0x5153 ("QS")      16 u32 skipped: scans dropped just
//   2  u8  version (1)                     before this frame's first scan
//   3  u8  status (StreamStatus)     20 u32 device backlog: scans left in
//   4  u32 sequence: 0 for a               the device after this frame
//          stream's first frame, +1  24 u16 scans in this frame
//   8  u64 index of its first scan   26 u16 samples per scan
//                                    28     scans x samples u16 samples
//
// A frame with no scans still says how many were skipped and what the
// stream's status is (a burst that ended, a stop, a reset).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvd::proto {

constexpr uint16_t kStreamMagic = 0x5153;
constexpr uint8_t kStreamVersion = 1;
constexpr size_t kStreamHeaderSize = 28;
constexpr size_t kMaxStreamSamplesPerScan = 128;
// Samples one frame carries at most; a transfer may hold many frames.
constexpr size_t kMaxStreamFrameSamples = 16384;
constexpr size_t kMaxStreamFrame = kStreamHeaderSize + 2 * kMaxStreamFrameSamples;

// A stream channel opens with the host's token (the 16 bytes of
// STREAM_CHANNEL_TOKEN0-3 as read, big-endian); the device answers a token it
// made with these bytes before any frame, and closes the channel on any other.
constexpr size_t kStreamTokenSize = 16;
constexpr uint8_t kStreamChannelAccepted[4] = {'Q', 'S', 'O', 'K'};

enum class StreamStatus : uint8_t {
  kRunning = 0,
  kBurstComplete = 1,  // the burst's last scan has been sent; nothing follows
  kStopped = 2,        // stopped by a command; nothing follows
  kReset = 3,          // the device restarted; nothing follows
};

struct StreamFrameHeader {
  StreamStatus status = StreamStatus::kRunning;
  uint32_t sequence = 0;
  uint64_t first_scan = 0;
  uint32_t skipped = 0;
  uint32_t device_backlog = 0;
  uint16_t scans = 0;
  uint16_t samples_per_scan = 0;
};

// Writes one frame of h.scans x h.samples_per_scan samples into out[0..cap);
// returns its size, or 0 when it does not fit or the counts are out of bounds.
size_t EncodeStreamFrame(const StreamFrameHeader& h, const uint16_t* samples, uint8_t* out,
                         size_t cap);

enum class StreamDecode { kFrame, kNeedMore, kMalformed };

// Decodes the frame at the front of data[0..size). On kFrame, *header is
// filled, *payload points at its samples inside data (big-endian, read
// them with StreamSample) and *frame_size is its size. kNeedMore: the
// frame is not complete yet. kMalformed: not a frame (wrong magic or
// version, an unknown status, counts out of bounds); the channel cannot be
// trusted any more.
StreamDecode DecodeStreamFrame(const uint8_t* data, size_t size, StreamFrameHeader* header,
                               const uint8_t** payload, size_t* frame_size);

inline uint16_t StreamSample(const uint8_t* payload, size_t i) {
  return static_cast<uint16_t>(payload[2 * i] << 8 | payload[2 * i + 1]);
}

// Checks that frames follow each other as one stream's must: sequence
// numbers without a gap, each first scan right after the last one plus
// the scans skipped, the scan list's width, nothing after the end.
class StreamSequence {
 public:
  enum class Fault { kNone, kSequence, kScanIndex, kShape, kAfterEnd };

  explicit StreamSequence(uint16_t samples_per_scan) : samples_per_scan_(samples_per_scan) {}
  // Takes the frame into account when it is in order; otherwise changes nothing.
  Fault Accept(const StreamFrameHeader& h);
  // The index the next frame's first scan would have with nothing skipped.
  uint64_t next_scan() const { return next_scan_; }
  bool ended() const { return ended_; }

 private:
  uint16_t samples_per_scan_;
  uint32_t next_sequence_ = 0;
  uint64_t next_scan_ = 0;
  bool ended_ = false;
};

}  // namespace qvd::proto
