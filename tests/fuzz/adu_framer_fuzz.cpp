// Feeds an arbitrary byte stream to the ADU framer, in pieces of arbitrary
// sizes, as a socket would deliver it. Input: one byte that seeds the piece
// sizes, then the stream. Whatever comes in, the assembler hands out exactly
// the stream's bytes, ADU after ADU, each framed as its head says and no
// larger than kMaxAdu; says kBad exactly where NextAdu on the stream does;
// and always has room for more while it holds less than its capacity.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qvd/protocol/framing.h"

namespace {

using namespace qvd::proto;

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t state = data[0] * 2654435761u + 1;
  const uint8_t* stream = data + 1;
  const size_t len = size - 1;
  auto next_piece = [&state](size_t room) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Mostly small pieces, now and then all the room there is.
    return state % 8 == 0 ? room : 1 + state % (room < 70 ? room : 70);
  };

  static AduAssembler assembler;  // 2 KiB: not on every run's stack
  assembler.Clear();
  size_t fed = 0, taken = 0;
  while (fed < len) {
    size_t room = 0;
    uint8_t* tail = assembler.Tail(&room);
    Require(room > 0 && room <= AduAssembler::kCapacity - assembler.size());
    size_t n = next_piece(room);
    if (n > len - fed) n = len - fed;
    std::memcpy(tail, stream + fed, n);
    assembler.Grow(n);
    fed += n;
    Require(assembler.size() == fed - taken);
    for (;;) {
      size_t adu = 0, expected_adu = 0;
      const Framing f = assembler.Next(&adu);
      Require(f == NextAdu(stream + taken, fed - taken, &expected_adu));
      if (f == Framing::kBad) return 0;  // where a server drops the connection
      if (f == Framing::kNeedMore) {
        Mbap h;
        Require(!ParseMbap(assembler.data(), assembler.size(), &h) ||
                AduSize(h) > assembler.size());
        break;
      }
      Mbap h;
      Require(ParseMbap(assembler.data(), assembler.size(), &h));
      Require(adu == expected_adu && adu == AduSize(h) && adu >= kHeaderSize && adu <= kMaxAdu &&
              adu <= assembler.size());
      Require(std::memcmp(assembler.data(), stream + taken, adu) == 0);
      assembler.Drop(adu);
      taken += adu;
    }
  }
  return 0;
}
