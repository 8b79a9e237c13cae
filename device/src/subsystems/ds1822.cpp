#include "ds1822.h"

#include <algorithm>
#include <cmath>

#include "../onewire_rom.h"

namespace qvd::device {

namespace {

// The alarm bytes and configuration that the part's EEPROM gives at power-on
// (12-bit resolution); this model keeps no EEPROM of its own.
constexpr uint8_t kFactoryTh = 0x4B, kFactoryTl = 0x46, kFactoryConfig = 0x7F;

}  // namespace

void Ds1822::PowerOn() {
  word_ = kPowerOnWord;
  th_ = kFactoryTh;
  tl_ = kFactoryTl;
  config_ = kFactoryConfig;
  done_at_ = kNever;
}

Tick Ds1822::ConversionTicks(int bits) {
  // 93.75 ms at 9 bits, doubling with each bit up to 750 ms at 12.
  return (kTicksPerSecond * 3 / 32) << (bits - 9);
}

uint16_t Ds1822::Encode(double celsius, int bits) {
  // 1/16 C a count, two's complement; the bits below the resolution read 0.
  const int step = 1 << (12 - bits);
  const long counts = std::lround(celsius * 16 / step) * step;
  return static_cast<uint16_t>(static_cast<int16_t>(std::clamp(counts, -32768L, 32767L)));
}

void Ds1822::FinishConversion(Tick now) {
  if (now < done_at_) return;
  word_ = result_;
  done_at_ = kNever;
}

void Ds1822::Transfer(const uint8_t* tx, size_t ntx, uint8_t* rx, size_t nrx, Tick now) {
  std::fill(rx, rx + nrx, 0xFF);
  if (ntx == 0) return;
  FinishConversion(now);
  switch (tx[0]) {
    case kConvertT:
      done_at_ = now + ConversionTicks(Bits());
      result_ = Encode(celsius_, Bits());
      // Read slots during a conversion read 0 until it is done.
      std::fill(rx, rx + nrx, 0x00);
      break;
    case kReadScratchpad: {
      // The temperature low byte first, the alarm bytes, the configuration,
      // three reserved bytes as the part leaves them, and the CRC.
      const uint8_t lo = static_cast<uint8_t>(word_), hi = static_cast<uint8_t>(word_ >> 8);
      uint8_t pad[9] = {lo, hi, th_, tl_, config_, 0xFF, 0x0C, 0x10};
      pad[8] = OneWireCrc8(pad, 8);
      std::copy(pad, pad + std::min(nrx, sizeof pad), rx);
      break;
    }
    case kWriteScratchpad:
      // TH, TL and the configuration, as many of them as were sent; only
      // the resolution bits of the configuration can be written.
      if (ntx > 1) th_ = tx[1];
      if (ntx > 2) tl_ = tx[2];
      if (ntx > 3) config_ = (tx[3] & 0x60) | 0x1F;
      break;
    default: break;  // a command the part does not know: it stays silent
  }
}

}  // namespace qvd::device
