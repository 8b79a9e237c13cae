// Register frames as the API passes them, turned into wire chunks that fit
// the connection's packets, and the values decoded back.
#pragma once

#include <cstdint>

#include "session.h"

namespace qvd {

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
  double* values = nullptr;
};

// failed_frame receives the index of the frame the device refused.
int TransferBytes(Session& s, const ByteFrame* frames, int count, int* failed_frame);
// error_address receives the address of a frame the library or the device refused.
int TransferValues(Session& s, const ValueFrame* frames, int count, int* error_address);

// Bytes a frame of this type and value count takes on the wire, or 0 if the
// type is not a numeric or byte type.
int FrameRegisters(int type, int num_values);

}  // namespace qvd
