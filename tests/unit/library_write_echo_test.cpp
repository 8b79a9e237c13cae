// A write's reply echoes the address and register count it wrote; the
// library trusts a write only when both match, so a device that wrote
// somewhere else, or less, is never taken for a success.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "QuvaneM.h"
#include "library_fake_device.h"

using qvd::test::FakeDevice;
using Bytes = FakeDevice::Bytes;

namespace {

constexpr uint32_t kSerial = 470900001;

TEST(WriteEcho, OnlyTheEchoOfWhatWasWrittenIsASuccess) {
  struct Case {
    const char* what;
    size_t byte;  // of the reply, 0: left alone
    uint8_t flip;
    int want;
  } cases[] = {
      {"echo as sent", 0, 0, 0},
      {"address, low byte", 9, 0x01, QVDE_MALFORMED_RESPONSE},
      {"address, high byte", 8, 0x40, QVDE_MALFORMED_RESPONSE},
      {"count, low byte", 11, 0x03, QVDE_MALFORMED_RESPONSE},
      {"count, high byte", 10, 0x01, QVDE_MALFORMED_RESPONSE},
  };
  for (const Case& c : cases) {
    FakeDevice device(kSerial, [&](const Bytes& req) {
      Bytes reply = FakeDevice::Correct(req);
      if (c.byte && req[7] == 16) reply[c.byte] ^= c.flip;
      return reply;
    });
    ASSERT_TRUE(device.ok()) << device.error();
    int h = 0;
    ASSERT_EQ(QVD_Open(QVD_dtANY, QVD_ctUSB, device.serial_text().c_str(), &h), 0) << c.what;
    // Two registers, so that a count of one is as wrong as any other.
    EXPECT_EQ(QVD_eWriteName(h, "TEST_UINT32", 0x00011170), c.want) << c.what;
    EXPECT_EQ(QVD_Close(h), 0);

    // The device was asked for exactly that write.
    const std::vector<Bytes> seen = device.requests();
    ASSERT_EQ(seen.size(), 1u) << c.what;
    const Bytes& req = seen[0];
    const Bytes want_pdu{16, 0xD7, 0x50, 0, 2, 4, 0x00, 0x01, 0x11, 0x70};  // 55120, 2 registers
    ASSERT_EQ(req.size(), 7 + want_pdu.size()) << c.what;
    EXPECT_EQ(Bytes(req.begin() + 7, req.end()), want_pdu) << c.what;
  }
}

TEST(WriteEcho, EveryChunkOfASplitWriteIsChecked) {
  // 14 floats do not fit one 64-byte USB packet: the second request's echo lies.
  FakeDevice device(kSerial, [&](const Bytes& req) {
    Bytes reply = FakeDevice::Correct(req);
    if (req[7] == 16 && (req[8] << 8 | req[9]) != 480) reply[11] ^= 0x01;
    return reply;
  });
  ASSERT_TRUE(device.ok()) << device.error();
  int h = 0;
  ASSERT_EQ(QVD_Open(QVD_dtANY, QVD_ctUSB, device.serial_text().c_str(), &h), 0);
  std::vector<double> settling(14, 100);
  int error_address = -2;
  EXPECT_EQ(QVD_eWriteNameArray(h, "AIN0_SETTLING_US", 14, settling.data(), &error_address),
            QVDE_MALFORMED_RESPONSE);
  EXPECT_EQ(error_address, 480);
  EXPECT_EQ(device.requests().size(), 2u);
  QVD_Close(h);
}

}  // namespace
