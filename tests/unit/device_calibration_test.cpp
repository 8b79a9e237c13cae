// Calibration memory as a host reads it: the record from its start in
// reads of up to 13 values, per-unit constants, and the memory's edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "device_test_client.h"
#include "qvd/protocol/calibration.h"

namespace qvd::device::testing {
namespace {

constexpr uint32_t kStart = proto::kCalibrationAddress;

size_t Floats(Model m) {
  return m == Model::kN2 ? proto::kN2CalibrationFloats : proto::kN6CalibrationFloats;
}

Reply ReadData(Client& cl, int values) {
  return cl.Read(R("CAL_MEMORY_READ_DATA").address, 2 * values);
}

std::vector<float> Floats(const Reply& r) {
  std::vector<float> v;
  for (size_t i = 0; i + 4 <= r.data.size(); i += 4)
    v.push_back(proto::Float32FromBytes(&r.data[i]));
  return v;
}

// The whole record, each chunk from the address written for it.
std::vector<float> Record(Client& cl, Model m) {
  std::vector<float> record;
  for (size_t at = 0; at < Floats(m); at += 13) {
    EXPECT_EQ(cl.Set("CAL_MEMORY_READ_ADDRESS", kStart + 4.0 * at), -1);
    const Reply r = ReadData(cl, static_cast<int>(std::min<size_t>(13, Floats(m) - at)));
    EXPECT_EQ(r.exception, -1);
    const std::vector<float> chunk = Floats(r);
    record.insert(record.end(), chunk.begin(), chunk.end());
  }
  return record;
}

std::vector<float> RecordOf(Model m, uint32_t serial) {
  DeviceOptions o;
  o.serial = serial;
  auto d = Make(m, o);
  Client cl(*d);
  return Record(cl, m);
}

TEST(DeviceCalibration, RecordFromTheStartAddressWithAutoIncrement) {
  for (Model m : {Model::kN6, Model::kN2}) {
    SCOPED_TRACE(ModelName(m));
    auto d = Make(m);
    Client cl(*d);
    const std::vector<float> record = Record(cl, m);
    ASSERT_EQ(record.size(), Floats(m));
    EXPECT_EQ(cl.Get("CAL_MEMORY_READ_ADDRESS"), kStart + 4.0 * Floats(m));

    // Set once, then read on: the address moves with each read.
    ASSERT_EQ(cl.Set("CAL_MEMORY_READ_ADDRESS", kStart), -1);
    std::vector<float> continued;
    for (size_t at = 0; at < Floats(m); at += 13) {
      const std::vector<float> chunk =
          Floats(ReadData(cl, static_cast<int>(std::min<size_t>(13, Floats(m) - at))));
      continued.insert(continued.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(continued, record);

    // The widest input range's slope: about 20 V over 65536 counts; each
    // narrower range a tenth of the one before (N6).
    EXPECT_GT(record[0], 2.5e-4f);
    EXPECT_LT(record[0], 4e-4f);
    if (m == Model::kN6) {
      for (int range = 1; range < 4; ++range)
        EXPECT_NEAR(record[4 * range] * 10 / record[4 * (range - 1)], 1, 0.01) << range;
    }
  }
}

TEST(DeviceCalibration, ConstantsAreTheUnitsOwn) {
  for (Model m : {Model::kN6, Model::kN2}) {
    SCOPED_TRACE(ModelName(m));
    const std::vector<float> a = RecordOf(m, 470012345), b = RecordOf(m, 470012346);
    EXPECT_EQ(RecordOf(m, 470012345), a);
    size_t differ = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      differ += a[i] != b[i];
      // Close to each other all the same: a unit's small deviations.
      EXPECT_NEAR(a[i], b[i], 0.003 * std::max(std::abs(a[i]), std::abs(b[i]))) << i;
    }
    EXPECT_EQ(differ, a.size());
  }
}

TEST(DeviceCalibration, ReadsOutsideTheMemoryAreRefused) {
  const int refused =
      Ex(proto::RegisterMap::Builtin().ErrorNamed("QVDE_CAL_MEMORY_UNMAPPED")->code);
  for (Model m : {Model::kN6, Model::kN2}) {
    SCOPED_TRACE(ModelName(m));
    const uint32_t end = kStart + 4 * static_cast<uint32_t>(Floats(m));
    const struct {
      const char* what;
      uint32_t address;
      int registers;
      bool served;
    } cases[] = {
        {"last word", end - 4, 2, true},
        {"13 values", kStart, 26, true},
        {"one past the end", end, 2, false},
        {"straddling the end", end - 4, 4, false},
        {"14 values", kStart, 28, false},
        {"below the start", kStart - 4, 2, false},
        {"not on a word boundary", kStart + 2, 2, false},
        {"half a word", kStart, 1, false},
        {"address 0", 0, 2, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto d = Make(m);
      Client cl(*d);
      ASSERT_EQ(cl.Set("CAL_MEMORY_READ_ADDRESS", c.address), -1);
      const Reply r = cl.Read(R("CAL_MEMORY_READ_DATA").address, c.registers);
      if (c.served) {
        EXPECT_EQ(r.exception, -1);
        EXPECT_EQ(r.data.size(), 2u * c.registers);
        EXPECT_EQ(cl.Get("CAL_MEMORY_READ_ADDRESS"), c.address + 2.0 * c.registers);
      } else {
        EXPECT_EQ(r.exception, refused);
        EXPECT_EQ(cl.Get("CAL_MEMORY_READ_ADDRESS"), c.address);
      }
    }
  }
  // The last word holds the record's last float: I_Bias, a tiny current.
  auto d = Make(Model::kN6);
  Client cl(*d);
  ASSERT_EQ(cl.Set("CAL_MEMORY_READ_ADDRESS", kStart + 4 * 40), -1);
  const std::vector<float> last = Floats(ReadData(cl, 1));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_GT(last[0], 0);
  EXPECT_LT(last[0], 1e-6f);
}

}  // namespace
}  // namespace qvd::device::testing
