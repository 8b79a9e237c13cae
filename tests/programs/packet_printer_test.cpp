// The feedback packet printer on packets whose length field or frame heads
// are wrong or reach past the buffer. Each packet sits in a heap block of
// exactly the buffer's size, so that AddressSanitizer catches any read
// beyond it.
#include "packet_printer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kBufferSize = 64;

// " 0x.." for each byte value first, first+1, ..., last-1.
std::string Run(int first, int last) {
  // Each value is followed by a space, as in the printer's lines: Run(12, 14) gives "0x0c 0x0d ".
  // An empty range gives an empty string.
  std::string out;
  char text[8];
  for (int i = first; i < last; i++) {
    snprintf(text, sizeof(text), "0x%.2x ", i);
    out += text;
  }
  return out;
}

struct Case {
  const char* what;
  std::vector<std::pair<int, unsigned char>> bytes;  // the rest is byte i = i
  int isCommand;
  std::string expected;
};

std::string Print(const Case& c) {
  std::unique_ptr<unsigned char[]> packet(new unsigned char[kBufferSize]);
  // The fill comes first and the listed bytes replace parts of it, so an unlisted byte in the
  // output tells its own offset: 0x1a is byte 26.
  for (int i = 0; i < kBufferSize; i++) packet[i] = static_cast<unsigned char>(i);
  for (const auto& [index, value] : c.bytes) packet[index] = value;
  testing::internal::CaptureStdout();
  PrintPacket("P", packet.get(), kBufferSize, c.isCommand);
  return testing::internal::GetCapturedStdout();
}

// The header of a packet whose length, big-endian in bytes 4 and 5, is 0x000e = 14. The length
// counts from byte 6, so the frames end before byte 20.
const char kHead14[] = "P:\n\tHeader:   0x00 0x01 0x02 0x03 0x00 0x0e 0x06 0x07 \n";

// Command frames start at byte 8 with a four-byte head. A first byte of 0 is a read, the head
// alone; 1 is a write, with two data bytes for each register counted in the head's last byte. In
// the case of the cut head, 0x19 = 25 registers take 50 bytes, 12 to 61, so the next head starts
// at 62 with only two bytes left. A reply has no frames: its data is listed from byte 8 to the end
// of the length or of the buffer, whichever comes first.
const Case kCases[] = {
    {"length 2 has no frames",
     {{4, 0x00}, {5, 0x02}},
     1,
     "P:\n\tHeader:   0x00 0x01 0x02 0x03 0x00 0x02 0x06 0x07 \n\t(No frames)\n"},
    {"a reply of length 2 has no data either",
     {{4, 0x00}, {5, 0x02}},
     0,
     "P:\n\tHeader:   0x00 0x01 0x02 0x03 0x00 0x02 0x06 0x07 \n\t(No frames)\n"},
    {"a write and a read frame",
     {{4, 0x00},
      {5, 0x0e},
      {8, 0x01},
      {9, 0x03},
      {10, 0xe8},
      {11, 0x02},
      {16, 0x00},
      {17, 0x00},
      {18, 0x00},
      {19, 0x02}},
     1,
     std::string(kHead14) + "\tframe 00: 0x01 0x03 0xe8 0x02 0x0c 0x0d 0x0e 0x0f \n" +
         "\tframe 01: 0x00 0x00 0x00 0x02 \n"},
    {"a frame running past the length is shown whole and ends the listing",
     {{4, 0x00}, {5, 0x06}, {8, 0x01}, {11, 0x02}, {16, 0x00}},
     1,
     "P:\n\tHeader:   0x00 0x01 0x02 0x03 0x00 0x06 0x06 0x07 \n"
     "\tframe 00: 0x01 0x09 0x0a 0x02 0x0c 0x0d 0x0e 0x0f \n"},
    {"a head claiming more registers than the buffer holds stops at its end",
     {{4, 0xff}, {5, 0xff}, {8, 0x01}, {11, 0xc8}},
     1,
     "P:\n\tHeader:   0x00 0x01 0x02 0x03 0xff 0xff 0x06 0x07 \n"
     "\tframe 00: 0x01 0x09 0x0a 0xc8 " +
         Run(12, 64) + "\n"},
    {"read frames up to the buffer's end under a length beyond it",
     {{4, 0x10},
      {5, 0x00},
      {8, 0x00},
      {12, 0x00},
      {16, 0x00},
      {20, 0x00},
      {24, 0x00},
      {28, 0x00},
      {32, 0x00},
      {36, 0x00},
      {40, 0x00},
      {44, 0x00},
      {48, 0x00},
      {52, 0x00},
      {56, 0x00},
      {60, 0x00}},
     1,
     [] {
       std::string s = "P:\n\tHeader:   0x00 0x01 0x02 0x03 0x10 0x00 0x06 0x07 \n";
       char line[64];
       // Four-byte heads from byte 8 to the end of the 64 make (64 - 8) / 4 = 14 frames. Frame 1
       // starts at 12 and reads 0x00 0x0d 0x0e 0x0f.
       for (int frame = 0; frame < 14; frame++) {
         int at = 8 + 4 * frame;
         snprintf(line, sizeof(line), "\tframe %02d: 0x00 ", frame);
         s += line + Run(at + 1, at + 4) + "\n";
       }
       return s;
     }()},
    {"a head cut by the buffer's end shows the bytes that remain",
     {{4, 0x01}, {5, 0x00}, {8, 0x01}, {11, 0x19}, {62, 0x01}},
     1,
     "P:\n\tHeader:   0x00 0x01 0x02 0x03 0x01 0x00 0x06 0x07 \n"
     "\tframe 00: 0x01 0x09 0x0a 0x19 " +
         Run(12, 62) + "\n" + "\tframe 01: 0x01 0x3f \n"},
    {"reply data starts after the function code and follows the length",
     {{4, 0x00}, {5, 0x06}},
     0,
     "P:\n\tHeader:   0x00 0x01 0x02 0x03 0x00 0x06 0x06 0x07 \n"
     "\tdata:     0x08 0x09 0x0a 0x0b \n"},
    {"reply data ends at the buffer's end under a length beyond it",
     {{4, 0x10}, {5, 0x00}},
     0,
     "P:\n\tHeader:   0x00 0x01 0x02 0x03 0x10 0x00 0x06 0x07 \n"
     "\tdata:     " +
         Run(8, 64) + "\n"},
};

TEST(PacketPrinter, ListsWhatTheBufferHolds) {
  for (const Case& c : kCases) {
    EXPECT_EQ(Print(c), c.expected) << c.what;
  }
}

}  // namespace
