// Feedback (function 76) packets: how many frames one packet holds, and the
// commands programs build, send and read back themselves
// (QVD_AddressesToMBFB, QVD_MBFBComm, QVD_UpdateValues).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "qvd/protocol/modbus.h"
#include "session.h"

namespace qvd {

// The device names a failing frame in one byte.
constexpr size_t kMaxFramesPerPacket = 255;

// Where the unit id and the function code sit in an ADU.
constexpr size_t kUnitOffset = proto::kMbapSize - 1;
constexpr size_t kFunctionOffset = proto::kMbapSize;

// Fills one packet from the front of a run of frames: a frame is taken while
// its request and its reply both still fit.
class PacketFill {
 public:
  explicit PacketFill(size_t max_packet) : max_(max_packet) {}
  // False, and nothing taken, when the frame does not fit.
  bool Take(bool write, int registers);
  size_t frames() const { return frames_; }

 private:
  size_t max_;
  size_t request_ = proto::kHeaderSize;
  size_t reply_ = proto::kHeaderSize;
  size_t frames_ = 0;
};

// Room for one packet's frames, written only as far as used: clearing all of
// it would cost more than building the packet.
class PacketFrames {
 public:
  PacketFrames() {}
  proto::FeedbackFrame* data() { return frames_; }
  void Set(size_t i, const proto::FeedbackFrame& f) { new (&frames_[i]) proto::FeedbackFrame(f); }

 private:
  union {
    proto::FeedbackFrame frames_[kMaxFramesPerPacket];
  };
};

// Frames as a program describes them to the feedback calls.
struct CommandFrames {
  int count = 0;
  const int* addresses = nullptr;
  const int* types = nullptr;
  const int* writes = nullptr;
  const int* num_values = nullptr;  // values run over one array, frame after frame
};

// Builds the command for as many frames from the front as fit max_bytes
// (at most kMaxAdu); *taken receives how many.
int BuildCommand(const CommandFrames& frames, const double* values, size_t max_bytes, int* taken,
                 uint8_t* command);
// Sends a command under unit and replaces it with the reply.
int ExchangeCommand(Session& s, uint8_t unit, uint8_t* command, int* error_address);
// Decodes the read frames' data of a reply into their places in values.
int ReadReply(const uint8_t* reply, const CommandFrames& frames, double* values);

}  // namespace qvd
