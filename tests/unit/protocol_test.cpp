/*
 * Exercises the register map, the encoding of values, the building and checking of Modbus TCP
 * messages, and the strict JSON parser. The map tests look registers, constants and errors up in
 * the built-in map and feed faulty maps to the loader. The codec tests compare whole messages with
 * literal bytes, then parse or check them, also after altering or shortening them. The framing
 * test cuts a byte stream back into messages, and the last tests cover what the JSON parser
 * refuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "qvd/protocol/framing.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/register_map.h"
#include "qvd/protocol/strict_json.h"
#include "qvd/protocol/values.h"

using namespace qvd::proto;

namespace {

const RegisterMap& Map() { return RegisterMap::Builtin(); }

// Addresses and type numbers are written out as literals, so a change in the map or in the
// numbering fails here rather than in programs that use these values directly.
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
  // Four registers from 60020 reach to 60023, just before WIFI_MAC at 60024.
  EXPECT_EQ(Map().Find("ETHERNET_MAC")->count, 4);
  EXPECT_EQ(Map().Find("NOT_A_VALID_REGISTER_NAME"), nullptr);
}

TEST(RegisterMap, FamiliesAndAliasesShareAddresses) {
  // Members of the family lie two addresses apart, as AIN0 at 0 and AIN1 at 2 show, so AIN13 is at
  // 13 * 2 = 26.
  EXPECT_EQ(Map().Find("AIN13")->address, 26);
  // AIN14, the temperature sensor, is a register of its own, not of the family.
  EXPECT_EQ(Map().Find("AIN14_RANGE"), nullptr);
  // An index of -1 marks a register that is no member of a family.
  EXPECT_EQ(Map().Find("AIN14")->index, -1);
  EXPECT_EQ(Map().Find("AIN15"), nullptr);
  EXPECT_EQ(Map().Find("FIO4")->address, Map().Find("DIO4")->address);
  EXPECT_EQ(Map().Find("EIO0")->address, Map().Find("DIO8")->address);
  EXPECT_EQ(Map().Find("STREAM_OUT1_LOOP_NUM_VALUES")->address,
            Map().Find("STREAM_OUT1_LOOP_SIZE")->address);
  // Address lookups give the primary name, never an alias.
  EXPECT_EQ(Map().AtAddress(2004)->name, "DIO4");
  // SERIAL_NUMBER starts at 60028 and takes two addresses. Covering accepts one inside a register,
  // while AtAddress answers only for the first, so 60029 gives nullptr there.
  EXPECT_EQ(Map().Covering(60029)->name, "SERIAL_NUMBER");
  EXPECT_EQ(Map().AtAddress(60029), nullptr);
  EXPECT_EQ(Map().Covering(999), nullptr);
}

TEST(RegisterMap, Constants) {
  EXPECT_EQ(Map().ConstantValue("WIFI_STATUS", "ASSOCIATED").value(), 2900);
  EXPECT_EQ(*Map().ConstantName("WIFI_STATUS", 2901), "ASSOCIATING");
  // The scope may be one member of a family, here number 3, and not only a plain register name.
  EXPECT_EQ(Map().ConstantValue("AIN3_NEGATIVE_CH", "GND").value(), 199);
  EXPECT_EQ(Map().ConstantName("WIFI_STATUS", 12345), nullptr);
  // A scope that looks like an unfinished family pattern must end as an empty result like other
  // unknown names.
  EXPECT_FALSE(Map().ConstantValue("NO_SUCH_SCOPE#(", "X").has_value());
}

// What the device sends is always a standard exception, and each stands for
// a code of its own that a bare exception maps to.
TEST(RegisterMap, RefusalsGoOutAsStandardExceptions) {
  const int standard[] = {kExIllegalFunction, kExIllegalAddress, kExIllegalValue, kExDeviceFailure};
  for (int ex : standard) ASSERT_NE(Map().ErrorForException(ex), nullptr) << ex;
  int refusals = 0;
  for (const ErrorInfo& e : Map().Errors()) {
    EXPECT_FALSE(e.text.empty()) << e.name;
    // A negative sent_as marks an entry that is not counted as a refusal, so the checks below do
    // not apply to it.
    if (e.sent_as < 0) continue;
    ++refusals;
    EXPECT_TRUE(e.sent_as <= 4 || e.sent_as == 6) << e.name << " goes out as " << e.sent_as;
    // Compares addresses, so e has to be a reference into the map. If two refusals shared a name,
    // the lookup would give one entry for both and the other would fail here.
    EXPECT_EQ(Map().ErrorNamed(e.name), &e);
  }
  // Without this the loop would pass on a map that has no refusals at all.
  EXPECT_GT(refusals, 4);
  EXPECT_EQ(Map().ErrorNamed("QVDE_REGISTER_READ_ONLY")->sent_as, kExIllegalAddress);
  EXPECT_EQ(Map().ErrorNamed("QVDE_VALUE_OUT_OF_RANGE")->sent_as, kExIllegalValue);
}

TEST(RegisterMap, StrictLoading) {
  // A valid beginning that each case completes with its registers and a closing "]}". It declares
  // three types only, which is why UINT64 counts as unknown below.
  const std::string head =
      R"j({"format":1,"types":{"UINT16":0,"FLOAT32":3,"BYTE":99},"errors":[],"constants":{},"registers":[)j";
  // Each entry breaks one rule, and complaint is a part of the message expected. A FLOAT32 at 0
  // also takes address 1, so B overlaps it. The alias at 5 has no primary register there. With
  // indexes up to 65530 and a stride of 2 from 10, the last address would be 10 + 131060 = 131070,
  // above what 16 bits hold.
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
      // Numbers a map file may hold that no int takes.
      {R"j({"name":"A","address":2147483647,"type":"UINT16","access":"R"})j", "address"},
      {R"j({"name":"A","address":1e300,"type":"UINT16","access":"R"})j", "whole number"},
      {R"j({"name":"A","address":1.5,"type":"UINT16","access":"R"})j", "whole number"},
      {R"j({"name":"A#(0:1)","address":10,"stride":2147483647,"type":"UINT16","access":"R"})j",
       "stride"},
      {R"j({"name":"A#(0:65530)","address":10,"stride":2,"type":"UINT16","access":"R"})j",
       "address out of range"},
      {R"j({"name":"A","address":0,"type":"BYTE","bytes":2147483647,"access":"R"})j", "bytes"},
      // A password is a write-only power-up setting, and every such setting is one.
      {R"j({"name":"A","address":0,"type":"UINT16","access":"RW","persist":true,"secret":true})j",
       "only a write-only persist register is secret"},
      {R"j({"name":"A","address":0,"type":"UINT16","access":"W","secret":true})j",
       "only a write-only persist register is secret"},
      {R"j({"name":"A","address":0,"type":"UINT16","access":"W","persist":true})j",
       "must be secret"},
  };
  for (const auto& b : bad) {
    std::string error;
    EXPECT_EQ(RegisterMap::FromJson(head + b.registers + "]}", &error), nullptr) << b.registers;
    // A null result alone could come from another fault in the text, so the message has to show
    // that the intended rule refused it.
    EXPECT_NE(error.find(b.complaint), std::string::npos) << error;
  }
  std::string error;
  EXPECT_EQ(RegisterMap::FromJson("{not json", &error), nullptr);
  auto ok = RegisterMap::FromJson(
      head + R"j({"name":"A#(0:3)","address":10,"type":"FLOAT32","access":"R"}]})j", &error);
  ASSERT_NE(ok, nullptr) << error;
  // No stride is given, so it follows from the type: a FLOAT32 takes two registers, and member 3
  // lies at 10 + 3 * 2 = 16.
  EXPECT_EQ(ok->Find("A3")->address, 16);
}

TEST(Values, RoundTripsAndBounds) {
  uint8_t b[4];
  struct {
    int type;
    // out differs from in where the type cannot hold the value: 1.23 comes back as the nearest
    // 32-bit float, and 2.4 as the whole number 2.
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
    // Values outside the type are refused, not wrapped or limited: 3e9 is above the 2147483647 of
    // an int32, and -0.6 is not brought up to 0 for an unsigned type. NaN has no whole number, and
    // kString takes no number.
    double in;
  } refused[] = {{kUInt16, -1}, {kUInt16, 65536}, {kUInt32, -0.6},
                 {kInt32, 3e9}, {kUInt16, NAN},   {kString, 1}};
  for (const auto& c : refused) EXPECT_FALSE(EncodeValue(c.type, c.in, b)) << c.type << " " << c.in;
  EncodeValue(kFloat32, 2.5, b);
  // The round trip alone would not notice a wrong byte order. 2.5 is 0x40200000 as a 32-bit float,
  // sent high byte first.
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x40, 0x20, 0x00, 0x00}));
}

TEST(Codec, ReadRequestIsTheStandardTwelveBytes) {
  uint8_t out[16];
  ASSERT_EQ(BuildReadRequest(out, sizeof out, 0x1234, 0, 0, 2), 12u);
  // Transaction 0x1234, protocol 0, length 6, unit 0, function 3, address 0 and count 2. The
  // length counts what follows it, from the unit byte on, so 12 - 6 = 6.
  const uint8_t want[] = {0x12, 0x34, 0, 0, 0, 6, 0, 3, 0, 0, 0, 2};
  EXPECT_EQ(0, std::memcmp(out, want, 12));
  // A buffer one byte short gives 0, and so does a count of 126, as Modbus allows at most 125
  // registers in one read.
  EXPECT_EQ(BuildReadRequest(out, 11, 1, 0, 0, 2), 0u);
  EXPECT_EQ(BuildReadRequest(out, sizeof out, 1, 0, 0, 126), 0u);
}

TEST(Codec, FeedbackRoundTrip) {
  const uint8_t dac[] = {0x3f, 0x9d, 0x70, 0xa4};
  FeedbackFrame frames[] = {{true, 1000, 2, dac}, {false, 0, 2, nullptr}};
  uint8_t out[64];
  const size_t n = BuildFeedbackRequest(out, sizeof out, 7, 1, frames, 2);
  // The length 14 is the unit and function bytes, 8 bytes for the write frame (kind, address,
  // count and two registers of data) and 4 for the read frame, which has no data.
  const uint8_t want[] = {0,    7, 0,    0,    0,    14,   1, 76, 1, 0x03,
                          0xe8, 2, 0x3f, 0x9d, 0x70, 0xa4, 0, 0,  0, 2};
  ASSERT_EQ(n, sizeof want);
  EXPECT_EQ(0, std::memcmp(out, want, n));
  FeedbackFrame parsed[4];
  // The parser takes the frames only, so the header, function code included, is skipped and 20 - 8
  // = 12 bytes remain. It returns the number of frames.
  ASSERT_EQ(ParseFeedbackFrames(out + kHeaderSize, n - kHeaderSize, parsed, 4), 2);
  EXPECT_TRUE(parsed[0].write);
  EXPECT_EQ(parsed[0].address, 1000);
  EXPECT_EQ(0, std::memcmp(parsed[0].data, dac, 4));
  EXPECT_FALSE(parsed[1].write);
  // A write frame whose data runs past the end, or a stray byte, is refused.
  EXPECT_EQ(ParseFeedbackFrames(out + kHeaderSize, n - kHeaderSize - 5, parsed, 4), -1);
  EXPECT_EQ(ParseFeedbackFrames(out + kHeaderSize, 5, parsed, 4), -1);
  // Room for one frame when two are present is a refusal, not a shortened list.
  EXPECT_EQ(ParseFeedbackFrames(out + kHeaderSize, n - kHeaderSize, parsed, 1), -1);
}

TEST(Codec, CheckReplyRefusesForeignAndMalformedReplies) {
  Mbap req;
  req.transaction = 9;
  req.unit = 1;
  uint8_t good[16];
  const uint8_t data[] = {0x40, 0x20, 0, 0};
  const size_t n = BuildReadReply(good, sizeof good, req, kFnReadHolding, data, 4);
  ReplyCheck ok = CheckReply(good, n, 9, 1, kFnReadHolding, 4);
  ASSERT_EQ(ok.fault, Fault::kNone);
  EXPECT_EQ(ok.data_size, 4u);
  EXPECT_EQ(ok.data[0], 0x40);

  // Works on a copy, so each case differs from the good reply in one byte. That reply is 13 bytes:
  // transaction at 0, protocol at 2, length at 4, unit at 6, function at 7, byte count at 8 and
  // data from 9.
  auto mutate = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> b(good, good + n);
    b[at] = v;
    return b;
  };
  // The length of the good reply is 7, so 9 disagrees with the 13 bytes given. A byte count of 6
  // over 4 bytes of data leaves the framing right but the contents contradictory, hence kMalformed
  // rather than kLength.
  struct {
    std::vector<uint8_t> bytes;
    size_t size;
    Fault fault;
  } cases[] = {
      {mutate(1, 8), n, Fault::kTransaction},
      {mutate(3, 1), n, Fault::kProtocol},
      {mutate(5, 9), n, Fault::kLength},
      {mutate(6, 2), n, Fault::kUnit},
      {mutate(7, 4), n, Fault::kFunction},
      {mutate(8, 6), n, Fault::kMalformed},
      {std::vector<uint8_t>(good, good + 5), 5, Fault::kShort},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckReply(c.bytes.data(), c.size, 9, 1, kFnReadHolding, 4).fault, c.fault);
  // Correct framing, wrong amount of data for what was asked.
  EXPECT_EQ(CheckReply(good, n, 9, 1, kFnReadHolding, 2).fault, Fault::kLength);
  // Function 4 replies like 3.
  const size_t n4 = BuildReadReply(good, sizeof good, req, kFnReadInput, data, 4);
  EXPECT_EQ(CheckReply(good, n4, 9, 1, kFnReadInput, 4).fault, Fault::kNone);

  uint8_t ex[16];
  size_t m = BuildException(ex, sizeof ex, req, kFnFeedback, kExIllegalValue, 3);
  // The 8 bytes of data asked for do not count here: an exception is recognised before the amount
  // of data is judged. The frame index tells which feedback frame failed, and is -1 when the
  // exception carries none.
  ReplyCheck e = CheckReply(ex, m, 9, 1, kFnFeedback, 8);
  EXPECT_EQ(e.fault, Fault::kException);
  EXPECT_EQ(e.exception, kExIllegalValue);
  EXPECT_EQ(e.frame_index, 3);
  m = BuildException(ex, sizeof ex, req, kFnReadHolding, 2);
  e = CheckReply(ex, m, 9, 1, kFnReadHolding, 4);
  EXPECT_EQ(e.exception, 2);
  EXPECT_EQ(e.frame_index, -1);
}

// The order of calls matters: Tail gives the place to write, Grow counts the bytes in, Next looks
// for a whole ADU at the front and leaves it there, and Drop removes it.
TEST(Framing, SplitsAStreamIntoAdus) {
  uint8_t a[12], b[12];
  const size_t na = BuildReadRequest(a, sizeof a, 1, 1, 60028, 2);
  const size_t nb = BuildWriteSingleRequest(b, sizeof b, 2, 1, 55110, 7);
  AduAssembler in;
  size_t room = 0;
  // The first ADU whole and the second cut in two, as a socket may deliver them.
  uint8_t* tail = in.Tail(&room);
  std::memcpy(tail, a, na);
  // Five bytes end inside the length field, at offsets 4 and 5, so the assembler cannot yet know
  // how long the second ADU is.
  std::memcpy(tail + na, b, 5);
  in.Grow(na + 5);
  size_t size = 0;
  ASSERT_EQ(in.Next(&size), Framing::kComplete);
  EXPECT_EQ(size, na);
  EXPECT_EQ(0, std::memcmp(in.data(), a, na));
  in.Drop(size);
  EXPECT_EQ(in.Next(&size), Framing::kNeedMore);
  // Tail is asked for again because Grow and Drop have changed where the free space begins.
  tail = in.Tail(&room);
  std::memcpy(tail, b + 5, nb - 5);
  in.Grow(nb - 5);
  ASSERT_EQ(in.Next(&size), Framing::kComplete);
  EXPECT_EQ(0, std::memcmp(in.data(), b, nb));
  in.Drop(size);
  EXPECT_EQ(in.size(), 0u);
  // A head that cannot be framed, either way.
  uint8_t bad[7] = {0, 1, 0, 0, 0, 1, 1};
  EXPECT_EQ(NextAdu(bad, sizeof bad, &size), Framing::kBad);
  // The length leaves out the 6 bytes up to and including itself, so a length of kMaxAdu means an
  // ADU 6 bytes above the limit.
  Put16(bad + 4, kMaxAdu);
  EXPECT_EQ(NextAdu(bad, sizeof bad, &size), Framing::kBad);
}

TEST(StrictJson, RefusesDeepNestingBeforeBuildingATree) {
  // Brackets inside a string are text and must not count towards the depth.
  EXPECT_NO_THROW(ParseJson(R"({"a": [1, {"b": "[[[[[[[[[[[[[[[[[[[[[["}]})"));
  // Refusing by depth first matters because a parser that recurses once per level could exhaust
  // the stack on 100000 of them.
  EXPECT_THROW(ParseJson(std::string(100000, '[') + std::string(100000, ']')), StrictJsonError);
  EXPECT_THROW(ParseJson(std::string(17, '{')), StrictJsonError);
}

// The parser alone keeps the last of a repeated key; ours refuses it by name.
TEST(StrictJson, RefusesAKeyGivenTwiceInAnObject) {
  struct Case {
    const char* json;
    const char* says;
  } cases[] = {
      {R"({"seed": 1, "seed": 2})", "duplicate key \"seed\""},
      {R"({"inputs": {"AIN0": {"volts": 1}, "AIN0": {"volts": 2}}})",
       "duplicate key \"AIN0\" in \"inputs\""},
      {R"({"wifi": {"networks": [{"ssid": "A", "rssi": 1, "ssid": "B"}]}})",
       "duplicate key \"ssid\" in \"networks\""},
  };
  for (const Case& c : cases) {
    // The message is compared as a whole, so the exception is caught by hand. It names the
    // repeated key and the nearest named container: an object within an array goes by the array's
    // key, and the outermost object has no name to give.
    try {
      ParseJson(c.json);
      ADD_FAILURE() << c.json << " was taken";
    } catch (const StrictJsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.says) << c.json;
    }
  }
  // One key in objects of their own is no repeat.
  const auto doc = ParseJson(R"({"a": {"x": 1}, "b": {"x": 2}, "l": [{"x": 3}, {"x": 4}]})");
  EXPECT_EQ(doc["l"][1]["x"], 4);
}

}  // namespace
