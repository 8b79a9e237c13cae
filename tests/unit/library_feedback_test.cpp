// The feedback module: how many frames a packet takes, and the commands
// programs build, exchange and read back themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QuvaneM.h"
#include "feedback.h"
#include "qvd/device/device.h"
#include "session.h"
#include "transport.h"

namespace qvd {
namespace {

struct FillCase {
  size_t max_packet;
  bool write;
  int registers;
  size_t offered;
  size_t taken;
};

// Requests carry 4 head bytes per frame and a write's data; replies a read's data.
TEST(PacketFillTest, TakesWhatFitsBothWaysAndNoMoreThanAByteCanIndex) {
  const FillCase cases[] = {
      {64, false, 2, 20, 14},      // 8 + 14*4 = 64 each way
      {64, true, 2, 20, 7},        // 8 + 7*(4+4) = 64
      {64, false, 25, 5, 1},       // the reply: 8 + 2*50 > 64 for two, one fits
      {64, true, 28, 1, 0},        // 8 + 4 + 56 = 68
      {1040, false, 1, 300, 255},  // both fit 258 frames: the frame index is one byte
      {1040, true, 1, 300, 172},   // 8 + 172*6 = 1040
  };
  for (const FillCase& c : cases) {
    PacketFill fill(c.max_packet);
    size_t n = 0;
    while (n < c.offered && fill.Take(c.write, c.registers)) ++n;
    EXPECT_EQ(fill.frames(), c.taken)
        << c.max_packet << (c.write ? " write " : " read ") << c.registers;
    EXPECT_EQ(n, c.taken);
  }
  // One that does not fit leaves the packet as it was.
  PacketFill fill(64);
  ASSERT_TRUE(fill.Take(false, 20));
  EXPECT_FALSE(fill.Take(false, 20));
  EXPECT_TRUE(fill.Take(false, 8));
  EXPECT_EQ(fill.frames(), 2u);
}

// DAC0 (1000, FLOAT32) written with 2.5, AIN0 (0, FLOAT32) read.
const int kAddresses[] = {1000, 0};
const int kTypes[] = {QVD_FLOAT32, QVD_FLOAT32};
const int kWrites[] = {1, 0};
const int kCounts[] = {1, 1};
const CommandFrames kDacAin{2, kAddresses, kTypes, kWrites, kCounts};

TEST(FeedbackCommandTest, BuildsTheFramesWithTheirData) {
  const double values[] = {2.5, 0};
  uint8_t command[64] = {};
  int taken = 0;
  ASSERT_EQ(BuildCommand(kDacAin, values, sizeof command, &taken, command), 0);
  EXPECT_EQ(taken, 2);
  const uint8_t expected[] = {
      0, 0,    0,    0, 0,    14,   1, 76,  // head: length 14, unit 1, function 76
      1, 0x03, 0xE8, 2, 0x40, 0x20, 0, 0,   // write DAC0: 2.5
      0, 0,    0,    2};                    // read AIN0
  EXPECT_EQ(std::vector<uint8_t>(command, command + sizeof expected),
            std::vector<uint8_t>(expected, expected + sizeof expected));
}

TEST(FeedbackCommandTest, TakesOnlyTheFramesThatFit) {
  const double values[] = {2.5, 0};
  uint8_t command[64] = {};
  int taken = 0;
  // 8 + 8 for the write; the read's 4 more do not fit 19 bytes.
  ASSERT_EQ(BuildCommand(kDacAin, values, 19, &taken, command), 0);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(command[5], 10);  // length: unit, function and one write frame
  EXPECT_EQ(BuildCommand(kDacAin, values, 15, &taken, command), QVDE_BUFFER_TOO_SMALL);
}

TEST(FeedbackCommandTest, RefusesFramesItCannotSend) {
  const double values[] = {2.5, 0};
  uint8_t command[64] = {};
  int taken = 0;
  const int bad_type[] = {QVD_FLOAT32, 77};
  EXPECT_EQ(BuildCommand({2, kAddresses, bad_type, kWrites, kCounts}, values, 64, &taken, command),
            QVDE_INVALID_DATA_TYPE);
  const int bad_address[] = {1000, 70000};
  EXPECT_EQ(BuildCommand({2, bad_address, kTypes, kWrites, kCounts}, values, 64, &taken, command),
            QVDE_INVALID_ADDRESS);
  const int uint16[] = {QVD_UINT16, QVD_FLOAT32};
  const double negative[] = {-1, 0};
  EXPECT_EQ(BuildCommand({2, kAddresses, uint16, kWrites, kCounts}, negative, 64, &taken, command),
            QVDE_INVALID_VALUE);
}

class FeedbackExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device::DeviceOptions o;
    std::string message;
    std::shared_ptr<device::Device> dev(device::Device::Create(o, &message));
    HandleInfo info;
    info.max_bytes = kUsbMaxPacket;
    session_ = std::make_unique<Session>(ConnectInProcess(dev), info, nullptr);
  }
  std::unique_ptr<Session> session_;
};

TEST_F(FeedbackExchangeTest, TheReplyReplacesTheCommandAndGivesTheReadValues) {
  double values[] = {2.5, 0};
  uint8_t command[64] = {};
  int taken = 0;
  ASSERT_EQ(BuildCommand(kDacAin, values, sizeof command, &taken, command), 0);
  int error_address = -1;
  ASSERT_EQ(ExchangeCommand(*session_, 1, command, &error_address), 0);
  EXPECT_EQ(command[7], 76);
  EXPECT_EQ(command[5], 6);  // unit, function and AIN0's four bytes
  values[1] = -1;
  ASSERT_EQ(ReadReply(command, kDacAin, values), 0);
  EXPECT_EQ(values[0], 2.5);          // a write frame's place is left alone
  EXPECT_NEAR(values[1], 2.5, 0.05);  // DAC0 drives AIN0 on the default bench
  EXPECT_EQ(error_address, -1);
}

TEST_F(FeedbackExchangeTest, ARefusedFrameNamesItsAddress) {
  const int addresses[] = {55110, 60028};  // TEST_UINT16, then SERIAL_NUMBER (read-only)
  const int types[] = {QVD_UINT16, QVD_UINT32};
  const int writes[] = {1, 1};
  const double values[] = {7, 1};
  uint8_t command[64] = {};
  int taken = 0;
  ASSERT_EQ(BuildCommand({2, addresses, types, writes, kCounts}, values, 64, &taken, command), 0);
  int error_address = -1;
  EXPECT_EQ(ExchangeCommand(*session_, 1, command, &error_address), QVDE_REGISTER_READ_ONLY);
  EXPECT_EQ(error_address, 60028);
}

TEST_F(FeedbackExchangeTest, RefusesWhatIsNotAFeedbackCommand) {
  uint8_t command[64] = {0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2};  // function 3
  EXPECT_EQ(ExchangeCommand(*session_, 1, command, nullptr), QVDE_INVALID_COUNT);
  uint8_t ragged[64] = {0, 0, 0, 0, 0, 5, 1, 76, 0, 0, 0};  // a frame cut short
  EXPECT_EQ(ExchangeCommand(*session_, 1, ragged, nullptr), QVDE_INVALID_COUNT);
}

TEST(FeedbackReplyTest, ChecksFunctionAndLength) {
  double values[2] = {};
  const uint8_t ok[] = {0, 1, 0, 0, 0, 6, 1, 76, 0x40, 0x20, 0, 0};
  ASSERT_EQ(ReadReply(ok, kDacAin, values), 0);
  EXPECT_EQ(values[1], 2.5);
  const uint8_t function[] = {0, 1, 0, 0, 0, 6, 1, 3, 0x40, 0x20, 0, 0};
  EXPECT_EQ(ReadReply(function, kDacAin, values), QVDE_FUNCTION_MISMATCH);
  const uint8_t length[] = {0, 1, 0, 0, 0, 4, 1, 76, 0x40, 0x20};
  EXPECT_EQ(ReadReply(length, kDacAin, values), QVDE_LENGTH_MISMATCH);
}

}  // namespace
}  // namespace qvd
