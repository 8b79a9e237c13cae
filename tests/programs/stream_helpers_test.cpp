// What the stream helpers print and compute, against the in-process demo
// device where they write registers.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "QVD_StreamHelpers.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Four channels make three printed values: the last two are the low and high 16 bits of one 32-bit
// timer.
const char* const TIMER_NAMES[4] = {"AIN0", "FIO_STATE", "SYSTEM_TIMER_20HZ",
                                    "STREAM_DATA_CAPTURE_16"};

// The messages name the helpers' source file and line, wherever it was built.
bool NamesTheSource(const std::string& out, const std::string& message) {
  // regex_match must take in the whole text and . does not match a newline, so this holds only
  // when the message is the one line printed. message is itself a regular expression, hence the
  // escaped parentheses in the callers.
  return std::regex_match(out, std::regex(".*QVD_StreamHelpers\\.cpp:[0-9]+ - " + message + "\n"));
}

std::string PrintScans(const char* const* names, const double* buffer, int channels) {
  CaptureStdout();
  // The buffer holds a single scan although 500 are announced, so the tests rely on the helper
  // reading the first one alone.
  HardcodedPrintScans(names, buffer, 1, 500, channels, 0, 12);
  return GetCapturedStdout();
}

// 1234 is 0x04D2 and 5 goes above it: 5 << 16 | 0x04D2 = 0x504D2, padded with blanks to eight
// digits.
TEST(HardcodedPrintScansTest, JoinsTheTimerHalves) {
  const double scan[4] = {0.123, 255, 1234, 5};
  EXPECT_EQ(PrintScans(TIMER_NAMES, scan, 4),
            "devBacklog:    0 - QVDBacklog:   12  - 1 of 500 scans: \n"
            "  0.123 (AIN0),  255.000 (FIO_STATE),  0x   504D2 (SYSTEM_TIMER_20HZ)\n");
}

// The placeholder is -9999, whose low 16 bits are 65536 - 9999 = 55537 = 0xD8F1; both halves of
// the timer show them.
TEST(HardcodedPrintScansTest, PlaceholderScanKeepsTheLowBitsOfEachHalf) {
  const double scan[4] = {SKIPPED_SCAN_PLACEHOLDER, SKIPPED_SCAN_PLACEHOLDER,
                          SKIPPED_SCAN_PLACEHOLDER, SKIPPED_SCAN_PLACEHOLDER};
  EXPECT_EQ(PrintScans(TIMER_NAMES, scan, 4),
            "devBacklog:    0 - QVDBacklog:   12  - 1 of 500 scans: \n"
            " -9999.000 (AIN0), -9999.000 (FIO_STATE),  0xD8F1D8F1 (SYSTEM_TIMER_20HZ)\n");
}

TEST(HardcodedPrintScansTest, WrongChannelCountPrintsOnlyWhereItWasFound) {
  const double scan[4] = {0, 0, 0, 0};
  EXPECT_TRUE(NamesTheSource(PrintScans(TIMER_NAMES, scan, 3),
                             "HardcodedPrintScans\\(\\) - unexpected numChannelsPerScan: 3"));
}

TEST(HardcodedPrintScansTest, UnexpectedRegisterEndsTheScanLine) {
  const char* const names[4] = {"AIN0", "AIN1", "AIN2", "STREAM_DATA_CAPTURE_16"};
  const double scan[4] = {1, 2, 3, 4};
  const std::string out = PrintScans(names, scan, 4);
  const std::string start =
      "devBacklog:    0 - QVDBacklog:   12  - 1 of 500 scans: \n"
      "  1.000 (AIN0),  2.000 (AIN1),";
  // Stops the test when the start differs, since the substr below throws if out is shorter than
  // start.
  ASSERT_EQ(out.substr(0, start.size()), start);
  EXPECT_TRUE(NamesTheSource(
      out.substr(start.size()),
      "HardcodedPrintScans\\(\\) - unexpected register: AIN2 and/or STREAM_DATA_CAPTURE_16"));
}

struct SkippedCase {
  int channels;
  int scans;
  int placeholders;
  const char* printed;
};

// The placeholders are counted as values, while the printed share is of scans: 10 values over 2
// channels are 5 scans of 500, or 1.0 %.
TEST(CountSkippedScanValuesTest, CountsValuesAndReportsTheShare) {
  const SkippedCase cases[] = {
      {2, 500, 0, ""},
      {2, 500, 10,
       "****** 10 data values were placeholders for scans that were skipped ******\n"
       "****** 1.0 % of the scans were skipped ******\n"},
      {4, 3, 12,
       "****** 12 data values were placeholders for scans that were skipped ******\n"
       "****** 100.0 % of the scans were skipped ******\n"},
  };
  for (const SkippedCase& c : cases) {
    std::vector<double> buffer(c.channels * c.scans, 0.5);
    // Spread out, so that the count does not depend on where they are.
    for (int i = 0; i < c.placeholders; i++) {
      // For 10 in 1000 values the indices are 0, 100 and so on to 900; for 12 in 12, each one.
      // They stay distinct as long as placeholders does not exceed the buffer's size, and with 0
      // the loop and its division do not run.
      buffer[(size_t)i * buffer.size() / c.placeholders] = SKIPPED_SCAN_PLACEHOLDER;
    }
    CaptureStdout();
    EXPECT_EQ(CountSkippedScanValues(c.channels, c.scans, buffer.data()), c.placeholders);
    EXPECT_EQ(GetCapturedStdout(), c.printed) << c.placeholders << " placeholders";
  }
}

// The limit is channels times scans, 2 values here, and the placeholders begin just after it.
TEST(CountSkippedScanValuesTest, LooksOnlyAtTheScansItIsGiven) {
  const double buffer[4] = {0, 0, SKIPPED_SCAN_PLACEHOLDER, SKIPPED_SCAN_PLACEHOLDER};
  CaptureStdout();
  EXPECT_EQ(CountSkippedScanValues(2, 1, buffer), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(StreamReadSleepMsTest, MostOfABatchLessWhatTheLibraryHolds) {
  // A batch of 500 scans at 1000 per second takes 500 ms, and nine tenths of that is 450. With 250
  // scans already waiting, nine tenths of the missing 250 gives 225. At 451, past nine tenths of
  // the batch, the sleep is 0 although 49 scans are still to come. One scan at 2000 per second
  // would give 0.45 ms, which becomes 0.
  struct {
    int scansPerRead;
    double scanRate;
    int backlog;
    int sleepMs;
  } const cases[] = {
      {500, 1000.0, 0, 450}, {500, 1000.0, 250, 225}, {500, 1000.0, 451, 0},
      {50, 100.0, 0, 450},   {1, 2000.0, 0, 0},  // below 1 ms: no sleep at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamReadSleepMs(c.scansPerRead, c.scanRate, c.backlog), c.sleepMs)
        << c.scansPerRead << " scans at " << c.scanRate << ", backlog " << c.backlog;
  }
}

class StreamConfigurationTest : public testing::Test {
 protected:
  void SetUp() override { handle_ = OpenOrDie(QVD_dtDEMO, QVD_ctANY, "QVD_idANY"); }
  void TearDown() override { CloseOrDie(handle_); }

  int handle_ = 0;
};

TEST_F(StreamConfigurationTest, FullFormPrintsEachItemBeforeItsWrite) {
  CaptureStdout();
  // The range and the ending passed here appear in the output as 10.000000 and the closing blank
  // line.
  SetupStreamConfiguration(handle_, STREAM_CONFIG_TRIGGER | STREAM_CONFIG_CLOCK, 10.0, "\n\n");
  EXPECT_EQ(GetCapturedStdout(),
            "Writing configurations:\n"
            "    Ensuring triggered stream is disabled:    Setting STREAM_TRIGGER_INDEX to 0\n"
            "    Enabling internally-clocked stream:    Setting STREAM_CLOCK_SOURCE to 0\n"
            "    Setting STREAM_RESOLUTION_INDEX to 0\n"
            "    Setting STREAM_SETTLING_US to 0.000000\n"
            "    Setting AIN_ALL_RANGE to 10.000000\n"
            "    Setting AIN_ALL_NEGATIVE_CH to QVD_GND\n\n");
}

TEST_F(StreamConfigurationTest, FullFormLeavesOutTheItemsNotAskedFor) {
  const struct {
    int items;
    const char* itemLine;
  } cases[] = {
      {STREAM_CONFIG_TRIGGER,
       "    Ensuring triggered stream is disabled:    Setting STREAM_TRIGGER_INDEX to 0\n"},
      {STREAM_CONFIG_CLOCK,
       "    Enabling internally-clocked stream:    Setting STREAM_CLOCK_SOURCE to 0\n"},
  };
  for (const auto& c : cases) {
    CaptureStdout();
    // Without the last two arguments the range is written as 0 and the output ends in one newline.
    // The four settings after the item line are written for either item.
    SetupStreamConfiguration(handle_, c.items);
    EXPECT_EQ(GetCapturedStdout(), std::string("Writing configurations:\n") + c.itemLine +
                                       "    Setting STREAM_RESOLUTION_INDEX to 0\n"
                                       "    Setting STREAM_SETTLING_US to 0.000000\n"
                                       "    Setting AIN_ALL_RANGE to 0.000000\n"
                                       "    Setting AIN_ALL_NEGATIVE_CH to QVD_GND\n");
  }
}

TEST_F(StreamConfigurationTest, ShortFormWritesOnlyTriggerAndClock) {
  CaptureStdout();
  // The short form puts each write in brackets on its item's line, leaves out the other four
  // settings and ends with a blank line.
  SetupStreamConfiguration(handle_, STREAM_CONFIG_SHORT);
  EXPECT_EQ(GetCapturedStdout(),
            "Writing configurations:\n"
            "    Ensuring triggered stream is disabled. (Setting STREAM_TRIGGER_INDEX to 0)\n"
            "    Enabling internally-clocked stream. (Setting STREAM_CLOCK_SOURCE to 0)\n"
            "\n");
}

TEST_F(StreamConfigurationTest, NoStreamRunningMeansNothingToDisable) {
  CaptureStdout();
  DisableStreamIfEnabled(handle_);
  EXPECT_EQ(GetCapturedStdout(), "");
}

}  // namespace
