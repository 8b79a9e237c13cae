#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "QuvaneM.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/register_map.h"
#include "qvd/protocol/values.h"

using namespace qvd::proto;

namespace {

const RegisterMap& Map() { return RegisterMap::Builtin(); }

TEST(RegisterMap, AddressesProgramsRelyOn) {
  struct Case {
    const char* name;
    int address;
    int type;
  } cases[] = {
      {"SERIAL_NUMBER", 60028, 1},
      {"PRODUCT_ID", 60000, 3},
      {"FIRMWARE_VERSION", 60004, 3},
      {"DAC0", 1000, 3},
      {"TEST_UINT16", 55110, 0},
      {"AIN0", 0, 3},
      {"AIN1", 2, 3},
      {"ETHERNET_MAC", 60020, 99},
      {"WIFI_MAC", 60024, 99},
      {"CAL_MEMORY_READ_ADDRESS", 61810, 1},
      {"CAL_MEMORY_READ_DATA", 61812, 3},
      {"MA_ETH_DEF_NUM502", 49161, 0},
      {"MA_ETH_NUM502", 49111, 0},
      {"DEVICE_NAME_DEFAULT", 60500, 98},
  };
  for (const Case& c : cases) {
    const Register* r = Map().Find(c.name);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->address, c.address) << c.name;
    EXPECT_EQ(r->type, c.type) << c.name;
  }
  EXPECT_EQ(Map().Find("ETHERNET_MAC")->count, 4);
  EXPECT_EQ(Map().Find("NOT_A_VALID_REGISTER_NAME"), nullptr);
}

TEST(RegisterMap, FamiliesAndAliasesShareAddresses) {
  EXPECT_EQ(Map().Find("AIN13")->address, 26);
  EXPECT_EQ(Map().Find("AIN14"), nullptr);
  EXPECT_EQ(Map().Find("FIO4")->address, Map().Find("DIO4")->address);
  EXPECT_EQ(Map().Find("EIO0")->address, Map().Find("DIO8")->address);
  EXPECT_EQ(Map().Find("STREAM_OUT1_LOOP_NUM_VALUES")->address,
            Map().Find("STREAM_OUT1_LOOP_SIZE")->address);
  // Address lookups give the primary name, never an alias.
  EXPECT_EQ(Map().AtAddress(2004)->name, "DIO4");
  EXPECT_EQ(Map().Covering(60029)->name, "SERIAL_NUMBER");
  EXPECT_EQ(Map().AtAddress(60029), nullptr);
  EXPECT_EQ(Map().Covering(999), nullptr);
}

TEST(RegisterMap, Constants) {
  EXPECT_EQ(Map().ConstantValue("WIFI_STATUS", "ASSOCIATED").value(), 2900);
  EXPECT_EQ(*Map().ConstantName("WIFI_STATUS", 2901), "ASSOCIATING");
  EXPECT_EQ(Map().ConstantValue("AIN3_NEGATIVE_CH", "GND").value(), QVD_GND);
  EXPECT_EQ(Map().ConstantName("WIFI_STATUS", 12345), nullptr);
  EXPECT_FALSE(Map().ConstantValue("NO_SUCH_SCOPE#(", "X").has_value());
}

// Every code the header names has the same name in the map, and a text.
TEST(RegisterMap, HeaderCodesMatchTheMap) {
#define CODE(c) \
  { c, #c }
  struct {
    int code;
    const char* name;
  } codes[] = {
      CODE(QVDE_NOERROR),
      CODE(QVDW_STRING_TRUNCATED),
      CODE(QVDW_VALUE_ROUNDED),
      CODE(QVDW_NUM_FRAMES_REDUCED),
      CODE(QVDE_INVALID_HANDLE),
      CODE(QVDE_NULL_POINTER),
      CODE(QVDE_INVALID_COUNT),
      CODE(QVDE_INVALID_DEVICE_TYPE),
      CODE(QVDE_INVALID_CONNECTION_TYPE),
      CODE(QVDE_INVALID_IDENTIFIER),
      CODE(QVDE_DEVICE_NOT_FOUND),
      CODE(QVDE_MAX_DEVICES_OPEN),
      CODE(QVDE_INVALID_NAME),
      CODE(QVDE_INVALID_ADDRESS),
      CODE(QVDE_INVALID_DATA_TYPE),
      CODE(QVDE_INVALID_CONFIG_NAME),
      CODE(QVDE_INVALID_CONSTANT),
      CODE(QVDE_INVALID_IPV4_TEXT),
      CODE(QVDE_INVALID_VALUE),
      CODE(QVDE_BUFFER_TOO_SMALL),
      CODE(QVDE_CONSTANTS_FILE_INVALID),
      CODE(QVDE_RECONNECT_FAILED),
      CODE(QVDE_CONNECTION_FAILED),
      CODE(QVDE_NOT_SUPPORTED),
      CODE(QVDE_NO_COMMAND_BYTES_SENT),
      CODE(QVDE_INCORRECT_NUM_COMMAND_BYTES_SENT),
      CODE(QVDE_NO_RESPONSE_BYTES_RECEIVED),
      CODE(QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED),
      CODE(QVDE_TRANSACTION_ID_MISMATCH),
      CODE(QVDE_PROTOCOL_ID_MISMATCH),
      CODE(QVDE_LENGTH_MISMATCH),
      CODE(QVDE_FUNCTION_MISMATCH),
      CODE(QVDE_MALFORMED_RESPONSE),
      CODE(QVDE_CONNECTION_CLOSED),
      CODE(QVDE_INTERNAL_ERROR),
      CODE(QVDE_STREAM_NO_SCANS_READY),
      CODE(QVDE_STREAM_NOT_STARTED),
      CODE(QVDE_NO_SCANS_RETURNED),
      CODE(QVDE_MB_ILLEGAL_FUNCTION),
      CODE(QVDE_MB_ILLEGAL_ADDRESS),
      CODE(QVDE_MB_ILLEGAL_VALUE),
      CODE(QVDE_MB_DEVICE_FAILURE),
      CODE(QVDE_MB_DEVICE_BUSY),
      CODE(QVDE_REGISTER_READ_ONLY),
      CODE(QVDE_REGISTER_WRITE_ONLY),
      CODE(QVDE_VALUE_OUT_OF_RANGE),
      CODE(QVDE_FEATURE_NOT_INSTALLED),
      CODE(QVDE_REBOOT_GUARD_INVALID),
      CODE(QVDE_STREAM_IS_ACTIVE),
      CODE(QVDE_STREAM_NOT_RUNNING),
      CODE(QVDE_STREAM_BURST_COMPLETE),
  };
#undef CODE
  for (const auto& c : codes) {
    const ErrorInfo* e = Map().Error(c.code);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->name, c.name);
    EXPECT_FALSE(e->text.empty());
  }
  EXPECT_EQ(Map().Errors().size(), sizeof codes / sizeof codes[0]);
  EXPECT_EQ(Map().ErrorForException(kExIllegalAddress)->code, QVDE_MB_ILLEGAL_ADDRESS);
}

TEST(RegisterMap, StrictLoading) {
  const std::string head =
      R"j({"format":1,"types":{"UINT16":0,"FLOAT32":3},"errors":[],"constants":{},"registers":[)j";
  struct {
    const char* registers;
    const char* complaint;
  } bad[] = {
      {R"j({"name":"A","address":0,"type":"UINT16","access":"R","colour":1})j", "unknown key"},
      {R"j({"name":"A","address":0,"type":"FLOAT32","access":"R"},{"name":"B","address":1,"type":"UINT16","access":"R"})j",
       "overlaps"},
      {R"j({"name":"A","address":0,"type":"UINT64","access":"R"})j", "unknown type"},
      {R"j({"name":"A","address":0,"type":"UINT16","access":"X"})j", "access"},
      {R"j({"name":"B","address":5,"type":"UINT16","access":"R","alias":true})j", "alias"},
      {R"j({"name":"A#(3:1)","address":0,"type":"UINT16","access":"R"})j", "index range"},
  };
  for (const auto& b : bad) {
    std::string error;
    EXPECT_EQ(RegisterMap::FromJson(head + b.registers + "]}", &error), nullptr) << b.registers;
    EXPECT_NE(error.find(b.complaint), std::string::npos) << error;
  }
  std::string error;
  EXPECT_EQ(RegisterMap::FromJson("{not json", &error), nullptr);
  auto ok = RegisterMap::FromJson(
      head + R"j({"name":"A#(0:3)","address":10,"type":"FLOAT32","access":"R"}]})j", &error);
  ASSERT_NE(ok, nullptr) << error;
  EXPECT_EQ(ok->Find("A3")->address, 16);
}

TEST(Values, RoundTripsAndBounds) {
  uint8_t b[4];
  struct {
    int type;
    double in, out;
  } ok[] = {{kUInt16, 12345, 12345}, {kUInt16, 65535, 65535}, {kUInt32, 4294967295.0, 4294967295.0},
            {kInt32, -5, -5},        {kFloat32, 2.5, 2.5},    {kFloat32, 1.23, 1.2300000190734863},
            {kUInt16, 2.4, 2},       {kByte, 255, 255}};
  for (const auto& c : ok) {
    ASSERT_TRUE(EncodeValue(c.type, c.in, b)) << c.type << " " << c.in;
    EXPECT_DOUBLE_EQ(DecodeValue(c.type, b), c.out);
  }
  struct {
    int type;
    double in;
  } refused[] = {{kUInt16, -1}, {kUInt16, 65536}, {kUInt32, -0.6},
                 {kInt32, 3e9}, {kUInt16, NAN},   {kString, 1}};
  for (const auto& c : refused) EXPECT_FALSE(EncodeValue(c.type, c.in, b)) << c.type << " " << c.in;
  EncodeValue(kFloat32, 2.5, b);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x40, 0x20, 0x00, 0x00}));
}

TEST(Codec, ReadRequestIsTheStandardTwelveBytes) {
  uint8_t out[16];
  ASSERT_EQ(BuildReadRequest(out, sizeof out, 0x1234, 0, 0, 2), 12u);
  const uint8_t want[] = {0x12, 0x34, 0, 0, 0, 6, 0, 3, 0, 0, 0, 2};
  EXPECT_EQ(0, std::memcmp(out, want, 12));
  EXPECT_EQ(BuildReadRequest(out, 11, 1, 0, 0, 2), 0u);
  EXPECT_EQ(BuildReadRequest(out, sizeof out, 1, 0, 0, 126), 0u);
}

TEST(Codec, FeedbackRoundTrip) {
  const uint8_t dac[] = {0x3f, 0x9d, 0x70, 0xa4};
  FeedbackFrame frames[] = {{true, 1000, 2, dac}, {false, 0, 2, nullptr}};
  uint8_t out[64];
  const size_t n = BuildFeedbackRequest(out, sizeof out, 7, 1, frames, 2);
  const uint8_t want[] = {0,    7, 0,    0,    0,    14,   1, 76, 1, 0x03,
                          0xe8, 2, 0x3f, 0x9d, 0x70, 0xa4, 0, 0,  0, 2};
  ASSERT_EQ(n, sizeof want);
  EXPECT_EQ(0, std::memcmp(out, want, n));
  FeedbackFrame parsed[4];
  ASSERT_EQ(ParseFeedbackFrames(out + kHeaderSize, n - kHeaderSize, parsed, 4), 2);
  EXPECT_TRUE(parsed[0].write);
  EXPECT_EQ(parsed[0].address, 1000);
  EXPECT_EQ(0, std::memcmp(parsed[0].data, dac, 4));
  EXPECT_FALSE(parsed[1].write);
  // A write frame whose data runs past the end, or a stray byte, is refused.
  EXPECT_EQ(ParseFeedbackFrames(out + kHeaderSize, n - kHeaderSize - 5, parsed, 4), -1);
  EXPECT_EQ(ParseFeedbackFrames(out + kHeaderSize, 5, parsed, 4), -1);
  EXPECT_EQ(ParseFeedbackFrames(out + kHeaderSize, n - kHeaderSize, parsed, 1), -1);
}

TEST(Codec, CheckReplyRefusesForeignAndMalformedReplies) {
  Mbap req;
  req.transaction = 9;
  uint8_t good[16];
  const uint8_t data[] = {0x40, 0x20, 0, 0};
  const size_t n = BuildReadReply(good, sizeof good, req, data, 4);
  ReplyCheck ok = CheckReply(good, n, 9, kFnReadHolding, 4);
  ASSERT_EQ(ok.status, 0);
  EXPECT_EQ(ok.data_size, 4u);
  EXPECT_EQ(ok.data[0], 0x40);

  auto mutate = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> b(good, good + n);
    b[at] = v;
    return b;
  };
  struct {
    std::vector<uint8_t> bytes;
    size_t size;
    int status;
  } cases[] = {
      {mutate(1, 8), n, QVDE_TRANSACTION_ID_MISMATCH},
      {mutate(3, 1), n, QVDE_PROTOCOL_ID_MISMATCH},
      {mutate(5, 9), n, QVDE_LENGTH_MISMATCH},
      {mutate(7, 4), n, QVDE_FUNCTION_MISMATCH},
      {mutate(8, 6), n, QVDE_MALFORMED_RESPONSE},
      {std::vector<uint8_t>(good, good + 5), 5, QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckReply(c.bytes.data(), c.size, 9, kFnReadHolding, 4).status, c.status);
  // Correct framing, wrong amount of data for what was asked.
  EXPECT_EQ(CheckReply(good, n, 9, kFnReadHolding, 2).status, QVDE_LENGTH_MISMATCH);

  uint8_t ex[16];
  size_t m = BuildException(ex, sizeof ex, req, kFnFeedback, 0x12, 3);
  ReplyCheck e = CheckReply(ex, m, 9, kFnFeedback, 8);
  EXPECT_NE(e.status, 0);
  EXPECT_EQ(e.exception, 0x12);
  EXPECT_EQ(e.frame_index, 3);
  m = BuildException(ex, sizeof ex, req, kFnReadHolding, 2);
  e = CheckReply(ex, m, 9, kFnReadHolding, 4);
  EXPECT_EQ(e.exception, 2);
  EXPECT_EQ(e.frame_index, -1);
}

}  // namespace
