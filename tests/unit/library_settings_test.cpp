// The library's settings: what reads, what is refused, and the debug log
// that some of them drive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QuvaneM.h"
#include "config.h"
#include "log.h"

using namespace qvd;

namespace {

// A file that can't be opened yields an empty string, since the stream inserts nothing. The
// error-mode test and the writer-thread test lean on that: their log file may not exist yet when
// they read it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Settings, EveryListedParameterReads) {
  const char* numbers[] = {
      "QVD_LIBRARY_VERSION",
      "QVD_STREAM_TRANSFERS_PER_SECOND",
      "QVD_ALLOWS_AUTO_CONDENSE_ADDRESSES",
      "QVD_ALLOWS_AUTO_MULTIPLE_FEEDBACKS",
      "QVD_AUTO_RECONNECT_STICKY_CONNECTION",
      "QVD_AUTO_RECONNECT_STICKY_SERIAL",
      "QVD_ETHERNET_OPEN_TIMEOUT_MS",
      "QVD_ETHERNET_SEND_RECEIVE_TIMEOUT_MS",
      "QVD_OLD_FIRMWARE_CHECK",
      "QVD_RETRY_ON_TRANSACTION_ID_MISMATCH",
      "QVD_USB_SEND_RECEIVE_TIMEOUT_MS",
      "QVD_WIFI_OPEN_TIMEOUT_MS",
      "QVD_WIFI_SEND_RECEIVE_TIMEOUT_MS",
      "QVD_DEBUG_LOG_MODE",
      "QVD_DEBUG_LOG_LEVEL",
      "QVD_DEBUG_LOG_FILE_MAX_SIZE",
      "QVD_DEBUG_LOG_BUFFER_MAX_SIZE",
      "QVD_DEBUG_LOG_SLEEP_TIME_MS",
  };
  for (const char* name : numbers) {
    // A negative start value makes the range check catch a Read that reports success without
    // storing anything.
    double v = -1;
    EXPECT_EQ(Config::Get().Read(name, &v), 0) << name;
    EXPECT_GE(v, 0) << name;
  }
  for (const char* name :
       {"QVD_ERROR_CONSTANTS_FILE", "QVD_MODBUS_MAP_CONSTANTS_FILE", "QVD_DEBUG_LOG_FILE"}) {
    std::string text = "unset";
    EXPECT_EQ(Config::Get().ReadString(name, &text), 0) << name;
  }
}

// Each group is written once and its members read back, then one member is written by itself: with
// 777 in the group and 5 in the first member, the second must still read 777.
TEST(Settings, GroupsSetEachTransportsTimeout) {
  struct Case {
    const char* group;
    std::vector<const char*> members;
  } cases[] = {
      {"QVD_SEND_RECEIVE_TIMEOUT_MS",
       {"QVD_USB_SEND_RECEIVE_TIMEOUT_MS", "QVD_ETHERNET_SEND_RECEIVE_TIMEOUT_MS",
        "QVD_WIFI_SEND_RECEIVE_TIMEOUT_MS"}},
      {"QVD_OPEN_TCP_DEVICE_TIMEOUT_MS",
       {"QVD_ETHERNET_OPEN_TIMEOUT_MS", "QVD_WIFI_OPEN_TIMEOUT_MS"}},
  };
  for (const Case& c : cases) {
    std::vector<double> old;
    for (const char* m : c.members) old.push_back(Config::Get().Number(m));
    ASSERT_EQ(Config::Get().Write(c.group, 777), 0) << c.group;
    for (const char* m : c.members) EXPECT_EQ(Config::Get().Number(m), 777) << m;
    // The lock-free copy has to follow the ordinary value. In the second case both are 777; in the
    // first this timeout is outside the group, so both must still show the old value.
    EXPECT_EQ(Config::Value(LockFreeParam::kEthernetOpenTimeoutMs),
              static_cast<int>(Config::Get().Number("QVD_ETHERNET_OPEN_TIMEOUT_MS")));
    // One transport alone, then back as it was.
    ASSERT_EQ(Config::Get().Write(c.members[0], 5), 0);
    EXPECT_EQ(Config::Get().Number(c.members[0]), 5);
    EXPECT_EQ(Config::Get().Number(c.members[1]), 777);
    // Restored member by member, as the old values may have differed before the group write made
    // them equal.
    for (size_t i = 0; i < old.size(); ++i) Config::Get().Write(c.members[i], old[i]);
  }
}

TEST(Settings, ValuesOutOfRangeAreRefusedAndChangeNothing) {
  const std::pair<const char*, double> refused[] = {
      {"QVD_SEND_RECEIVE_TIMEOUT_MS", -1},
      {"QVD_OPEN_TCP_DEVICE_TIMEOUT_MS", -100},
      {"QVD_USB_SEND_RECEIVE_TIMEOUT_MS", -1},
      {"QVD_ETHERNET_SEND_RECEIVE_TIMEOUT_MS", 2.5},
      {"QVD_WIFI_OPEN_TIMEOUT_MS", NAN},
      {"QVD_ETHERNET_OPEN_TIMEOUT_MS", INFINITY},
      {"QVD_ALLOWS_AUTO_CONDENSE_ADDRESSES", 2},
      {"QVD_ALLOWS_AUTO_MULTIPLE_FEEDBACKS", 0.5},
      {"QVD_AUTO_RECONNECT_STICKY_CONNECTION", -1},
      {"QVD_AUTO_RECONNECT_STICKY_SERIAL", 3},
      {"QVD_OLD_FIRMWARE_CHECK", 1.5},
      {"QVD_RETRY_ON_TRANSACTION_ID_MISMATCH", 2},
      {"QVD_DEBUG_LOG_MODE", 0},
      {"QVD_DEBUG_LOG_MODE", 4},
      {"QVD_DEBUG_LOG_MODE", 2.5},
      {"QVD_DEBUG_LOG_LEVEL", 0},
      {"QVD_DEBUG_LOG_LEVEL", 11},
      {"QVD_DEBUG_LOG_FILE_MAX_SIZE", 0},
      {"QVD_DEBUG_LOG_BUFFER_MAX_SIZE", 0},
      {"QVD_DEBUG_LOG_SLEEP_TIME_MS", -5},
  };
  // These five cover the members of both groups, so a group write that stored some members before
  // refusing the value would show here.
  const char* watched[] = {"QVD_USB_SEND_RECEIVE_TIMEOUT_MS",
                           "QVD_ETHERNET_SEND_RECEIVE_TIMEOUT_MS",
                           "QVD_WIFI_SEND_RECEIVE_TIMEOUT_MS", "QVD_ETHERNET_OPEN_TIMEOUT_MS",
                           "QVD_WIFI_OPEN_TIMEOUT_MS"};
  for (const auto& [name, value] : refused) {
    // The name may be a group or a single setting; whatever Number gives for it must be the same
    // afterwards.
    const double before = Config::Get().Number(name);
    std::vector<double> others;
    for (const char* w : watched) others.push_back(Config::Get().Number(w));
    EXPECT_EQ(Config::Get().Write(name, value), QVDE_INVALID_VALUE) << name << " " << value;
    EXPECT_EQ(Config::Get().Number(name), before) << name;
    for (size_t i = 0; i < others.size(); ++i)
      EXPECT_EQ(Config::Get().Number(watched[i]), others[i]) << name << " changed " << watched[i];
  }
  // The edges themselves are taken.
  for (const auto& [name, value] : std::vector<std::pair<const char*, double>>{
           {"QVD_DEBUG_LOG_LEVEL", 1}, {"QVD_DEBUG_LOG_LEVEL", 10}, {"QVD_DEBUG_LOG_MODE", 3}})
    EXPECT_EQ(Config::Get().Write(name, value), 0) << name << " " << value;
  // The loop above ends on mode 3, so the mode has to go back to 1 or later tests would run with
  // the log on.
  Config::Get().Write("QVD_DEBUG_LOG_MODE", 1);
}

// A log file of the test's own; every setting back to its default after.
class DebugLogTest : public ::testing::Test {
 protected:
  // The mode is left alone here, so each test sets its sizes and level first and turns the log on
  // itself.
  void SetUp() override {
    ASSERT_EQ(Config::Get().WriteString("QVD_DEBUG_LOG_FILE", path_), 0);
    Config::Get().Write("QVD_DEBUG_LOG_LEVEL", kLogDebug);
  }
  // The order counts: switching the mode off writes pending entries, so the files are removed
  // last. Removed earlier, they could come back with that write and be found by the next test,
  // which uses the same path.
  void TearDown() override {
    Config::Get().Write("QVD_DEBUG_LOG_MODE", 1);
    Config::Get().WriteString("QVD_DEBUG_LOG_FILE", "");
    Config::Get().Write("QVD_DEBUG_LOG_LEVEL", 10);
    Config::Get().Write("QVD_DEBUG_LOG_FILE_MAX_SIZE", 1048576);
    Config::Get().Write("QVD_DEBUG_LOG_BUFFER_MAX_SIZE", 1024);
    std::remove(path_.c_str());
    std::remove((path_ + ".1").c_str());
  }
  // The process id keeps two test programs running at the same time apart; within one process
  // every test gets the same name.
  const std::string path_ =
      (std::filesystem::temp_directory_path() / ("qvd-log-" + std::to_string(getpid()) + ".txt"))
          .string();
};

// With level 5 an entry of 4 is dropped and one of 5 is kept, so the level itself is included.
TEST_F(DebugLogTest, ContinuousModeKeepsWhatIsAtOrAboveTheLevel) {
  ASSERT_EQ(Config::Get().Write("QVD_DEBUG_LOG_MODE", 2), 0);
  ASSERT_EQ(Config::Get().Write("QVD_DEBUG_LOG_LEVEL", 5), 0);
  Log(4, "below the level");
  Log(5, "at the level");
  Log(kLogError, "an error");
  LogFailure("QVD_read_by_name", QVDE_RECONNECT_FAILED);
  // A change of the log's settings writes what is pending first.
  ASSERT_EQ(Config::Get().Write("QVD_DEBUG_LOG_MODE", 1), 0);
  Log(kLogError, "while off");
  // Had the entry logged in mode 1 been queued, this would put it in the file, where the last
  // check looks for it.
  FlushLog();
  const std::string text = ReadAll(path_);
  EXPECT_EQ(text.find("below the level"), std::string::npos) << text;
  EXPECT_NE(text.find("[5] at the level\n"), std::string::npos) << text;
  EXPECT_NE(text.find("an error"), std::string::npos) << text;
  EXPECT_NE(text.find("QVD_read_by_name failed: 1239 QVDE_RECONNECT_FAILED"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("while off"), std::string::npos) << text;
}

// A buffer of three entries and five calls leave calls 3, 4 and 5, as each new entry pushes out
// the oldest. They stay in memory until LogFailure, which brings them out oldest first with the
// error after them.
TEST_F(DebugLogTest, ErrorModeWritesTheLastEntriesThenTheError) {
  ASSERT_EQ(Config::Get().Write("QVD_DEBUG_LOG_BUFFER_MAX_SIZE", 3), 0);
  ASSERT_EQ(Config::Get().Write("QVD_DEBUG_LOG_MODE", 3), 0);
  for (int i = 1; i <= 5; ++i) Log(kLogDebug, ("call " + std::to_string(i)).c_str());
  FlushLog();
  EXPECT_EQ(ReadAll(path_), "") << "nothing before an error";
  LogFailure("QVD_eWriteName", QVDE_NO_RESPONSE_BYTES_RECEIVED);
  FlushLog();
  const std::string text = ReadAll(path_);
  const size_t c3 = text.find("call 3\n"), c5 = text.find("call 5\n"),
               err = text.find("QVD_eWriteName failed: 1263");
  EXPECT_EQ(text.find("call 2\n"), std::string::npos) << text;
  ASSERT_NE(c3, std::string::npos) << text;
  ASSERT_NE(c5, std::string::npos) << text;
  ASSERT_NE(err, std::string::npos) << text;
  EXPECT_LT(c3, c5);
  EXPECT_LT(c5, err);
  // What was written is not written again at the next error.
  LogFailure("QVD_eWriteName", QVDE_NO_RESPONSE_BYTES_RECEIVED);
  FlushLog();
  const std::string again = ReadAll(path_);
  // The search starts one past the first hit, so it can find nothing but a second copy.
  EXPECT_EQ(again.find("call 3\n", c3 + 1), std::string::npos) << again;
}

// Forty entries of at least 14 characters come to 560 bytes or more, past the 300 one file may
// hold, so older entries have to move to the file ending in .1.
TEST_F(DebugLogTest, TheFileNeverGrowsPastItsLimit) {
  constexpr int kMax = 300;
  ASSERT_EQ(Config::Get().Write("QVD_DEBUG_LOG_FILE_MAX_SIZE", kMax), 0);
  ASSERT_EQ(Config::Get().Write("QVD_DEBUG_LOG_MODE", 2), 0);
  for (int i = 0; i < 40; ++i) {
    Log(kLogError, ("entry number " + std::to_string(i)).c_str());
    if (i % 7 == 0) FlushLog();
  }
  Log(kLogError, std::string(2 * kMax, 'x').c_str());  // longer than a whole file
  Log(kLogError, "the last entry");
  FlushLog();
  for (const std::string& p : {path_, path_ + ".1"}) {
    ASSERT_TRUE(std::filesystem::exists(p)) << p;
    EXPECT_LE(std::filesystem::file_size(p), static_cast<uintmax_t>(kMax)) << p;
  }
  // The oversized entry must not keep later ones out, and the newest entry belongs in the current
  // file, not the older one.
  EXPECT_NE(ReadAll(path_).find("the last entry"), std::string::npos);
}

TEST_F(DebugLogTest, AFailingCallWritesWhatLedUpToIt) {
  ASSERT_EQ(QVD_WriteLibraryConfigS("QVD_DEBUG_LOG_MODE", 3), 0);
  int address = 0, type = 0;
  ASSERT_EQ(QVD_NameToAddress("DAC0", &address, &type), 0);
  // The handle was not opened by this test. The call fails on it, and that failure brings out the
  // successful lookup logged before it.
  EXPECT_EQ(QVD_eWriteName(987654, "DAC0", 4.321), QVDE_INVALID_HANDLE);
  ASSERT_EQ(QVD_WriteLibraryConfigS("QVD_DEBUG_LOG_MODE", 1), 0);
  const std::string text = ReadAll(path_);
  const size_t lookup = text.find("QVD_NameToAddress: 0\n");
  const size_t failure = text.find("QVD_eWriteName failed: 1220 QVDE_INVALID_HANDLE\n");
  ASSERT_NE(lookup, std::string::npos) << text;
  ASSERT_NE(failure, std::string::npos) << text;
  EXPECT_LT(lookup, failure);
  EXPECT_EQ(text.find("4.321"), std::string::npos) << "no value is ever logged: " << text;
}

// There is no FlushLog and no change of mode after the entry, so the text has to reach the file
// through the writer thread alone.
TEST_F(DebugLogTest, TheWriterThreadWritesWithoutBeingAsked) {
  ASSERT_EQ(Config::Get().Write("QVD_DEBUG_LOG_SLEEP_TIME_MS", 10), 0);
  ASSERT_EQ(Config::Get().Write("QVD_DEBUG_LOG_MODE", 2), 0);
  Log(kLogError, "on its own");
  // Waits for the entry, however long the writer takes.
  while (ReadAll(path_).find("on its own") == std::string::npos) usleep(1000);
  // TearDown does not touch the sleep time, so it is put back here.
  Config::Get().Write("QVD_DEBUG_LOG_SLEEP_TIME_MS", 50);
}

}  // namespace
