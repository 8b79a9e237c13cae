// The C API as a program sees it, registered once per transport as libiio
// registers its API tests per backend: the in-process demo device, and a
// device hosted in this process behind its emulated USB interface and its
// loopback Ethernet interface.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "QuvaneM.h"
#include "qvd/device/host.h"

namespace fs = std::filesystem;
using qvd::device::Host;
using qvd::device::HostOptions;
using qvd::device::Model;

namespace {

// How the suite reaches its device, and what differs by that.
struct Transport {
  // It becomes part of the test's name, which GoogleTest builds from letters, digits and
  // underscores only, so it must keep to those and differ from the other entries.
  const char* name;  // ends the test's name; its CTest label in lower case
  bool hosted;       // a Host serves it; else the in-process demo device
  int open_device_type, open_connection_type;
  int device_type, connection_type, max_bytes;  // as the handle reports them
  const char* timeout_setting;
};

// GoogleTest finds this by argument-dependent lookup and uses it where it prints the parameter;
// without it the struct would be shown as raw bytes.
void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

// The first pair of types is what QVD_Open is asked for, the second what the handle must then
// report. The demo is opened with any connection and reports USB; the hosted devices are opened as
// any type and report an N6. The setting named last must be the timeout of the connection
// reported, since RawRequestAndFeedbackPacket shortens it.
const Transport kTransports[] = {
    {"Demo", false, QVD_dtDEMO, QVD_ctANY, QVD_dtDEMO, QVD_ctUSB, 64,
     "QVD_USB_SEND_RECEIVE_TIMEOUT_MS"},
    {"Usb", true, QVD_dtANY, QVD_ctUSB, QVD_dtN6, QVD_ctUSB, 64, "QVD_USB_SEND_RECEIVE_TIMEOUT_MS"},
    {"Ethernet", true, QVD_dtANY, QVD_ctETHERNET, QVD_dtN6, QVD_ctETHERNET, 1040,
     "QVD_ETHERNET_SEND_RECEIVE_TIMEOUT_MS"},
};

// One library setting changed for a scope.
class ScopedSetting {
 public:
  // The old value is read before the new one is written, so that the destructor can put it back.
  // Only the pointer to the name is kept, so the string must outlive the scope.
  ScopedSetting(const char* name, double value) : name_(name) {
    QVD_ReadLibraryConfigS(name, &old_);
    QVD_WriteLibraryConfigS(name, value);
  }
  ~ScopedSetting() { QVD_WriteLibraryConfigS(name_, old_); }

 private:
  const char* name_;
  double old_ = 0;
};

// GoogleTest builds a fresh fixture for each test, so no handle, host or directory passes from one
// to the next. The library's settings and the environment belong to the process and do carry over.
class CApi : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    const Transport& t = GetParam();
    if (t.hosted) {
      // A registry of its own, so that parallel tests never see each other's devices.
      static int counter = 0;
      // The process id separates test processes running side by side, the counter the hosted tests
      // of one process, which get directories ending in -0, -1 and so on.
      dir_ = fs::temp_directory_path() /
             ("qvd-api-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
      fs::create_directories(dir_);
      // The library and the host must be given the same directory, and before QVD_Open, which
      // looks there for devices.
      setenv("QVD_DEVICE_DIR", dir_.c_str(), 1);
      HostOptions o;
      o.device.model = Model::kN6;
      o.port = 0;
      o.registry_dir = dir_.string();
      std::string error, notes;
      // A fatal failure here leaves SetUp and skips the test's body, but TearDown still runs, with
      // h_ still 0.
      ASSERT_TRUE(host_.Start(o, &error, &notes)) << error;
    }
    ASSERT_EQ(QVD_Open(t.open_device_type, t.open_connection_type, "QVD_idANY", &h_), 0);
  }
  void TearDown() override {
    // The handle is closed while its host still runs; the directory goes last, once the host has
    // stopped using it. An empty dir_ marks the demo, which has neither.
    QVD_Close(h_);
    if (!dir_.empty()) {
      host_.Stop();
      fs::remove_all(dir_);
    }
  }
  // EXPECT and not ASSERT: a fatal assertion returns without a value, so it compiles only in
  // functions that return void. On failure the caller gets 0.
  int Serial() {
    int serial = 0;
    EXPECT_EQ(QVD_GetHandleInfo(h_, nullptr, nullptr, &serial, nullptr, nullptr, nullptr), 0);
    return serial;
  }
  int h_ = 0;
  fs::path dir_;
  Host host_;
};

TEST_P(CApi, HandleInfoTellsTheConnection) {
  const Transport& t = GetParam();
  // ip starts at -1, so the 0 expected over USB must have been written by the call.
  int dt = 0, ct = 0, serial = 0, ip = -1, port = 0, max = 0;
  ASSERT_EQ(QVD_GetHandleInfo(h_, &dt, &ct, &serial, &ip, &port, &max), 0);
  EXPECT_EQ(dt, t.device_type);
  EXPECT_EQ(ct, t.connection_type);
  EXPECT_EQ(max, t.max_bytes);
  // The demo never starts host_, so it has no record to compare with.
  if (t.hosted) {
    EXPECT_EQ(serial, static_cast<int>(host_.records()[0].serial));
  }
  if (t.connection_type == QVD_ctETHERNET) {
    char text[QVD_IPv4_STRING_SIZE];
    QVD_NumberToIP(static_cast<unsigned>(ip), text);
    EXPECT_EQ(text, host_.records()[0].ethernet_ip);
    EXPECT_EQ(port, host_.records()[0].ethernet_port);
  } else {
    EXPECT_EQ(ip, 0);
  }
  double sn = 0;
  ASSERT_EQ(QVD_read_by_name(h_, "SERIAL_NUMBER", &sn), 0);
  EXPECT_EQ(sn, serial);
  // Absent out-parameters are allowed.
  EXPECT_EQ(QVD_GetHandleInfo(h_, &dt, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_P(CApi, BatchWritesThenReadsInOneCall) {
  const char* names[] = {"DAC0",          "TEST_UINT16", "TEST_UINT16",
                         "SERIAL_NUMBER", "PRODUCT_ID",  "FIRMWARE_VERSION"};
  // Frames run in order within the call: frame 2 reads 12345 only if frame 1 has already written
  // it.
  int writes[] = {1, 1, 0, 0, 0, 0};
  int counts[] = {1, 1, 1, 1, 1, 1};
  double values[] = {2.5, 12345, 0, 0, 0, 0};
  // -2 is neither a frame's index nor an address, so finding it unchanged afterwards shows that a
  // call without a failing frame leaves err alone.
  int err = -2;
  ASSERT_EQ(QVD_names_batch_demo(h_, 6, names, writes, counts, values, &err), 0);
  EXPECT_EQ(values[2], 12345);
  // This holds for the demo too: its handle reports the demo type, but its PRODUCT_ID register
  // reads as an N6.
  EXPECT_EQ(values[4], QVD_dtN6);
  EXPECT_EQ(err, -2);

  char text[QVD_STRING_MAX_SIZE + 1];
  // 50 characters must come back whole; the 52 written further down must give the truncation
  // warning, which is a nonzero return although it is not an error.
  const std::string name50(50, 'n');
  ASSERT_EQ(QVD_eWriteNameString(h_, "DEVICE_NAME_DEFAULT", name50.c_str()), 0);
  ASSERT_EQ(QVD_eReadNameString(h_, "DEVICE_NAME_DEFAULT", text), 0);
  EXPECT_EQ(text, name50);
  EXPECT_EQ(QVD_eWriteNameString(h_, "DEVICE_NAME_DEFAULT", (name50 + "xy").c_str()),
            QVDW_STRING_TRUNCATED);
  // A numeric register read as a string is refused by its type, not converted to text.
  EXPECT_EQ(QVD_eReadNameString(h_, "AIN0", text), QVDE_INVALID_DATA_TYPE);
}

TEST_P(CApi, BadArgumentsGetCodesNotCrashes) {
  double v = 0;
  // The null is at index 1, so a call given two names must look past the first to find it. The -1
  // in counts sits at index 1 for the same reason.
  const char* names[] = {"AIN0", nullptr};
  int counts[] = {1, -1}, writes[] = {0, 0};
  double values[2];
  int err = -2;
  // One byte more than a packet of this connection holds.
  const std::vector<unsigned char> big(GetParam().max_bytes + 1);
  // The calls run while this array is being built, in the order listed, and the loop below only
  // compares their codes. The huge count must be refused before the arrays are touched, since they
  // hold two elements.
  struct {
    const char* what;
    int rc, want;
  } cases[] = {
      {"null value", QVD_read_by_name(h_, "AIN0", nullptr), QVDE_NULL_POINTER},
      {"null name", QVD_read_by_name(h_, nullptr, &v), QVDE_NULL_POINTER},
      {"unknown name", QVD_read_by_name(h_, "NOT_A_VALID_REGISTER_NAME", &v), QVDE_INVALID_NAME},
      {"foreign handle", QVD_read_by_name(h_ + 1000, "AIN0", &v), QVDE_INVALID_HANDLE},
      {"bad type", QVD_read_by_address(h_, 0, 7, &v), QVDE_INVALID_DATA_TYPE},
      {"negative frames", QVD_multi_read_by_name(h_, -1, names, values, &err), QVDE_INVALID_COUNT},
      {"huge frames", QVD_multi_read_by_name(h_, 1 << 30, names, values, &err), QVDE_INVALID_COUNT},
      {"null name in list", QVD_multi_read_by_name(h_, 2, names, values, &err), QVDE_NULL_POINTER},
      {"negative count", QVD_names_batch_demo(h_, 2, names, writes, counts, values, &err),
       QVDE_INVALID_COUNT},
      {"null arrays", QVD_names_batch_demo(h_, 1, names, nullptr, counts, values, &err),
       QVDE_NULL_POINTER},
      {"unknown address", QVD_read_by_address(h_, 7777, 0, &v), QVDE_MB_ILLEGAL_ADDRESS},
      {"out of range", QVD_eWriteName(h_, "DAC0", 99), QVDE_VALUE_OUT_OF_RANGE},
      {"read-only", QVD_eWriteName(h_, "SERIAL_NUMBER", 1), QVDE_REGISTER_READ_ONLY},
      {"raw null", QVD_WriteRaw(h_, nullptr, 12), QVDE_NULL_POINTER},
      {"raw too big", QVD_WriteRaw(h_, big.data(), static_cast<int>(big.size())),
       QVDE_BUFFER_TOO_SMALL},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
}

// A second handle to the same device is opened by serial number while h_ stays open. Once closed,
// it must be refused by reads and by a second close alike.
TEST_P(CApi, ClosedHandleStaysClosed) {
  int other = 0;
  const Transport& t = GetParam();
  ASSERT_EQ(
      QVD_Open(t.open_device_type, t.connection_type, std::to_string(Serial()).c_str(), &other), 0);
  EXPECT_NE(other, h_);
  ASSERT_EQ(QVD_Close(other), 0);
  double v = 0;
  EXPECT_EQ(QVD_read_by_name(other, "AIN0", &v), QVDE_INVALID_HANDLE);
  EXPECT_EQ(QVD_Close(other), QVDE_INVALID_HANDLE);
}

TEST_P(CApi, RawRequestAndFeedbackPacket) {
  // A Modbus TCP request: transaction 0x1234, protocol 0, 6 bytes to follow, unit 0, function 3,
  // from address 0, 2 registers.
  const unsigned char req[] = {0x12, 0x34, 0, 0, 0, 6, 0, 3, 0, 0, 0, 2};
  // 13 bytes is the whole answer: 7 of header, the function, the byte count, and 4 bytes for two
  // registers.
  unsigned char reply[13] = {};
  ASSERT_EQ(QVD_WriteRaw(h_, req, 12), 0);
  ASSERT_EQ(QVD_ReadRaw(h_, reply, 13), 0);
  // The transaction number is echoed, and function 3 comes back without the 0x80 bit that marks a
  // Modbus exception.
  EXPECT_EQ(reply[0], 0x12);
  EXPECT_EQ(reply[7], 3);
  EXPECT_EQ(reply[8], 4);
  unsigned char more[1];
  {
    // Nothing more is coming: no need to wait the whole timeout for it.
    ScopedSetting quick(GetParam().timeout_setting, 100);
    EXPECT_EQ(QVD_ReadRaw(h_, more, 1), QVDE_NO_RESPONSE_BYTES_RECEIVED);
  }

  // Type 3 is FLOAT32 and address 1000 is DAC0: the first frame writes 1.25 there, the second
  // reads the value at address 0.
  int addresses[] = {1000, 0}, types[] = {3, 3}, writes[] = {1, 0}, counts[] = {1, 1};
  double values[] = {1.25, 0};
  // The count goes in as the frames offered and comes out as the frames packed, so it is set again
  // before each packing call below.
  int frames = 2;
  unsigned char packet[64] = {};
  ASSERT_EQ(QVD_AddressesToMBFB(62, addresses, types, writes, counts, values, &frames, packet), 0);
  EXPECT_EQ(frames, 2);
  // Byte 5 counts what follows it: unit and function (2), the write frame (1 type, 2 address, 1
  // register count, 4 data) and the read frame (4), 14 in all. 0x03e8 is 1000 and 0x3fa00000 is
  // 1.25. Only these 20 bytes of the packet are compared.
  const unsigned char cmd[] = {0,    0, 0,    0,    0, 14, 1, 76, 1, 0x03,
                               0xe8, 2, 0x3f, 0xa0, 0, 0,  0, 0,  0, 2};
  EXPECT_EQ(0, std::memcmp(packet, cmd, sizeof cmd));
  int err = -2;
  // The reply overwrites the command in packet. Its length is 6: unit, function and the 4 bytes of
  // the one value read, as a write frame returns no data.
  ASSERT_EQ(QVD_MBFBComm(h_, 1, packet, &err), 0);
  EXPECT_EQ(packet[5], 6);
  EXPECT_EQ(packet[6], 1);
  // The frame types, writes and counts must be those the command was packed from, since the reply
  // carries only data. The written value in values[0] stays as it was.
  ASSERT_EQ(QVD_UpdateValues(packet, types, writes, counts, frames, values), 0);
  EXPECT_EQ(values[0], 1.25);

  // A refused frame is named by its address.
  int refused[] = {0, 60028}, utypes[] = {3, 1}, both[] = {0, 1};
  double two[] = {0, 5};
  frames = 2;
  ASSERT_EQ(QVD_AddressesToMBFB(62, refused, utypes, both, counts, two, &frames, packet), 0);
  err = -2;
  EXPECT_EQ(QVD_MBFBComm(h_, 1, packet, &err), QVDE_REGISTER_READ_ONLY);
  EXPECT_EQ(err, 60028);

  // Only what fits is packed: one frame in 16 bytes.
  frames = 2;
  // The header takes 8 bytes and the write frame 8, which fills 16 exactly; the read frame would
  // need 4 more.
  ASSERT_EQ(QVD_AddressesToMBFB(16, addresses, types, writes, counts, values, &frames, packet), 0);
  EXPECT_EQ(frames, 1);
  frames = 2;
  // After the header 2 bytes are left, too few for even the first frame, so this is an error and
  // not a count of 0.
  EXPECT_EQ(QVD_AddressesToMBFB(10, addresses, types, writes, counts, values, &frames, packet),
            QVDE_BUFFER_TOO_SMALL);
}

// Both threads alternate a batch and a single read on one handle. If a reply reached the wrong
// thread, the product id would be wrong or the two serial numbers would differ.
TEST_P(CApi, OneHandleFromTwoThreads) {
  auto work = [this](int* failures) {
    const char* names[] = {"TEST_UINT16", "SERIAL_NUMBER", "PRODUCT_ID"};
    int writes[] = {0, 0, 0}, counts[] = {1, 1, 1};
    for (int i = 0; i < 2000; ++i) {
      double v[3] = {}, sn = 0;
      int err = -2;
      if (QVD_names_batch_demo(h_, 3, names, writes, counts, v, &err) != 0 || v[2] != QVD_dtN6 ||
          QVD_read_by_name(h_, "SERIAL_NUMBER", &sn) != 0 || sn != v[1])
        ++*failures;
    }
  };
  // Each thread counts into its own int, and b is added to a only after the join, so the counters
  // need no lock.
  int a = 0, b = 0;
  std::thread t(work, &a);
  work(&b);
  t.join();
  EXPECT_EQ(a + b, 0);
}

// Long arrays go as several requests (chunks) on every transport: the
// family that needs 256 registers fills more than a request of any
// connection holds, the others more than a 64-byte packet. Every value must
// land on, and come back from, its own register.
TEST_P(CApi, LongArraysLandWhereTheyBelong) {
  struct Family {
    const char* pattern;  // name of member %d
    int count;
    // With the step 65537 both 16-bit halves rise by one per member: 3000017 is 45 and 50897, the
    // next 46 and 50898. The float family's values are exact in a FLOAT32, so comparing them as
    // doubles holds.
    double first, step;  // distinct values, both halves of a 32-bit value changing
  } families[] = {
      {"AIN%d_SETTLING_US", 14, 1000.5, 250},              // FLOAT32, 28 registers
      {"DIO%d_EF_CONFIG_A", 23, 70001, 1009},              // UINT32, 46 registers
      {"STREAM_SCANLIST_ADDRESS%d", 128, 3000017, 65537},  // UINT32, 256 registers
  };
  for (const Family& f : families) {
    // names owns the text that name_ptrs points into. It has its full size from the start, because
    // growing it could move the strings and leave the pointers dangling.
    std::vector<std::string> names(f.count);
    std::vector<const char*> name_ptrs(f.count);
    std::vector<double> values(f.count), reversed(f.count);
    for (int i = 0; i < f.count; ++i) {
      char name[QVD_MAX_NAME_SIZE];
      std::snprintf(name, sizeof name, f.pattern, i);
      names[i] = name;
      name_ptrs[i] = names[i].c_str();
      values[i] = f.first + f.step * i;
    }
    // Writing the reverse later shows that the batch really replaced the first array: with 14 or
    // 128 members each register changes, with 23 all but the middle one.
    for (int i = 0; i < f.count; ++i) reversed[i] = values[f.count - 1 - i];
    const char* first = name_ptrs[0];

    // One array written, each register read alone.
    int err = -2;
    ASSERT_EQ(QVD_eWriteNameArray(h_, first, f.count, values.data(), &err), 0) << first;
    // -1 is not among the values written, so a slot the read did not fill shows up in the
    // comparison.
    std::vector<double> got(f.count, -1);
    for (int i = 0; i < f.count; ++i)
      ASSERT_EQ(QVD_read_by_name(h_, name_ptrs[i], &got[i]), 0) << names[i];
    EXPECT_EQ(got, values) << first;
    // The same registers read as one array.
    got.assign(f.count, -1);
    ASSERT_EQ(QVD_read_by_nameArray(h_, first, f.count, got.data(), &err), 0) << first;
    EXPECT_EQ(got, values) << first;

    // One batch (feedback packets): the array written in reverse, then read back.
    std::vector<double> batch(reversed);
    // One array serves both frames: the first half is what frame 0 writes, the second receives
    // what frame 1 reads. For 14 members those are elements 0 to 13 and 14 to 27.
    batch.resize(2 * f.count, -1);
    const char* batch_names[] = {first, first};
    int writes[] = {1, 0}, counts[] = {f.count, f.count};
    err = -2;
    ASSERT_EQ(QVD_names_batch_demo(h_, 2, batch_names, writes, counts, batch.data(), &err), 0)
        << first;
    EXPECT_EQ(err, -2);
    // The read frame must see the whole write before it, even where the two are spread over
    // several packets.
    EXPECT_EQ(std::vector<double>(batch.begin() + f.count, batch.end()), reversed) << first;

    // Many one-value frames, by name and by address.
    got.assign(f.count, -1);
    ASSERT_EQ(QVD_multi_read_by_name(h_, f.count, name_ptrs.data(), got.data(), &err), 0);
    EXPECT_EQ(got, reversed) << first;
    std::vector<int> addresses(f.count), types(f.count);
    // The types are looked up together with the addresses, because a read by address has no name
    // from which to learn its type.
    ASSERT_EQ(QVD_NamesToAddresses(f.count, name_ptrs.data(), addresses.data(), types.data()), 0);
    got.assign(f.count, -1);
    ASSERT_EQ(
        QVD_multi_read_by_address(h_, f.count, addresses.data(), types.data(), got.data(), &err),
        0);
    EXPECT_EQ(got, reversed) << first;
  }
}

// Byte arrays come back into the caller's buffer, exactly as many bytes as asked.
TEST_P(CApi, ByteArraysReachTheCaller) {
  const unsigned serial = static_cast<unsigned>(Serial());
  // The device's MAC: a locally administered prefix, then its serial number.
  unsigned char mac[8] = {0, 0, 0x02, 0x51};
  // The serial number goes in high byte first: i = 0 shifts by 24 bits, i = 3 by none.
  for (int i = 0; i < 4; ++i) mac[4 + i] = static_cast<unsigned char>(serial >> (24 - 8 * i));
  // Registers hold two bytes, so 7 bytes end in the middle of the fourth; the odd byte that comes
  // with it must not reach the caller.
  for (int n : {8, 7}) {
    // One byte longer than the largest read, so that got[n] lies inside the array for n = 8 too.
    char got[9];
    std::memset(got, 0x5A, sizeof got);
    int err = -2;
    ASSERT_EQ(QVD_read_by_nameByteArray(h_, "ETHERNET_MAC", n, got, &err), 0) << n;
    EXPECT_EQ(0, std::memcmp(got, mac, n)) << n;
    EXPECT_EQ(got[n], 0x5A) << "beyond the " << n << " bytes asked for";
  }

  // A name written as a string reads back as bytes, and the other way round.
  const std::string name = std::string("bytes over ") + GetParam().name;
  ASSERT_EQ(QVD_eWriteNameString(h_, "DEVICE_NAME_DEFAULT", name.c_str()), 0);
  char bytes[QVD_STRING_MAX_SIZE];
  // The filler shows that the zeros after the name come from the read and were not there before.
  std::memset(bytes, 0x5A, sizeof bytes);
  int err = -2;
  ASSERT_EQ(QVD_read_by_nameByteArray(h_, "DEVICE_NAME_DEFAULT", QVD_STRING_MAX_SIZE, bytes, &err),
            0);
  std::string want = name;
  want.resize(QVD_STRING_MAX_SIZE, '\0');
  EXPECT_EQ(std::string(bytes, sizeof bytes), want);

  // The zeroed buffer ends the string: the copy below takes the 10 characters without their
  // terminator.
  std::memset(bytes, 0, sizeof bytes);
  std::memcpy(bytes, "from bytes", 10);
  ASSERT_EQ(QVD_eWriteNameByteArray(h_, "DEVICE_NAME_DEFAULT", QVD_STRING_MAX_SIZE, bytes, &err),
            0);
  char text[QVD_STRING_MAX_SIZE + 1];
  ASSERT_EQ(QVD_eReadNameString(h_, "DEVICE_NAME_DEFAULT", text), 0);
  EXPECT_STREQ(text, "from bytes");
}

// The lambda makes the transport the end of the test's name, as in
// Transport/CApi.OneHandleFromTwoThreads/Usb.
INSTANTIATE_TEST_SUITE_P(Transport, CApi, ::testing::ValuesIn(kTransports),
                         [](const ::testing::TestParamInfo<Transport>& param) {
                           return std::string(param.param.name);
                         });

TEST(Lookups, NamesConstantsErrorsAddresses) {
  // The unknown name comes first, so the entry after it shows that the lookup goes on past a
  // failure and still fills in the rest.
  const char* names[] = {"NOT_A_VALID_REGISTER_NAME", "SERIAL_NUMBER"};
  int addresses[2], types[2];
  EXPECT_EQ(QVD_NamesToAddresses(2, names, addresses, types), QVDE_INVALID_NAME);
  EXPECT_EQ(addresses[0], QVD_INVALID_NAME_ADDRESS);
  EXPECT_EQ(addresses[1], 60028);
  EXPECT_EQ(types[1], 1);
  // The types may be left out by passing null.
  EXPECT_EQ(QVD_NamesToAddresses(1, names + 1, addresses, nullptr), 0);

  double value = 0;
  ASSERT_EQ(QVD_LookupConstantValue("WIFI_STATUS", "ASSOCIATED", &value), 0);
  EXPECT_EQ(value, 2900);
  char name[QVD_MAX_NAME_SIZE];
  ASSERT_EQ(QVD_LookupConstantName("WIFI_STATUS", 2901, name), 0);
  EXPECT_STREQ(name, "ASSOCIATING");
  EXPECT_EQ(QVD_LookupConstantValue("WIFI_STATUS", "NOPE", &value), QVDE_INVALID_CONSTANT);

  char text[QVD_MAX_NAME_SIZE];
  EXPECT_EQ(QVD_ErrorToString(QVDE_DEVICE_NOT_FOUND, text), 0);
  EXPECT_GT(std::strlen(text), 0u);
  // An unknown code returns an error here but still gives some text to show; QVD_ErrorToName below
  // leaves the text empty instead.
  EXPECT_NE(QVD_ErrorToString(123456, text), 0);
  EXPECT_GT(std::strlen(text), 0u);
  EXPECT_EQ(QVD_ErrorToName(QVDE_DEVICE_NOT_FOUND, text), 0);
  EXPECT_STREQ(text, "QVDE_DEVICE_NOT_FOUND");
  EXPECT_EQ(QVD_ErrorToName(QVDW_VALUE_ROUNDED, text), 0);
  EXPECT_STREQ(text, "QVDW_VALUE_ROUNDED");
  EXPECT_EQ(QVD_ErrorToName(123456, text), QVDE_INVALID_VALUE);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(QVD_ErrorToName(0, nullptr), QVDE_NULL_POINTER);

  struct {
    const char* text;
    unsigned number;
    bool ok;
  } ips[] = {{"192.168.1.207", 0xC0A801CF, true},
             {"127.0.0.1", 0x7F000001, true},
             {"0.0.0.0", 0, true},
             {"256.1.1.1", 0, false},
             {"1.2.3", 0, false},
             {"1.2.3.4.5", 0, false},
             {"dhcp", 0, false},
             {"1.2.3.4 ", 0, false}};
  for (const auto& c : ips) {
    unsigned n = 0;
    EXPECT_EQ(QVD_IPToNumber(c.text, &n) == 0, c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(n, c.number) << c.text;
    char back[QVD_IPv4_STRING_SIZE];
    ASSERT_EQ(QVD_NumberToIP(n, back), 0);
    EXPECT_STREQ(back, c.text);
  }
  // The longest address has 15 characters, and the buffer must also hold its terminator.
  char longest[QVD_IPv4_STRING_SIZE];
  QVD_NumberToIP(0xFFFFFFFF, longest);
  EXPECT_STREQ(longest, "255.255.255.255");

  // The offset of 1 counts registers, not bytes: the value starts at byte 2, and 0x40200000 is
  // 2.5.
  const unsigned char bytes[] = {0, 0, 0x40, 0x20, 0, 0};
  float f = 0;
  ASSERT_EQ(QVD_ByteArrayToFLOAT32(bytes, 1, 1, &f), 0);
  EXPECT_EQ(f, 2.5f);
}

TEST(Config, DefaultsWritesAndGroups) {
  double v = 0;
  ASSERT_EQ(QVD_ReadLibraryConfigS("QVD_USB_SEND_RECEIVE_TIMEOUT_MS", &v), 0);
  EXPECT_GT(v, 0);
  // This name stands for a group: writing it must also change the WiFi timeout read next.
  ASSERT_EQ(QVD_WriteLibraryConfigS("QVD_SEND_RECEIVE_TIMEOUT_MS", 1234), 0);
  QVD_ReadLibraryConfigS("QVD_WIFI_SEND_RECEIVE_TIMEOUT_MS", &v);
  EXPECT_EQ(v, 1234);
  // Settings last as long as the process, so 1234 would otherwise stay in force for the tests that
  // run after this one.
  EXPECT_EQ(QVD_WriteLibraryConfigS("QVD_SEND_RECEIVE_TIMEOUT_MS", 2600), 0);
  EXPECT_EQ(QVD_WriteLibraryConfigS("QVD_NO_SUCH_SETTING", 1), QVDE_INVALID_CONFIG_NAME);
  EXPECT_EQ(QVD_ReadLibraryConfigS("QVD_LIBRARY_VERSION", &v), 0);
  EXPECT_NE(QVD_WriteLibraryConfigS("QVD_LIBRARY_VERSION", 9), 0);
  char text[QVD_MAX_NAME_SIZE];
  EXPECT_EQ(QVD_ReadLibraryConfigStringS("QVD_MODBUS_MAP_CONSTANTS_FILE", text), 0);
  EXPECT_EQ(QVD_WriteLibraryConfigStringS("QVD_MODBUS_MAP_CONSTANTS_FILE", "/nonexistent/map.json"),
            QVDE_CONSTANTS_FILE_INVALID);
  // The map in force is unchanged.
  int address = 0;
  EXPECT_EQ(QVD_NameToAddress("DAC0", &address, nullptr), 0);
  EXPECT_EQ(address, 1000);
}

// A constants file is a regular file of at most 16 MiB, strict JSON: what
// is not comes back at once as 1238, the map in force unchanged.
TEST(Config, ConstantsFilesThatCannotBeUsedAreRefusedAtOnce) {
  const fs::path dir = fs::temp_directory_path() / ("qvd-constants-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string fifo = (dir / "fifo").string(), big = (dir / "big.json").string();
  const std::string twice = (dir / "twice.json").string();
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
  // file's kind must be checked without waiting on it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  { std::ofstream touch(big); }
  fs::resize_file(big, 16 * 1024 * 1024 + 1);  // sparse: no disk taken
  { std::ofstream(twice) << R"({"registers": [], "registers": []})"; }
  // /dev/zero has no end, so reading it whole would never finish. The last file is short and well
  // formed but for its repeated key, which strict reading refuses.
  for (const std::string& path : {std::string("/dev/zero"), fifo, big, twice}) {
    for (const char* setting : {"QVD_MODBUS_MAP_CONSTANTS_FILE", "QVD_ERROR_CONSTANTS_FILE"})
      EXPECT_EQ(QVD_WriteLibraryConfigStringS(setting, path.c_str()), QVDE_CONSTANTS_FILE_INVALID)
          << setting << " " << path;
  }
  int address = 0;
  EXPECT_EQ(QVD_NameToAddress("DAC0", &address, nullptr), 0);
  EXPECT_EQ(address, 1000);
  fs::remove_all(dir);
}

TEST(Open, NothingToFind) {
  // The variable stays set after this test; the hosted fixtures set their own directory in SetUp.
  setenv("QVD_DEVICE_DIR", "/nonexistent-qvd-dir", 1);
  int h = 0;
  // Asking for any device does not fall back to the demo, which has to be named by its type.
  EXPECT_EQ(QVD_Open(QVD_dtANY, QVD_ctANY, "QVD_idANY", &h), QVDE_DEVICE_NOT_FOUND);
  EXPECT_EQ(QVD_OpenS("QVD_dtN6", "QVD_ctUSB", "ANY", &h), QVDE_DEVICE_NOT_FOUND);
  EXPECT_EQ(QVD_OpenS("QVD_dtBOGUS", "QVD_ctUSB", "ANY", &h), QVDE_INVALID_DEVICE_TYPE);
  EXPECT_EQ(QVD_Open(QVD_dtANY, 42, "ANY", &h), QVDE_INVALID_CONNECTION_TYPE);
  EXPECT_EQ(QVD_Open(QVD_dtANY, QVD_ctANY, nullptr, &h), QVDE_NULL_POINTER);
  // found starts at -1, so the 0 must be written by the call: an empty list is a success, unlike
  // opening when there is no device.
  int found = -1, dts[4], cts[4], sns[4], ips[4];
  EXPECT_EQ(QVD_ListAllExtended(0, 0, 0, nullptr, nullptr, 4, &found, dts, cts, sns, ips, nullptr),
            0);
  EXPECT_EQ(found, 0);
}

}  // namespace
