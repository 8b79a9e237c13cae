#include "frames.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "QuvaneM.h"
#include "maps.h"
#include "qvd/protocol/register_map.h"
#include "qvd/protocol/values.h"

namespace qvd {

int FrameRegisters(int type, int num_values) {
  if (type == proto::kByte) return (num_values + 1) / 2;
  if (type == proto::kString) return 0;
  return num_values * proto::RegistersPerValue(type);
}

static bool IsBuffer(int address) {
  const proto::Register* r = Registers().AtAddress(address);
  return r && r->buffer;
}

namespace {
// Per-thread scratch space, so that a call allocates nothing once warm.
struct Scratch {
  std::vector<Chunk> chunks;
  std::vector<int> owner;  // frame of each chunk
  std::vector<int> offsets;
  std::vector<uint8_t> bytes;
  std::vector<ByteFrame> wire;
};
// Not inlined: the compiler would look the thread-local block up again at every use.
__attribute__((noinline)) Scratch& ThreadScratch() {
  thread_local Scratch s;
  return s;
}

int TransferBytesWith(Scratch& scratch, Session& s, const ByteFrame* frames, int count,
                      int* failed_frame) {
  const bool plain = count == 1;
  std::vector<Chunk>& chunks = scratch.chunks;
  std::vector<int>& owner = scratch.owner;
  chunks.clear();
  owner.clear();
  for (int i = 0; i < count; ++i) {
    const ByteFrame& f = frames[i];
    const bool buffer = IsBuffer(f.address);
    if (f.registers <= 0 || f.address < 0 || f.address > 0xFFFF ||
        (!buffer && f.address + f.registers > 0x10000)) {
      *failed_frame = i;
      return QVDE_INVALID_ADDRESS;
    }
    int limit = ChunkLimit(s.max_packet(), f.write, !plain);
    limit -= limit % f.unit;
    if (limit <= 0) {
      *failed_frame = i;
      return QVDE_BUFFER_TOO_SMALL;
    }
    for (int done = 0; done < f.registers;) {
      const int n = std::min(limit, f.registers - done);
      Chunk c;
      c.write = f.write;
      c.address = static_cast<uint16_t>(buffer ? f.address : f.address + done);
      c.count = static_cast<uint16_t>(n);
      c.bytes = f.bytes + 2 * done;
      chunks.push_back(c);
      owner.push_back(i);
      done += n;
    }
  }
  size_t failed = 0;
  int rc = s.Transfer(chunks.data(), chunks.size(), plain, &failed);
  if (rc) *failed_frame = failed < owner.size() ? owner[failed] : 0;
  return rc;
}
}  // namespace

int TransferBytes(Session& s, const ByteFrame* frames, int count, int* failed_frame) {
  return TransferBytesWith(ThreadScratch(), s, frames, count, failed_frame);
}

int TransferValues(Session& s, const ValueFrame* frames, int count, int* error_address) {
  Scratch& scratch = ThreadScratch();
  std::vector<int>& offsets = scratch.offsets;
  offsets.resize(count);
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    const ValueFrame& f = frames[i];
    const int regs = f.num_values > 0 ? FrameRegisters(f.type, f.num_values) : 0;
    if (!proto::IsKnownType(f.type) || f.type == proto::kString || regs <= 0) {
      if (error_address) *error_address = f.address;
      return f.num_values <= 0 ? QVDE_INVALID_COUNT : QVDE_INVALID_DATA_TYPE;
    }
    offsets[i] = static_cast<int>(total);
    total += 2u * regs;
  }
  std::vector<uint8_t>& bytes = scratch.bytes;
  bytes.assign(total, 0);
  std::vector<ByteFrame>& wire = scratch.wire;
  wire.resize(count);
  bool rounded = false;
  for (int i = 0; i < count; ++i) {
    const ValueFrame& f = frames[i];
    uint8_t* p = bytes.data() + offsets[i];
    const size_t step = proto::ValueBytes(f.type);
    if (f.write) {
      for (int k = 0; k < f.num_values; ++k) {
        if (!proto::EncodeValue(f.type, f.values[k], p + k * step)) {
          if (error_address) *error_address = f.address;
          return QVDE_INVALID_VALUE;
        }
        if (f.type != proto::kFloat32 && f.values[k] != std::nearbyint(f.values[k])) rounded = true;
      }
    }
    wire[i].address = f.address;
    wire[i].registers = FrameRegisters(f.type, f.num_values);
    wire[i].write = f.write;
    wire[i].unit = f.type == proto::kByte ? 1 : proto::RegistersPerValue(f.type);
    wire[i].bytes = p;
  }
  int failed = 0;
  if (int rc = TransferBytesWith(scratch, s, wire.data(), count, &failed)) {
    if (error_address) *error_address = frames[failed].address;
    return rc;
  }
  for (int i = 0; i < count; ++i) {
    const ValueFrame& f = frames[i];
    if (f.write) continue;
    const uint8_t* p = bytes.data() + offsets[i];
    const size_t step = proto::ValueBytes(f.type);
    for (int k = 0; k < f.num_values; ++k) f.values[k] = proto::DecodeValue(f.type, p + k * step);
  }
  // Written, but not as given: an integer register took the nearest whole number.
  return rounded ? QVDW_VALUE_ROUNDED : 0;
}

}  // namespace qvd
