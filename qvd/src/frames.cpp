#include "frames.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "QuvaneM.h"
#include "config.h"
#include "maps.h"
#include "names.h"
#include "qvd/protocol/register_map.h"
#include "qvd/protocol/values.h"

namespace qvd {

int FrameRegisters(int type, int num_values) {
  if (type == proto::kByte) return (num_values + 1) / 2;
  if (type == proto::kString) return 0;
  return num_values * proto::RegistersPerValue(type);
}

namespace {

bool IsBuffer(int address) {
  const proto::Register* r = Registers().AtAddress(address);
  return r && r->buffer;
}

// Per-thread scratch space, so that a call allocates nothing once warm.
struct Scratch {
  std::vector<Chunk> chunks;
  std::vector<int> owner;  // frame of each chunk
  std::vector<uint8_t> bytes;
  std::vector<ByteFrame> wire;
  std::vector<ValueFrame> batch;
  std::vector<Chunk> joined;  // chunks as condensed
  std::vector<size_t> first;  // per joined chunk: its first chunk
};

// Result codes of the device's own refusals begin here.
constexpr int kFirstDeviceCode = 2000;

Scratch& ThreadScratch() {
  // Reached through one initial-exec pointer: a general thread-local lookup
  // costs a call on every use. The owner frees it with the thread.
  static thread_local Scratch* fast __attribute__((tls_model("initial-exec"))) = nullptr;
  if (fast) return *fast;
  static thread_local std::unique_ptr<Scratch> owner;
  owner = std::make_unique<Scratch>();
  return *(fast = owner.get());
}

// Room for n bytes; grows only, so a warm call keeps what it had.
uint8_t* Bytes(Scratch& scratch, size_t n) {
  if (scratch.bytes.size() < n) scratch.bytes.resize(n);
  return scratch.bytes.data();
}

// Joins each chunk that goes the same way as the one before it and carries
// on where it ends, in address and in memory, into one: fewer frames on the
// wire for the same registers. A buffer's chunks are left alone, as a
// buffer reads and writes at one address. first receives, for each joined
// chunk, the index of its first chunk.
void Condense(const ByteFrame* frames, const std::vector<Chunk>& chunks,
              const std::vector<int>& owner, int write_limit, int read_limit,
              std::vector<Chunk>* joined, std::vector<size_t>* first) {
  joined->clear();
  first->clear();
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& next = chunks[i];
    if (!joined->empty()) {
      Chunk& last = joined->back();
      const int limit = next.write ? write_limit : read_limit;
      if (next.write == last.write && last.address + last.count == next.address &&
          last.bytes + 2 * last.count == next.bytes && last.count + next.count <= limit &&
          owner[i] != owner[i - 1] && !IsBuffer(frames[owner[i]].address) &&
          !IsBuffer(frames[owner[i - 1]].address)) {
        last.count = static_cast<uint16_t>(last.count + next.count);
        continue;
      }
    }
    joined->push_back(next);
    first->push_back(i);
  }
}

int TransferBytesWith(Scratch& scratch, Session& s, const ByteFrame* frames, int count,
                      int* failed_frame) {
  const bool plain = count == 1;
  std::vector<Chunk>& chunks = scratch.chunks;
  std::vector<int>& owner = scratch.owner;
  chunks.clear();
  owner.clear();
  const int packet_limit = ChunkLimit(s.max_packet(), false, !plain);
  const int write_limit = ChunkLimit(s.max_packet(), true, !plain);
  for (int i = 0; i < count; ++i) {
    const ByteFrame& f = frames[i];
    if (f.registers <= 0 || f.address < 0 || f.address > 0xFFFF) {
      *failed_frame = i;
      return QVDE_INVALID_ADDRESS;
    }
    int limit = f.write ? write_limit : packet_limit;
    limit -= limit % f.unit;
    if (limit <= 0) {
      *failed_frame = i;
      return QVDE_BUFFER_TOO_SMALL;
    }
    // Only a frame that splits or runs past the top needs to know whether its
    // address is a buffer (every chunk at the same address).
    const bool buffer =
        (f.registers > limit || f.address + f.registers > 0x10000) && IsBuffer(f.address);
    if (!buffer && f.address + f.registers > 0x10000) {
      *failed_frame = i;
      return QVDE_INVALID_ADDRESS;
    }
    for (int done = 0; done < f.registers;) {
      const int n = std::min(limit, f.registers - done);
      chunks.push_back({f.write, static_cast<uint16_t>(buffer ? f.address : f.address + done),
                        static_cast<uint16_t>(n), f.bytes + 2 * done});
      owner.push_back(i);
      done += n;
    }
  }
  size_t failed = 0;
  if (!plain && Config::Value(LockFreeParam::kAllowsAutoCondenseAddresses)) {
    std::vector<Chunk>& joined = scratch.joined;
    std::vector<size_t>& first = scratch.first;
    Condense(frames, chunks, owner, write_limit, packet_limit, &joined, &first);
    if (joined.size() < chunks.size()) {
      int rc = s.Transfer(joined.data(), joined.size(), false, &failed);
      if (rc == 0) return 0;
      if (failed >= joined.size()) failed = joined.size() - 1;
      const size_t begin = first[failed];
      const size_t end = failed + 1 < first.size() ? first[failed + 1] : chunks.size();
      // A refusal of a joined run does not say which of its frames the
      // device refused: the run's chunks are sent again one frame each.
      size_t in_run = 0;
      if (rc >= kFirstDeviceCode && end - begin > 1 &&
          s.Transfer(chunks.data() + begin, end - begin, false, &in_run) != 0 &&
          in_run < end - begin)
        failed = begin + in_run;
      else
        failed = begin;
      *failed_frame = owner[failed];
      return rc;
    }
  }
  int rc = s.Transfer(chunks.data(), chunks.size(), plain, &failed);
  if (rc) *failed_frame = failed < owner.size() ? owner[failed] : 0;
  return rc;
}

}  // namespace

int BatchFrames(const BatchArrays& b, const ValueFrame** frames) {
  std::vector<ValueFrame>& f = ThreadScratch().batch;
  f.resize(b.count);
  long total = 0;
  for (int i = 0; i < b.count; ++i) {
    const int n = b.num_values ? b.num_values[i] : 1;
    if (n < 1 || n > kMaxValues) return QVDE_INVALID_COUNT;
    f[i].write = b.writes ? b.writes[i] != 0 : b.all_write;
    f[i].num_values = n;
    f[i].values = b.out ? b.out + total : nullptr;
    f[i].in = b.in ? b.in + total : nullptr;
    total += n;
    if (total > kMaxValues) return QVDE_INVALID_COUNT;
  }
  if (b.names) {
    for (int i = 0; i < b.count; ++i) {
      if (!b.names[i]) return QVDE_NULL_POINTER;
      const proto::Register* r = FindRegister(b.names[i]);
      if (!r) return QVDE_INVALID_NAME;
      f[i].address = r->address;
      f[i].type = r->type;
    }
  } else {
    if (!b.addresses || !b.types) return QVDE_NULL_POINTER;
    for (int i = 0; i < b.count; ++i) {
      f[i].address = b.addresses[i];
      f[i].type = b.types[i];
    }
  }
  *frames = f.data();
  return 0;
}

int TransferBytes(Session& s, const ByteFrame* frames, int count, int* failed_frame) {
  return TransferBytesWith(ThreadScratch(), s, frames, count, failed_frame);
}

int TransferByteArray(Session& s, int address, int num_bytes, bool write, const uint8_t* in,
                      uint8_t* out) {
  Scratch& scratch = ThreadScratch();
  const int registers = (num_bytes + 1) / 2;
  uint8_t* wire = Bytes(scratch, 2u * registers);
  if (write) {
    std::memcpy(wire, in, num_bytes);
    if (num_bytes % 2) wire[num_bytes] = 0;  // the last register's pad
  }
  const ByteFrame f{address, registers, write, 1, wire};
  int failed = 0;
  if (int rc = TransferBytesWith(scratch, s, &f, 1, &failed)) return rc;
  if (!write) std::memcpy(out, wire, num_bytes);
  return 0;
}

namespace {

// A frame's values into p, 2*registers bytes; rounded is set when an integer
// register takes the nearest whole number instead.
int Encode(const ValueFrame& f, int registers, uint8_t* p, bool* rounded) {
  const size_t step = f.num_values > 1 ? proto::ValueBytes(f.type) : 0;
  const double* in = f.source();
  if (f.type == proto::kByte) p[2 * registers - 1] = 0;  // an odd count's pad
  for (int k = 0; k < f.num_values; ++k) {
    if (!proto::EncodeValue(f.type, in[k], p + k * step)) return QVDE_INVALID_VALUE;
    if (f.type != proto::kFloat32 && in[k] != std::nearbyint(in[k])) *rounded = true;
  }
  return 0;
}

void Decode(const ValueFrame& f, const uint8_t* p) {
  const size_t step = f.num_values > 1 ? proto::ValueBytes(f.type) : 0;
  for (int k = 0; k < f.num_values; ++k) f.values[k] = proto::DecodeValue(f.type, p + k * step);
}

// Registers of a frame, or 0 (and *rc) when it cannot be sent: an unknown
// type has none.
int Registers(const ValueFrame& f, int* rc) {
  const int regs = f.num_values > 0 ? FrameRegisters(f.type, f.num_values) : 0;
  if (regs > 0) return regs;
  *rc = f.num_values <= 0 ? QVDE_INVALID_COUNT : QVDE_INVALID_DATA_TYPE;
  return 0;
}

}  // namespace

int TransferValues(Session& s, const ValueFrame* frames, int count, int* error_address) {
  int rc = 0;
  bool rounded = false;
  // One value in one plain request, the commonest call: no scratch space.
  // The rest (a bad frame too) takes the general way below.
  if (count == 1 && frames[0].num_values == 1) {
    const ValueFrame& f = frames[0];
    const int regs = Registers(f, &rc);
    // Every packet holds a value; the session refuses what it cannot send.
    if (regs > 0 && f.address >= 0 && f.address + regs <= 0x10000) {
      uint8_t bytes[8];  // the widest value
      if (f.write) rc = Encode(f, regs, bytes, &rounded);
      const Chunk c{f.write, static_cast<uint16_t>(f.address), static_cast<uint16_t>(regs), bytes};
      size_t failed = 0;
      if (!rc) rc = s.Transfer(&c, 1, true, &failed);
      if (!rc && !f.write) Decode(f, bytes);
      if (rc && error_address) *error_address = f.address;
      return rc ? rc : rounded ? QVDW_VALUE_ROUNDED : 0;
    }
    rc = 0;
  }
  Scratch& scratch = ThreadScratch();
  std::vector<ByteFrame>& wire = scratch.wire;
  wire.resize(count);
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    const ValueFrame& f = frames[i];
    const int regs = Registers(f, &rc);
    if (regs == 0) {
      if (error_address) *error_address = f.address;
      return rc;
    }
    wire[i] = {f.address, regs, f.write, f.type == proto::kByte ? 1 : regs / f.num_values, nullptr};
    total += 2u * regs;
  }
  uint8_t* bytes = Bytes(scratch, total);
  for (int i = 0; i < count; ++i) {
    wire[i].bytes = bytes;
    bytes += 2 * wire[i].registers;
    if (frames[i].write && (rc = Encode(frames[i], wire[i].registers, wire[i].bytes, &rounded))) {
      if (error_address) *error_address = frames[i].address;
      return rc;
    }
  }
  int failed = 0;
  if ((rc = TransferBytesWith(scratch, s, wire.data(), count, &failed))) {
    if (error_address) *error_address = frames[failed].address;
    return rc;
  }
  for (int i = 0; i < count; ++i)
    if (!frames[i].write) Decode(frames[i], wire[i].bytes);
  return rounded ? QVDW_VALUE_ROUNDED : 0;
}

}  // namespace qvd
