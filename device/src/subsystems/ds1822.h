// A DS1822 temperature sensor as its 1-Wire bus master sees it past the ROM
// layer: the function commands, the scratchpad and timed conversions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../lines.h"

namespace qvd::device {

class Ds1822 {
 public:
  static constexpr uint16_t kPowerOnWord = 0x0550;  // 85 C until a conversion ends
  static constexpr uint8_t kConvertT = 0x44;
  static constexpr uint8_t kReadScratchpad = 0xBE;
  static constexpr uint8_t kWriteScratchpad = 0x4E;

  Ds1822(uint64_t rom, double celsius) : rom_(rom), celsius_(celsius) { PowerOn(); }

  uint64_t rom() const { return rom_; }
  // The scratchpad and configuration as the part starts.
  void PowerOn();
  // One function command, once the master has selected this sensor: it
  // takes tx[0] as the command and its parameters after it, and sends what
  // it drives in the master's nrx read slots (1 bits where it lets the bus
  // float). Times are core ticks.
  void Transfer(const uint8_t* tx, size_t ntx, uint8_t* rx, size_t nrx, Tick now);
  // Conversion time at a resolution of 9 to 12 bits.
  static Tick ConversionTicks(int bits);
  // The temperature register's word for celsius at that resolution.
  static uint16_t Encode(double celsius, int bits);

 private:
  int Bits() const { return 9 + (config_ >> 5 & 3); }
  // The scratchpad takes a conversion's result once its time has come.
  void FinishConversion(Tick now);

  const uint64_t rom_;
  const double celsius_;
  uint16_t word_ = kPowerOnWord;
  uint8_t th_ = 0, tl_ = 0, config_ = 0;
  Tick done_at_ = kNever;  // the running conversion's end
  uint16_t result_ = 0;    // what it will show
};

}  // namespace qvd::device
