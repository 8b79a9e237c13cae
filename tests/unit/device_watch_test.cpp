// What the front panel and `control status` see of a device (Device::Peek,
// Device::ReportStream), on the stepped clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvd/protocol/register_map.h"
#include "qvd/protocol/values.h"
#include "stepped_device.h"

namespace qvd::device::testing {
namespace {

int Address(const char* name) { return proto::RegisterMap::Builtin().Find(name)->address; }

// The stream's counts as its buffer fills, overflows and is taken, and
// its newest scans, picked evenly and newest last.
TEST(DeviceWatch, TheStreamReportCountsScansBacklogAndSkips) {
  SteppedRig rig(Model::kN6);
  Client& c = rig.cl();
  StreamReport idle;
  rig.device().ReportStream(&idle, 16);
  EXPECT_EQ(idle.state, StreamReport::kIdle);

  ASSERT_EQ(c.Set("STREAM_BUFFER_SIZE_BYTES", 256), -1);  // 128 scans of one sample
  ASSERT_EQ(c.Set("STREAM_NUM_ADDRESSES", 1), -1);
  ASSERT_EQ(c.Set("STREAM_SCANLIST_ADDRESS0", Address("AIN0")), -1);
  ASSERT_EQ(c.Set("STREAM_SCANRATE_HZ", 1000), -1);
  ASSERT_EQ(c.Set("STREAM_ENABLE", 1), -1);
  rig.Step(0.0495);  // scans 0 to 49
  StreamReport r;
  rig.device().ReportStream(&r, 256);
  EXPECT_EQ(r.state, StreamReport::kRunning);
  EXPECT_EQ(r.rate, 1000);
  EXPECT_EQ(r.samples_per_scan, 1);
  EXPECT_EQ(r.scans, 50u);
  EXPECT_EQ(r.backlog, 50u);
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_EQ(r.recent.size(), 50u);

  rig.Step(0.25);  // 250 more: 128 fit
  r = {};
  rig.device().ReportStream(&r, 16);
  EXPECT_EQ(r.scans, 300u);
  EXPECT_EQ(r.backlog, 128u);
  EXPECT_EQ(r.skipped, 172u);
  EXPECT_EQ(r.recent.size(), 16u);  // 128 kept, every 8th

  // Taken, the scans leave the backlog, and stay for the plot.
  std::vector<uint8_t> buf(1 << 16);
  ASSERT_GT(rig.device().TakeStream(buf.data(), buf.size()), 0u);
  StreamReport after;
  rig.device().ReportStream(&after, 16);
  EXPECT_EQ(after.backlog, 0u);
  EXPECT_EQ(after.recent, r.recent);
}

// A read refused to a watcher leaves LAST_ERR_DETAIL as a program's last
// refusal left it, so that the program reads its own reason.
TEST(DeviceWatch, APeekLeavesTheLastRefusalAlone) {
  SteppedRig rig(Model::kN2);
  Client& c = rig.cl();
  ASSERT_NE(c.Set("AIN0_RANGE", 99), -1);
  const double code = c.Get("LAST_ERR_DETAIL");
  ASSERT_NE(code, 0);
  int missing = -1;  // a line the N2 does not have: its read is refused
  uint8_t bytes[4];
  for (int l = 22; l >= 0 && missing < 0; --l)
    if (rig.device().Peek(Address(("DIO" + std::to_string(l)).c_str()), 1, bytes) > 0) missing = l;
  ASSERT_GE(missing, 0);
  EXPECT_EQ(rig.device().Peek(Address("AIN0_RANGE"), 2, bytes), 0);
  EXPECT_EQ(proto::DecodeValue(proto::kFloat32, bytes), 10);
  EXPECT_EQ(c.Get("LAST_ERR_DETAIL"), code);
}

}  // namespace
}  // namespace qvd::device::testing
