/*
 * Exercises the stream frame codec, the check that frames follow each other in one stream, and the
 * arithmetic between counts and volts. Header fills in a frame header, Encode turns it into bytes
 * with a computable sample pattern, and Decode gives the decoder a chosen number of those bytes.
 * The frame tests go from one frame's exact bytes to several frames in a row, then to cut or
 * altered ones. The calibration tests first check which constants are picked from a record, then
 * sweep the conversions over the whole count range and past its ends. No state passes from one
 * test to another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "qvd/protocol/calibration.h"
#include "qvd/protocol/stream_frame.h"

using namespace qvd::proto;

namespace {

// Leaves device_backlog at the struct's own default; a test that needs it sets it afterwards. The
// defaults describe a running stream of two samples a scan with nothing skipped.
StreamFrameHeader Header(uint32_t sequence, uint64_t first_scan, uint16_t scans,
                         uint16_t samples_per_scan = 2, uint32_t skipped = 0,
                         StreamStatus status = StreamStatus::kRunning) {
  StreamFrameHeader h;
  h.status = status;
  h.sequence = sequence;
  h.first_scan = first_scan;
  h.skipped = skipped;
  h.scans = scans;
  h.samples_per_scan = samples_per_scan;
  return h;
}

// Sample i is i * 257 + 1, so for i below 255 its high byte is i and its low byte i + 1. The two
// bytes differ, which lets a swapped byte order or a shifted payload show up. At i = 255 the sum
// is 65536 and the cast wraps it to 0; readers of the pattern must apply the same cast.
std::vector<uint8_t> Encode(const StreamFrameHeader& h) {
  std::vector<uint16_t> samples(size_t{h.scans} * h.samples_per_scan);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i * 257 + 1);
  std::vector<uint8_t> out(kMaxStreamFrame);
  // The buffer starts at the largest frame and shrinks to the length the encoder returns. A
  // refused header returns 0 and so yields an empty vector.
  out.resize(EncodeStreamFrame(h, samples.data(), out.data(), out.size()));
  return out;
}

// Returns the verdict alone, because the payload pointer would refer to the local copy that dies
// here. size must not exceed bytes.size(), or the copy itself would read out of range.
StreamDecode Decode(const std::vector<uint8_t>& bytes, size_t size) {
  // Exactly size bytes on the heap, so that a read past them is caught.
  const std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + static_cast<long>(size));
  StreamFrameHeader h;
  const uint8_t* payload = nullptr;
  size_t frame_size = 0;
  return DecodeStreamFrame(exact.data(), exact.size(), &h, &payload, &frame_size);
}

// Pins the layout with literal bytes, so encoder and decoder cannot drift together unnoticed.
// Magic is at 0, version at 2, status at 3, sequence at 4, first_scan at 8, skipped at 16,
// device_backlog at 20, scans at 24 and samples_per_scan at 26. The samples start at 28, and two
// of them make 32 bytes.
TEST(StreamFrame, LayoutIsBigEndianAsDocumented) {
  StreamFrameHeader h =
      Header(0x01020304, 0x0000000500000006, 1, 2, 7, StreamStatus::kBurstComplete);
  h.device_backlog = 8;
  const uint16_t samples[] = {0xABCD, 0x0102};
  uint8_t out[64];
  ASSERT_EQ(EncodeStreamFrame(h, samples, out, sizeof out), 32u);
  const std::vector<uint8_t> expected = {0x51, 0x53, 1, 1, 1, 2, 3,    4,    0, 0, 0,
                                         5,    0,    0, 0, 6, 0, 0,    0,    7, 0, 0,
                                         0,    8,    0, 1, 0, 2, 0xAB, 0xCD, 1, 2};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), expected);
}

TEST(StreamFrame, RoundTripsFrameAfterFrame) {
  // The sequence number needs all 32 bits and first_scan more than 32, so a signed or narrowed
  // field would come back changed.
  StreamFrameHeader big =
      Header(4000000000u, (uint64_t{3} << 32) + 17, 128, 128, 99, StreamStatus::kRunning);
  big.device_backlog = 123456;
  // The last two frames hold no scans: they are a header alone, and the sample vector behind them
  // is empty, so its data() may be null.
  const std::vector<StreamFrameHeader> headers = {big, Header(1, 5, 1, 1),
                                                  Header(2, 6, 0, 0, 4, StreamStatus::kStopped),
                                                  Header(3, 6, 0, 3, 0, StreamStatus::kReset)};
  std::vector<uint8_t> stream;
  for (const auto& h : headers) {
    const auto one = Encode(h);
    ASSERT_EQ(one.size(), kStreamHeaderSize + 2u * h.scans * h.samples_per_scan);
    stream.insert(stream.end(), one.begin(), one.end());
  }
  size_t at = 0;
  for (const auto& want : headers) {
    StreamFrameHeader got;
    const uint8_t* payload = nullptr;
    size_t size = 0;
    // The decoder gets everything that is left, not one frame, so it has to take the frame's
    // length from the header. The size it reports is the step to the next frame.
    ASSERT_EQ(DecodeStreamFrame(stream.data() + at, stream.size() - at, &got, &payload, &size),
              StreamDecode::kFrame);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.sequence, want.sequence);
    EXPECT_EQ(got.first_scan, want.first_scan);
    EXPECT_EQ(got.skipped, want.skipped);
    EXPECT_EQ(got.device_backlog, want.device_backlog);
    EXPECT_EQ(got.scans, want.scans);
    EXPECT_EQ(got.samples_per_scan, want.samples_per_scan);
    // The payload points into the caller's buffer rather than to a copy, so it is valid only as
    // long as that buffer.
    EXPECT_EQ(payload, stream.data() + at + kStreamHeaderSize);
    for (size_t i = 0; i < size_t{got.scans} * got.samples_per_scan; ++i)
      ASSERT_EQ(StreamSample(payload, i), static_cast<uint16_t>(i * 257 + 1)) << i;
    at += size;
  }
  EXPECT_EQ(at, stream.size());
}

TEST(StreamFrame, EncodingRefusesWhatNoFrameHolds) {
  // The 128 extra samples cover the case one scan too large, so even an encoder that failed to
  // refuse it would read within the vector. The doubled output buffer ensures that space is not
  // the reason for a refusal.
  const std::vector<uint16_t> samples(kMaxStreamFrameSamples + 128);
  std::vector<uint8_t> out(2 * kMaxStreamFrame);
  auto encode = [&](const StreamFrameHeader& h, size_t cap) {
    return EncodeStreamFrame(h, samples.data(), out.data(), cap);
  };
  EXPECT_EQ(encode(Header(0, 0, 1, kMaxStreamSamplesPerScan + 1), out.size()), 0u);
  EXPECT_EQ(encode(Header(0, 0, kMaxStreamFrameSamples / 128 + 1, 128), out.size()), 0u);
  EXPECT_EQ(encode(Header(0, 0, 1, 0), out.size()), 0u);  // scans of no samples
  // Two scans of two samples take 8 bytes after the header: 7 is one short here, and the last
  // check of this test shows that exactly 8 is enough.
  EXPECT_EQ(encode(Header(0, 0, 2, 2), kStreamHeaderSize + 7), 0u);
  EXPECT_EQ(EncodeStreamFrame(Header(0, 0, 2, 2), nullptr, out.data(), out.size()), 0u);
  EXPECT_EQ(encode(Header(0, 0, kMaxStreamFrameSamples / 128, 128), kMaxStreamFrame),
            kMaxStreamFrame);
  EXPECT_EQ(encode(Header(0, 0, 2, 2), kStreamHeaderSize + 8), kStreamHeaderSize + 8);
}

// The first frame is 28 + 3 * 5 * 2 = 58 bytes, so the prefixes of 0 to 57 bytes must ask for
// more. The second has no payload and is complete with its last header byte.
TEST(StreamFrame, EveryPrefixNeedsMore) {
  for (const auto& h : {Header(0, 0, 3, 5), Header(9, 1, 0, 0, 0, StreamStatus::kStopped)}) {
    const auto frame = Encode(h);
    for (size_t n = 0; n < frame.size(); ++n)
      ASSERT_EQ(Decode(frame, n), StreamDecode::kNeedMore) << n << " of " << frame.size();
    EXPECT_EQ(Decode(frame, frame.size()), StreamDecode::kFrame);
  }
}

TEST(StreamFrame, LyingInputIsMalformed) {
  struct Case {
    const char* what;
    size_t at;  // the byte changed
    uint8_t value;
    // A size equal to the header's means that no payload is given. The verdict must then come from
    // the header alone, as a decoder waiting for the samples would answer kNeedMore.
    size_t size;  // bytes given to the decoder
  } cases[] = {
      // Judged as soon as the field is in, without waiting for the rest.
      {"magic", 0, 0x52, 2},
      {"magic", 1, 0x00, 2},
      {"version", 2, 2, 3},
      {"version", 2, 0, 3},
      {"status", 3, 4, 4},
      {"status", 3, 0xFF, kStreamHeaderSize},
      {"samples per scan above the most", 27, kMaxStreamSamplesPerScan + 1, kStreamHeaderSize},
      {"more samples than a frame holds", 24, 0x02, kStreamHeaderSize},  // 513 scans of 40
      {"scans of no samples", 27, 0, kStreamHeaderSize},
  };
  // One scan of 40 samples has scans = 0x0001 at bytes 24 and 25, so writing 0x02 to byte 24 makes
  // 0x0201, or 513 scans. Byte 27 is the low byte of samples_per_scan, whose high byte is 0.
  const auto frame = Encode(Header(0, 0, 1, 40));
  for (const Case& c : cases) {
    auto bad = frame;
    bad[c.at] = c.value;
    EXPECT_EQ(Decode(bad, c.size), StreamDecode::kMalformed) << c.what << " at " << c.at;
  }
}

// A header that claims more samples than arrive is no frame yet, and the
// decoder reads nothing beyond what it was given.
TEST(StreamFrame, ALengthBeyondWhatIsSentIsNotTrusted) {
  auto frame = Encode(Header(0, 0, 4, 2));
  // 100 scans of 2 samples stay within a frame's limit, so the header is plausible and the answer
  // is to wait, not kMalformed.
  frame[25] = 100;  // claims 100 scans; 4 are there
  EXPECT_EQ(Decode(frame, frame.size()), StreamDecode::kNeedMore);
}

// The steps run in order on one StreamSequence, so each depends on those before it. A refused
// frame must change nothing: after the gap at number 2, number 1 is still the one expected, and
// next_scan stays at 10. An accepted frame needs first_scan = next_scan + skipped: 20 + 5 = 25,
// and its 10 scans move next_scan to 35.
TEST(StreamSequence, FollowsOneStreamAndRefusesWhatBreaksIt) {
  using F = StreamSequence::Fault;
  struct Step {
    const char* what;
    StreamFrameHeader h;
    F fault;
    uint64_t next_scan;  // after the step
  } steps[] = {
      {"a first frame must be number 0", Header(1, 0, 10), F::kSequence, 0},
      {"first", Header(0, 0, 10), F::kNone, 10},
      {"repeated", Header(0, 0, 10), F::kSequence, 10},
      {"a gap", Header(2, 10, 10), F::kSequence, 10},
      {"scans overlap", Header(1, 9, 10), F::kScanIndex, 10},
      {"next", Header(1, 10, 10), F::kNone, 20},
      {"scans missing, none said skipped", Header(2, 25, 10), F::kScanIndex, 20},
      {"skipped, wrong first scan", Header(2, 24, 10, 2, 5), F::kScanIndex, 20},
      {"skipped, first scan right after", Header(2, 25, 10, 2, 5), F::kNone, 35},
      {"wider scans", Header(3, 35, 10, 3), F::kShape, 35},
      {"a frame of no scans has no width", Header(3, 37, 0, 0, 2), F::kNone, 37},
      {"the end", Header(4, 37, 3, 2, 0, StreamStatus::kBurstComplete), F::kNone, 40},
      {"after the end", Header(5, 40, 1), F::kAfterEnd, 40},
  };
  // The 2 is the stream's samples per scan, which is why the step with 3 is a shape fault.
  StreamSequence seq(2);
  for (const Step& s : steps) {
    EXPECT_EQ(seq.Accept(s.h), s.fault) << s.what;
    EXPECT_EQ(seq.next_scan(), s.next_scan) << s.what;
  }
  EXPECT_TRUE(seq.ended());
  // The other two ending statuses close a stream as well, even in a first frame that carries no
  // scans.
  for (StreamStatus end : {StreamStatus::kStopped, StreamStatus::kReset}) {
    StreamSequence other(1);
    ASSERT_EQ(other.Accept(Header(0, 0, 0, 1, 0, end)), F::kNone);
    EXPECT_TRUE(other.ended());
    EXPECT_EQ(other.Accept(Header(1, 0, 0, 1)), F::kAfterEnd);
  }
}

// N6: the high-speed constants of the four ranges, then the high-resolution
// ones, four floats each; N2: two per range. Each float here tells where
// it lies in the record.
TEST(Calibration, ConstantsComeFromTheirPlaceInTheRecord) {
  // With element i holding i + 1, an expected value is the constant's place counted from 1. Range
  // 0.01 is the fourth, so its high-resolution set begins at 16 + 3 * 4 + 1 = 29. Resolutions 0, 1
  // and 8 take the high-speed set, 9 and 12 the other. Ranges given as 0.1f or 0.01f differ
  // slightly from the double values and must still match.
  float n6[kN6CalibrationFloats], n2[kN2CalibrationFloats];
  for (size_t i = 0; i < kN6CalibrationFloats; ++i) n6[i] = static_cast<float>(i + 1);
  for (size_t i = 0; i < kN2CalibrationFloats; ++i) n2[i] = static_cast<float>(i + 1);
  struct Case {
    bool n2;
    int ain;
    double range;
    int resolution;
    double first;  // positive slope; the other three follow it
  } cases[] = {
      {false, 0, 10, 0, 1},     {false, 5, 1, 8, 5},   {false, 0, 0.1f, 1, 9},
      {false, 13, 0.01, 0, 13}, {false, 0, 10, 9, 17}, {false, 2, 0.01f, 12, 29},
  };
  for (const Case& c : cases) {
    const AinCalibration k = AinCalibrationFor(n6, c.n2, c.ain, c.range, c.resolution);
    EXPECT_EQ(k.positive_slope, c.first) << c.range << " " << c.resolution;
    EXPECT_EQ(k.negative_slope, c.first + 1);
    EXPECT_EQ(k.center, c.first + 2);
    EXPECT_EQ(k.offset, c.first + 3);
  }
  for (int ain : {0, 3, 4, 13}) {
    const AinCalibration k = AinCalibrationFor(n2, true, ain, 10, 0);
    // AIN0 to AIN3 have a pair each, so AIN3 starts at 2 * 3 + 1 = 7; AIN4 and AIN13 share the
    // fifth pair, at 9. The pair is slope and offset, so both slopes are equal and the center is
    // 0.
    const double first = ain < 4 ? 2 * ain + 1 : 9;
    EXPECT_EQ(k.positive_slope, first) << ain;
    EXPECT_EQ(k.negative_slope, first);
    EXPECT_EQ(k.center, 0);
    EXPECT_EQ(k.offset, first + 1);
  }
}

TEST(Calibration, CountsAndVoltsRoundTripWithinHalfACount) {
  // Slopes a little apart on each side of the centre, as factories measure them.
  const AinCalibration ranges[] = {
      {3.1580e-4, 3.1620e-4, 33470.5, -0.0123},   // 10 V
      {3.1590e-5, 3.1610e-5, 33471.0, 0.0004},    // 1 V
      {3.1600e-6, 3.1650e-6, 33469.0, -0.00002},  // 0.1 V
      {3.1650e-7, 3.1550e-7, 33473.0, 0.000001},  // 0.01 V
      {3.2000e-4, 3.2000e-4, 0, -10.3},           // N2: counts from 0
  };
  for (const AinCalibration& c : ranges) {
    for (int n = 0; n <= 65535; ++n)
      ASSERT_EQ(VoltsToCounts(c, CountsToVolts(c, static_cast<uint16_t>(n))), n)
          << c.positive_slope;
    const double low = CountsToVolts(c, 0), high = CountsToVolts(c, 65535);
    for (int i = 0; i <= 10000; ++i) {
      const double v = low + (high - low) * i / 10000;
      const double back = CountsToVolts(c, VoltsToCounts(c, v));
      // The centre count lies at the offset voltage, so the side of the offset that v is on
      // decides which slope sets the size of a count. The factor 1 + 1e-9 leaves room for
      // floating-point rounding at exact halves.
      const double slope = v - c.offset >= 0 ? c.positive_slope : c.negative_slope;
      ASSERT_LE(std::fabs(back - v), slope / 2 * (1 + 1e-9)) << v;
    }
    // Beyond either end: the end's count.
    EXPECT_EQ(VoltsToCounts(c, high + (high - low)), 65535);
    EXPECT_EQ(VoltsToCounts(c, high + c.positive_slope), 65535);
    EXPECT_EQ(VoltsToCounts(c, low - (high - low)), 0);
    EXPECT_EQ(VoltsToCounts(c, low - c.negative_slope), 0);
  }
}

TEST(Calibration, HalfACountRoundsAwayFromZero) {
  // With this calibration volts equal counts, so the table shows the rounding and the limits
  // alone. 0.49999999999999994 is the largest double below 0.5: adding 0.5 and truncating would
  // give 1, because the sum rounds up to 1.0. -0.5 gives 0 since results below the range are held
  // at its end, and NaN gives 0 too.
  const AinCalibration unit{1, 1, 0, 0};  // a count a volt
  const struct {
    double volts;
    int counts;
  } cases[] = {
      {0.49999999999999994, 0},
      {0.5, 1},
      {1.5, 2},
      {2.5, 3},
      {2.4999999999999996, 2},
      {32767.5, 32768},
      {65534.49999, 65534},
      {65534.5, 65535},
      {1e300, 65535},
      {-0.5, 0},
      {-1e300, 0},
      {std::nan(""), 0},
  };
  const CountsMaker maker(unit);
  for (const auto& c : cases) {
    EXPECT_EQ(VoltsToCounts(unit, c.volts), c.counts) << c.volts;
    EXPECT_EQ(maker(c.volts), c.counts) << c.volts;
  }
}

// The stream's counts by reciprocal: the same as by division, at every half
// count, a unit in the last place and a little more on either side of it,
// between two halves, and with slopes that are none.
TEST(Calibration, ACountsMakerGivesTheDividedCounts) {
  // The last two sets have a slope of zero, a negative one and a NaN. There the reciprocal is
  // useless or infinite, yet both ways of converting must still agree.
  const AinCalibration cals[] = {
      {3.1580e-4, 3.1620e-4, 33470.5, -0.0123}, {3.1650e-7, 3.1550e-7, 33473.0, 0.000001},
      {3.2000e-4, 3.2000e-4, 0, -10.3},         {0, 3.1620e-4, 33470.5, 0},
      {-1e-4, std::nan(""), 33470.5, 0},
  };
  for (const AinCalibration& c : cals) {
    const CountsMaker maker(c);
    // Starting at -2 and ending at 65537 takes the halves past both ends, so the limiting is
    // compared along with the rounding.
    for (int n = -2; n <= 65537; ++n) {
      for (const double side : {c.negative_slope, c.positive_slope}) {
        // The voltage midway between counts n and n + 1, where the smallest error in a reciprocal
        // could tip the result to the other count. Both slopes are tried on both sides of the
        // centre.
        const double half = c.offset + (n + 0.5 - c.center) * side;
        const double below = std::nextafter(half, -HUGE_VAL),
                     above = std::nextafter(half, HUGE_VAL);
        for (const double v : {below, half, above, half - side / 4, half + side / 4,
                               half - side / 1000, half + side / 1000})
          ASSERT_EQ(maker(v), VoltsToCounts(c, v)) << c.positive_slope << " " << n << " " << v;
      }
    }
    for (const double v : {HUGE_VAL, -HUGE_VAL, std::nan(""), 0.0, c.offset, 1e300, -1e300})
      EXPECT_EQ(maker(v), VoltsToCounts(c, v)) << v;
  }
}

}  // namespace
