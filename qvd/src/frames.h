// Register frames as the API passes them, turned into wire chunks that fit
// the connection's packets, and the values decoded back.
#pragma once

#include <cstdint>

#include "session.h"

namespace qvd {

constexpr int kMaxFrames = 1024;
constexpr int kMaxValues = 65536;  // per call, over all its frames

// A run of registers as the wire sees it: raw bytes in or out.
struct ByteFrame {
  int address = 0;
  int registers = 0;
  bool write = false;
  int unit = 1;              // registers that must stay together in one chunk
  uint8_t* bytes = nullptr;  // 2*registers bytes
};

// Values of a data type, as doubles.
struct ValueFrame {
  int address = 0;
  int type = 0;
  bool write = false;
  int num_values = 1;
  double* values = nullptr;    // read into, or written from when in is null
  const double* in = nullptr;  // a write's values, from a caller's const array
  const double* source() const { return in ? in : values; }
};

// The frames of a batch call as parallel arrays, its values running over
// one array frame after frame.
struct BatchArrays {
  int count = 0;
  const char* const* names = nullptr;  // by name, else by addresses and types
  const int* addresses = nullptr;
  const int* types = nullptr;
  const int* writes = nullptr;  // null: every frame is all_write
  bool all_write = false;
  const int* num_values = nullptr;  // null: one value each
  const double* in = nullptr;       // values written
  double* out = nullptr;            // values read
};

// Checks the per-frame counts and resolves the names; *frames then points
// at the frames, kept in this thread's storage until its next batch.
int BatchFrames(const BatchArrays& batch, const ValueFrame** frames);

// failed_frame receives the index of the frame the device refused.
int TransferBytes(Session& s, const ByteFrame* frames, int count, int* failed_frame);
// error_address receives the address of a frame the library or the device refused.
int TransferValues(Session& s, const ValueFrame* frames, int count, int* error_address);
// num_bytes bytes from address on: in is written, or out read.
int TransferByteArray(Session& s, int address, int num_bytes, bool write, const uint8_t* in,
                      uint8_t* out);

// Registers a frame of this type and value count takes on the wire, or 0 if
// the type is not a numeric or byte type.
int FrameRegisters(int type, int num_values);

}  // namespace qvd
