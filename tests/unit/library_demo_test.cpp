// The demo device module and its loader; the handle table; and what a warm
// register call allocates (nothing).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QuvaneM.h"
#include "counting_new.h"
#include "demo.h"
#include "qvd/protocol/demo_module.h"

namespace qvd {
namespace {

// Drives the demo device at two levels: directly, through the function table that the module's
// entry fills in, and through the public QVD_ calls on a handle opened as QVD_dtDEMO. The direct
// tests hand over raw Modbus TCP bytes and check how the module is searched for and what is logged
// when it cannot be loaded. The handle tests check that a closed number stays dead, even with a
// second thread still calling on it. The last test warms up each kind of call, then compares a
// global allocation counter before and after ten repeats.
TEST(DemoModuleTest, TheEntryMakesADeviceThatAnswersRequests) {
  qvd_demo_device_create_fn create = DemoEntry();
  ASSERT_NE(create, nullptr);
  qvd_demo_device d{};
  ASSERT_EQ(create(0, &d), 0);
  EXPECT_EQ(d.serial, 470000001u);  // the N6's default
  EXPECT_NE(d.stream_take, nullptr);
  // Read SERIAL_NUMBER (60028, two registers).
  const uint8_t request[] = {0, 9, 0, 0, 0, 6, 1, 3, 0xEA, 0x7C, 0, 2};
  uint8_t reply[64] = {};
  // The 13 bytes are the 7-byte Modbus TCP header, the function, the byte count and two registers
  // of 2 bytes each.
  ASSERT_EQ(d.process(d.device, request, sizeof request, reply, sizeof reply), 13u);
  const uint8_t expected[] = {0, 9, 0, 0, 0, 7, 1, 3, 4, 0x1C, 0x03, 0xA1, 0x81};  // 470000001
  EXPECT_EQ(std::vector<uint8_t>(reply, reply + 13), std::vector<uint8_t>(expected, expected + 13));
  d.destroy(d.device);

  qvd_demo_device other{};
  ASSERT_EQ(create(470000042, &other), 0);
  EXPECT_EQ(other.serial, 470000042u);
  other.destroy(other.device);
}

TEST(DemoModuleTest, IsLookedForBesideTheLibraryThenByName) {
  const std::vector<std::string> paths = DemoModuleCandidates();
  ASSERT_GE(paths.size(), 2u);
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is compared.
  EXPECT_EQ(paths.front().substr(paths.front().rfind('/') + 1), QVD_DEMO_DEVICE_MODULE);
  EXPECT_EQ(paths.back(), QVD_DEMO_DEVICE_MODULE);
}

TEST(DemoModuleTest, WithoutTheModuleADemoOpenFailsAndSaysWhy) {
  // The process id keeps test processes running at the same time from sharing a log.
  const std::string log = "/tmp/qvd-demo-test-" + std::to_string(getpid()) + ".log";
  ASSERT_EQ(QVD_WriteLibraryConfigStringS("QVD_DEBUG_LOG_FILE", log.c_str()), 0);
  ASSERT_EQ(QVD_WriteLibraryConfigS("QVD_DEBUG_LOG_MODE", 2), 0);
  EXPECT_EQ(LoadDemoEntry({"/nonexistent/" QVD_DEMO_DEVICE_MODULE}), nullptr);
  std::shared_ptr<Session> s;
  EXPECT_EQ(OpenDemo(nullptr, 0, &s), QVDE_DEVICE_NOT_FOUND);
  EXPECT_EQ(s, nullptr);
  // Set before the log is read back, so that later tests do not run in mode 2.
  QVD_WriteLibraryConfigS("QVD_DEBUG_LOG_MODE", 1);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(log.c_str());
  EXPECT_NE(text.str().find("demo device: cannot load " QVD_DEMO_DEVICE_MODULE), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("no device module"), std::string::npos) << text.str();
}

// The in-process device finds its script runner from the module's place
// (lib/ beside bin/), whatever the program's directory.
TEST(DemoModuleTest, ItsScriptsRun) {
  int h = 0;
  ASSERT_EQ(QVD_Open(QVD_dtDEMO, QVD_ctANY, "ANY", &h), 0);
  // sizeof counts the terminating NUL, so 12 bytes are announced and then sent; the size and the
  // data have to agree.
  const char source[] = "print('hi')";
  ASSERT_EQ(QVD_eWriteName(h, "LUA_SOURCE_SIZE", sizeof source), 0);
  ASSERT_EQ(QVD_eWriteNameByteArray(h, "LUA_SOURCE_WRITE", sizeof source, source, nullptr), 0);
  // Enabled before the run, because the script's output is read back through the debug registers
  // below.
  ASSERT_EQ(QVD_eWriteName(h, "LUA_DEBUG_ENABLE", 1), 0);
  ASSERT_EQ(QVD_eWriteName(h, "LUA_RUN", 1), 0);
  double run = 1, n = 0;
  // Starting run at 1 gets the loop going. The 1 ms sleeps let a script take about ten seconds
  // before the check below fails.
  for (int i = 0; i < 10000 && run != 0; ++i) {
    ASSERT_EQ(QVD_read_by_name(h, "LUA_RUN", &run), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(run, 0);
  ASSERT_EQ(QVD_read_by_name(h, "LUA_DEBUG_NUM_BYTES", &n), 0);
  char out[64] = {};
  // Checked before the read, since n becomes the number of bytes written into out.
  ASSERT_LT(n, sizeof out);
  ASSERT_EQ(QVD_read_by_nameByteArray(h, "LUA_DEBUG_DATA", static_cast<int>(n), out, nullptr), 0);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "hi\n");
  QVD_Close(h);
}

TEST(HandleTableTest, ANumberIsNeverGivenOutTwice) {
  int first = 0, second = 0;
  ASSERT_EQ(QVD_Open(QVD_dtDEMO, QVD_ctANY, "ANY", &first), 0);
  ASSERT_EQ(QVD_Close(first), 0);
  ASSERT_EQ(QVD_Open(QVD_dtDEMO, QVD_ctANY, "ANY", &second), 0);
  // Greater, not merely different: numbers rise, so a stale handle cannot come to mean a newer
  // device.
  EXPECT_GT(second, first);
  double v = 0;
  EXPECT_EQ(QVD_read_by_name(first, "SERIAL_NUMBER", &v), QVDE_INVALID_HANDLE);
  EXPECT_EQ(QVD_Close(first), QVDE_INVALID_HANDLE);
  EXPECT_EQ(QVD_read_by_name(second, "SERIAL_NUMBER", &v), 0);
  EXPECT_EQ(v, 470000001);
  EXPECT_EQ(QVD_Close(second), 0);
}

TEST(HandleTableTest, ClosingWhileAnotherThreadCallsEndsItsCallsCleanly) {
  int h = 0;
  ASSERT_EQ(QVD_Open(QVD_dtDEMO, QVD_ctANY, "ANY", &h), 0);
  std::atomic<bool> started{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    for (;;) {
      double v = 0;
      const int rc = QVD_read_by_name(h, "SERIAL_NUMBER", &v);
      // Set only after a call has returned, so the close below meets a reader that is already in
      // its loop.
      started = true;
      // The loop's only way out. Until then each call must succeed with the right serial number;
      // any other error, or a wrong value, is counted.
      if (rc == QVDE_INVALID_HANDLE) return;
      if (rc != 0 || v != 470000001) ++wrong;
    }
  });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(QVD_Close(h), 0);
  // The reader uses this function's locals by reference, so it must end before they go and before
  // wrong is judged.
  reader.join();
  EXPECT_EQ(wrong, 0);
}

// Allocations over n calls of f, after one call to warm up.
template <class F>
long AllocationsOf(int n, F f) {
  // Kept outside the count, so that whatever the first call sets up is not charged to the later
  // ones.
  EXPECT_EQ(f(), 0);
  const long before = g_allocations.load();
  // The check runs inside the counted stretch, so a passing EXPECT_EQ must not allocate either.
  for (int i = 0; i < n; ++i) EXPECT_EQ(f(), 0);
  return g_allocations.load() - before;
}

TEST(WarmCallsTest, AllocateNothing) {
  int h = 0;
  ASSERT_EQ(QVD_Open(QVD_dtDEMO, QVD_ctANY, "ANY", &h), 0);
  double v = 0;
  EXPECT_EQ(AllocationsOf(10, [&] { return QVD_read_by_name(h, "SERIAL_NUMBER", &v); }), 0);
  EXPECT_EQ(AllocationsOf(10, [&] { return QVD_eWriteName(h, "TEST_UINT16", 7); }), 0);

  const char* three[] = {"SERIAL_NUMBER", "PRODUCT_ID", "AIN0"};
  double values[3] = {};
  EXPECT_EQ(AllocationsOf(10, [&] { return QVD_multi_read_by_name(h, 3, three, values, nullptr); }),
            0);
  const char* writes[] = {"TEST_UINT16", "DAC0"};
  const double written[] = {5, 1.5};
  EXPECT_EQ(
      AllocationsOf(10, [&] { return QVD_multi_write_by_name(h, 2, writes, written, nullptr); }),
      0);

  const char* eight[] = {"DAC0",       "TEST_UINT16",      "TEST_UINT16", "SERIAL_NUMBER",
                         "PRODUCT_ID", "FIRMWARE_VERSION", "AIN0",        "AIN1"};
  const int eight_writes[] = {1, 1, 0, 0, 0, 0, 0, 0},
            ones[20] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  // One array carries values both ways: slots 0 and 1 are written to DAC0 and TEST_UINT16, and the
  // other six receive reads.
  double batch[8] = {2.5, 4660};
  EXPECT_EQ(
      AllocationsOf(
          10,
          [&] { return QVD_names_batch_demo(h, 8, eight, eight_writes, ones, batch, nullptr); }),
      0);
  // TEST_UINT16 last held 5, so 4660 shows that the batch's write reached the register and the
  // read filled its own slot.
  EXPECT_EQ(batch[2], 4660);

  // Twenty two-register reads take two 64-byte packets.
  const char* twenty[20];
  for (const char*& n : twenty) n = "AIN0";
  // At 8 head bytes and 4 per frame, 14 reads fill the first packet (8 + 14*4 = 64) and the other
  // six go in the second.
  const int reads[20] = {};
  double ain[20] = {};
  EXPECT_EQ(AllocationsOf(
                10, [&] { return QVD_names_batch_demo(h, 20, twenty, reads, ones, ain, nullptr); }),
            0);

  const char bytes[] = "abc";
  // Only 'a' and 'b' are sent, which fill the one 16-bit register.
  EXPECT_EQ(AllocationsOf(
                10, [&] { return QVD_eWriteNameByteArray(h, "TEST_UINT16", 2, bytes, nullptr); }),
            0);

  int addresses[2], types[2];
  const char* names[2] = {"DAC0", "AIN0"};
  // Names are resolved once, outside the count; the calls below work from addresses alone.
  ASSERT_EQ(QVD_NamesToAddresses(2, names, addresses, types), 0);
  const int fb_writes[2] = {1, 0};
  const double fb_values[2] = {2.5, 0};
  unsigned char command[64];
  EXPECT_EQ(AllocationsOf(10,
                          [&] {
                            // Passed by pointer, so it is set afresh for each build. The command
                            // is rebuilt too, because the exchange puts the reply in the same
                            // buffer.
                            int frames = 2;
                            int rc = QVD_AddressesToMBFB(64, addresses, types, fb_writes, ones,
                                                         fb_values, &frames, command);
                            // A build error is returned first, so a command that was not built is
                            // never sent.
                            return rc ? rc : QVD_MBFBComm(h, 1, command, nullptr);
                          }),
            0);
  EXPECT_EQ(QVD_Close(h), 0);
}

}  // namespace
}  // namespace qvd
