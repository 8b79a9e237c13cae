/*
 * Sends Modbus requests to simulated devices and checks both the replies and the state left
 * behind. A test builds a device with Make, talks to it through a Client, and reads registers back
 * to see what a request did or did not change. A refusal is checked twice: by the exception code
 * in the reply and by the finer result code that LAST_ERR_DETAIL holds afterwards. State lives in
 * the device, so steps within a test depend on their order, while tests share nothing. The last
 * tests edit the register map's JSON before building, to see which maps Device::Create turns down
 * and that an accepted one is really served.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "QuvaneM.h"
#include "device_test_client.h"

namespace qvd::device::testing {
namespace {

using proto::FeedbackFrame;

// The N6 and the N6Net share product id 7, so only the serial number and HARDWARE_INSTALLED (13
// against 15) tell them apart here.
TEST(DeviceIdentity, EachModelTellsWhoItIs) {
  struct Case {
    Model model;
    double serial, product_id, installed;
  } cases[] = {
      {Model::kN2, 440000001, 4, 0},
      {Model::kN6, 470000001, 7, 13},
      {Model::kN6Net, 470500001, 7, 15},
  };
  for (const Case& c : cases) {
    auto d = Make(c.model);
    Client cl(*d);
    SCOPED_TRACE(ModelName(c.model));
    EXPECT_EQ(d->device_type(), c.product_id);
    EXPECT_EQ(cl.Get("SERIAL_NUMBER"), c.serial);
    EXPECT_EQ(cl.Get("PRODUCT_ID"), c.product_id);
    EXPECT_EQ(cl.Get("HARDWARE_INSTALLED"), c.installed);
    // The register holds a 32-bit float, so the expected value goes through float as well; the
    // double 1.029 would not compare equal.
    EXPECT_EQ(cl.Get("FIRMWARE_VERSION"), static_cast<double>(1.0290f));
    EXPECT_EQ(cl.Get("TEST"), 0x00112233);
  }
  // Serial and firmware given in the options replace the model's own. 1.5 is exact in a float and
  // needs no cast.
  DeviceOptions o;
  o.serial = 470000123;
  o.firmware = 1.5;
  auto d = Make(Model::kN6, o);
  Client cl(*d);
  EXPECT_EQ(cl.Get("SERIAL_NUMBER"), 470000123);
  EXPECT_EQ(cl.Get("FIRMWARE_VERSION"), 1.5);
}

TEST(DeviceRegisters, WritableRegistersReadBackWhatWasWritten) {
  auto d = Make(Model::kN6);
  Client cl(*d);
  // Each value is exactly representable in its register's type, which is what allows a plain
  // equality check. 4000000000 lies above the largest signed 32-bit value, so it also shows that
  // TEST_UINT32 is read back as unsigned.
  struct Case {
    const char* name;
    double value;
  } cases[] = {
      {"TEST_UINT16", 12345},
      {"TEST_UINT32", 4000000000.0},
      {"TEST_INT32", -123456},
      {"TEST_FLOAT32", 2.5},
      {"DAC0", 2.5},
      {"DAC1", 4.75},
      {"AIN3_SETTLING_US", 100},
      {"AIN3_RESOLUTION_INDEX", 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cl.Set(c.name, c.value), -1) << c.name;
    EXPECT_EQ(cl.Get(c.name), c.value) << c.name;
  }
  // The device name fills its 50 bytes; a 50-character name has no terminator.
  const std::string fifty(50, 'x');
  // The long name goes first on purpose: the 7 characters of the second must leave 43 zero bytes,
  // and any x left over from the first would show.
  ASSERT_EQ(cl.SetText("DEVICE_NAME_DEFAULT", fifty), -1);
  EXPECT_EQ(cl.Text("DEVICE_NAME_DEFAULT"), fifty);
  ASSERT_EQ(cl.SetText("DEVICE_NAME_DEFAULT", "Bench 7"), -1);
  EXPECT_EQ(cl.Text("DEVICE_NAME_DEFAULT"), "Bench 7" + std::string(43, '\0'));
}

// One table covers reads and writes on two devices. Each row is sent as raw registers rather than
// by name, so that it can start or end inside a register or hit an address that has none.
TEST(DeviceRegisters, RefusalsAreExceptionsAndChangeNothing) {
  auto n6 = Make(Model::kN6);
  auto n2 = Make(Model::kN2);
  // Joins two floats into the data of one write that starts at DAC0 and runs on into DAC1.
  const auto dac_bytes = [](float a, float b) {
    auto v = F32(a);
    auto w = F32(b);
    v.insert(v.end(), w.begin(), w.end());
    return v;
  };
  struct Case {
    const char* what;
    Device* device;
    int address;
    std::vector<uint8_t> write;  // empty: a read of count registers
    int count;
    int detail;  // the refusal's result code, in LAST_ERR_DETAIL
  } cases[] = {
      {"write read-only", n6.get(), 60028, {0, 0, 0, 1}, 0, QVDE_REGISTER_READ_ONLY},
      {"read write-only", n6.get(), R("AIN_ALL_RANGE").address, {}, 2, QVDE_REGISTER_WRITE_ONLY},
      {"unaligned start", n6.get(), 1, {}, 2, QVDE_MB_ILLEGAL_ADDRESS},
      {"range ends inside a register", n6.get(), 0, {}, 3, QVDE_MB_ILLEGAL_ADDRESS},
      {"unknown address", n6.get(), 59000, {}, 1, QVDE_MB_ILLEGAL_ADDRESS},
      {"out of range", n6.get(), 1000, F32(5.5f), 0, QVDE_VALUE_OUT_OF_RANGE},
      {"second of two out of range", n6.get(), 1000, dac_bytes(1.0f, -1.0f), 0,
       QVDE_VALUE_OUT_OF_RANGE},
      {"negative channel not an input",
       n6.get(),
       R("AIN0_NEGATIVE_CH").address,
       {0, 50},
       0,
       QVDE_VALUE_OUT_OF_RANGE},
      {"N2 has no Ethernet", n2.get(), R("ETHERNET_IP").address, {}, 2, QVDE_MB_ILLEGAL_ADDRESS},
      {"N2 FIO0 is analog only",
       n2.get(),
       R("FIO0").address,
       {0, 0},
       0,
       QVDE_FEATURE_NOT_INSTALLED},
      {"N2 FIO3 read", n2.get(), R("FIO3").address, {}, 1, QVDE_FEATURE_NOT_INSTALLED},
      {"wrong reboot guard",
       n6.get(),
       R("SYSTEM_REBOOT").address,
       {0, 0, 0, 1},
       0,
       QVDE_REBOOT_GUARD_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client cl(*c.device);
    // Gives DAC0 a known value that a refused write must leave alone. In the row with two floats,
    // 1.0 for DAC0 is valid and -1.0 for DAC1 is not; DAC0 still reading 0.5 shows that nothing is
    // applied before the whole write has been checked.
    ASSERT_EQ(cl.Set("DAC0", 0.5), -1);
    const Reply r = c.write.empty() ? cl.Read(c.address, c.count) : cl.Write(c.address, c.write);
    EXPECT_EQ(r.exception, Ex(c.detail));
    EXPECT_EQ(cl.Get("LAST_ERR_DETAIL"), c.detail);
    EXPECT_EQ(cl.Get("DAC0"), 0.5);
  }
  Client cl(*n6);
  // The bytes are transaction 1, protocol 0, length 2, unit 1 and function 7, with no data. The
  // head is sound, so the device answers with an exception instead of closing.
  EXPECT_EQ(cl.Raw({0, 1, 0, 0, 0, 2, 1, 7}).exception, 1);  // unknown function
  EXPECT_EQ(cl.Get("LAST_ERR_DETAIL"), QVDE_MB_ILLEGAL_FUNCTION);
}

TEST(DeviceRegisters, FailAddressMakesEveryAccessFail) {
  DeviceOptions o;
  // The option goes by register address and affects reads and writes alike; the read of TEST at
  // the end shows that other registers still work.
  o.fail_addresses = {R("TEST_UINT16").address};
  auto d = Make(Model::kN6, o);
  Client cl(*d);
  EXPECT_EQ(cl.Read(R("TEST_UINT16").address, 1).exception, Ex(QVDE_MB_DEVICE_FAILURE));
  EXPECT_EQ(cl.Get("LAST_ERR_DETAIL"), QVDE_MB_DEVICE_FAILURE);
  EXPECT_EQ(cl.Set("TEST_UINT16", 1), Ex(QVDE_MB_DEVICE_FAILURE));
  EXPECT_EQ(cl.Get("TEST"), 0x00112233);
}

TEST(DeviceFeedback, FramesRunInOrderAndAFailureNamesItsFrame) {
  auto d = Make(Model::kN6);
  Client cl(*d);
  // DAC0 is wired to AIN0: the read frame sees the write before it.
  const auto volts = F32(1.23f);
  // Frame one writes two registers at DAC0, frame two reads two at address 0, which is AIN0. Only
  // the read frame adds to the reply, hence 4 bytes of data.
  Reply r = cl.Feedback({{true, 1000, 2, volts.data()}, {false, 0, 2, nullptr}});
  ASSERT_EQ(r.exception, -1);
  ASSERT_EQ(r.data.size(), 4u);
  EXPECT_EQ(proto::Float32FromBytes(r.data.data()), 1.23f);

  const uint8_t seven[] = {0, 7}, nine[] = {0, 9};
  const int test16 = R("TEST_UINT16").address;
  // Frame 0 writes 7, frame 1 is refused, and frame 2 would write 9. Frames count from 0, so the
  // reply names frame 1. The 7 that remains shows both halves of the rule: frames before the
  // failure keep their effect and those after it do not run. This differs from a single write over
  // several registers, which is taken whole or not at all.
  r = cl.Feedback({{true, static_cast<uint16_t>(test16), 1, seven},
                   {false, 60029, 1, nullptr},
                   {true, static_cast<uint16_t>(test16), 1, nine}});
  EXPECT_EQ(r.exception, 2);
  EXPECT_EQ(r.frame, 1);
  EXPECT_EQ(cl.Get("TEST_UINT16"), 7);
}

// Two outcomes are told apart. If the head itself cannot be relied on, the connection is closed;
// if the head is sound but the rest contradicts itself, the reply is an illegal value exception
// and the connection goes on. The bytes 0xD7, 0x46 are 55110, the address of TEST_UINT16, so the
// malformed writes of 9 aim at the register that must still hold 42 at the end.
TEST(DeviceRequests, MalformedRequestsGetAnExceptionOrAClose) {
  auto d = Make(Model::kN6);
  Client cl(*d);
  ASSERT_EQ(cl.Set("TEST_UINT16", 42), -1);
  struct Case {
    const char* what;
    std::vector<uint8_t> adu;
    bool closed;
  } cases[] = {
      {"shorter than a head", {0, 1, 0, 0, 0, 6, 1}, true},
      {"not Modbus", {0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 2}, true},
      {"length below 2", {0, 1, 0, 0, 0, 1, 1, 3}, true},
      {"length says more than came", {0, 1, 0, 0, 0, 12, 1, 16, 0xD7, 0x46, 0, 1, 2, 0, 9}, false},
      {"length says less than came", {0, 1, 0, 0, 0, 2, 1, 3, 0, 0, 0, 2}, false},
      {"read of 0 registers", {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 0}, false},
      {"read of 126 registers", {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 126}, false},
      {"read with extra bytes", {0, 1, 0, 0, 0, 7, 1, 3, 0, 0, 0, 2, 0}, false},
      {"write byte count lies", {0, 1, 0, 0, 0, 9, 1, 16, 0xD7, 0x46, 0, 1, 4, 0, 9}, false},
      {"write count lies", {0, 1, 0, 0, 0, 9, 1, 16, 0xD7, 0x46, 0, 2, 2, 0, 9}, false},
      {"feedback head cut", {0, 1, 0, 0, 0, 4, 1, 76, 1, 0xD7}, false},
      {"feedback write data cut", {0, 1, 0, 0, 0, 8, 1, 76, 1, 0xD7, 0x46, 2, 0, 9}, false},
      {"feedback without frames", {0, 1, 0, 0, 0, 2, 1, 76}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the check below could pass on the illegal value code left by the row before; a
    // refused address puts a different code there first.
    ASSERT_EQ(cl.Read(59000, 1).exception, 2);  // a detail of another refusal before
    const Reply r = cl.Raw(c.adu);
    EXPECT_EQ(r.closed, c.closed);
    if (!c.closed) {
      EXPECT_EQ(r.exception, proto::kExIllegalValue);
      EXPECT_EQ(cl.Get("LAST_ERR_DETAIL"), QVDE_MB_ILLEGAL_VALUE);
    }
  }
  // One byte over the largest frame. The length field at bytes 4 and 5 is made to agree with the
  // real size, so the size alone is what gets the request closed rather than answered.
  std::vector<uint8_t> huge(proto::kMaxAdu + 1, 0);
  huge[4] = static_cast<uint8_t>((huge.size() - 6) >> 8);
  huge[5] = static_cast<uint8_t>(huge.size() - 6);
  huge[7] = 16;
  EXPECT_TRUE(cl.Raw(huge).closed);
  EXPECT_EQ(cl.Get("TEST_UINT16"), 42);
}

TEST(DeviceRequests, ARequestWhoseReplyWouldNotFitIsRefused) {
  auto d = Make(Model::kN6);
  // The second argument limits the reply to 64 bytes.
  Client usb(*d, 64);
  EXPECT_EQ(usb.Read(0, 26).data.size(), 52u);  // a 61-byte reply
  // A read reply carries 9 bytes before its data, so 28 registers need 9 + 56 = 65 bytes, one too
  // many. 27 registers would end inside a float and be refused for that instead.
  EXPECT_EQ(usb.Read(0, 28).exception, proto::kExIllegalValue);
  EXPECT_EQ(usb.Feedback({{false, 0, 28, nullptr}}).data.size(), 56u);  // 64 bytes
  // A feedback reply has no byte count and so only 8 bytes before its data: 28 registers make
  // exactly 64, while 30 make 68.
  EXPECT_EQ(usb.Feedback({{false, 0, 30, nullptr}}).exception, proto::kExIllegalValue);
}

TEST(DeviceAnalog, InputsFollowTheBench) {
  auto d = Make(Model::kN6);
  Client cl(*d);
  ASSERT_EQ(cl.Set("DAC1", 3.3), -1);
  EXPECT_EQ(cl.Get("AIN1"), static_cast<double>(3.3f));
  // Inputs from AIN2 on are wired to no DAC and show only noise, under a millivolt.
  for (int i = 2; i < 14; ++i) {
    const std::string name = "AIN" + std::to_string(i);
    EXPECT_LT(std::fabs(cl.Get(name.c_str())), 0.001) << name;
  }
  // Differential: AIN1 against AIN0.
  ASSERT_EQ(cl.Set("DAC0", 1.0), -1);
  ASSERT_EQ(cl.Set("AIN1_NEGATIVE_CH", 0), -1);
  // 3.3 - 1.0 = 2.3, with a tolerance because both voltages are 32-bit floats and their difference
  // is rounded.
  EXPECT_NEAR(cl.Get("AIN1"), 2.3, 1e-6);
  // AIN_ALL_ registers set every input; ranges snap to the supported ones.
  ASSERT_EQ(cl.Set("AIN_ALL_RANGE", 0.5), -1);
  // 0.5 falls between the ranges 0.1 and 1.0 and becomes 1.0, the one that still covers it.
  EXPECT_EQ(cl.Get("AIN0_RANGE"), 1.0);
  EXPECT_EQ(cl.Get("AIN13_RANGE"), 1.0);
  // A supported range written as such is kept, though 0.1 is no float.
  for (double range : {0.01, 0.1, 1.0, 10.0}) {
    ASSERT_EQ(cl.Set("AIN2_RANGE", range), -1);
    EXPECT_EQ(cl.Get("AIN2_RANGE"), static_cast<float>(range)) << range;
  }
  // AIN1 was measured against channel 0 above, so reading 199 here shows that the common register
  // replaced an input's own setting.
  ASSERT_EQ(cl.Set("AIN_ALL_NEGATIVE_CH", 199), -1);
  EXPECT_EQ(cl.Get("AIN1_NEGATIVE_CH"), 199);
}

TEST(DeviceAnalog, NoiseRepeatsFromRunToRun) {
  auto a = Make(Model::kN6);
  auto b = Make(Model::kN6);
  Client ca(*a), cb(*b);
  // The noise moves on with each read, so the two devices agree only as long as both have been
  // read equally often and in the same order.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ca.Get("AIN5"), cb.Get("AIN5"));
  EXPECT_NE(ca.Get("AIN5"), ca.Get("AIN5"));
}

TEST(DeviceDigital, LinesStatesAndDirections) {
  auto d = Make(Model::kN6);
  Client cl(*d);
  EXPECT_EQ(cl.Get("FIO1"), 1);  // floating inputs are pulled up
  EXPECT_EQ(cl.Get("FIO_DIRECTION"), 0);
  ASSERT_EQ(cl.Set("FIO0", 0), -1);  // FIO0 is wired to FIO1
  EXPECT_EQ(cl.Get("FIO0"), 0);
  EXPECT_EQ(cl.Get("FIO1"), 0);
  EXPECT_EQ(cl.Get("DIO0"), 0);  // FIO0 and DIO0 are one line
  // Writing a level turns the line into an output, so bit 0 of the direction is set without a
  // write to FIO_DIRECTION.
  EXPECT_EQ(cl.Get("FIO_DIRECTION"), 1);
  EXPECT_EQ(cl.Get("FIO_STATE"), 0xFC);
  // DIO_INHIBIT keeps lines out of pattern writes.
  ASSERT_EQ(cl.Set("DIO_INHIBIT", 0x1), -1);
  ASSERT_EQ(cl.Set("FIO_STATE", 0x0F), -1);
  EXPECT_EQ(cl.Get("FIO_STATE"), 0x0E);
  EXPECT_EQ(cl.Get("FIO_DIRECTION"), 0xFF);
  ASSERT_EQ(cl.Set("FIO_DIRECTION", 0x00), -1);
  // The inhibit mask covers direction writes too: FIO0 stays an output while the others return to
  // inputs, so FIO1 follows its net again.
  EXPECT_EQ(cl.Get("FIO_DIRECTION"), 0x01);
  ASSERT_EQ(cl.Set("EIO2", 0), -1);
  // FIO0 drives its net (FIO1, CIO2, CIO3) low; the other inputs float high.
  EXPECT_EQ(cl.Get("DIO_STATE"),
            static_cast<double>(0x7FFFFF & ~(1u | 2u | 1u << 10 | 1u << 18 | 1u << 19)));
  // EIO2 is DIO10, since the EIO lines start at DIO8; within the EIO group it is bit 2, hence 4.
  EXPECT_EQ(cl.Get("EIO_DIRECTION"), 4);

  auto n2 = Make(Model::kN2);
  Client c2(*n2);
  EXPECT_EQ(c2.Get("FIO4"), 1);
  EXPECT_EQ(c2.Get("FIO_STATE"), 0xF0);  // FIO0-3 are analog inputs there
}

// Plain values fall back to their power-up state, but a register ending in _DEFAULT keeps what was
// written and supplies the power-up value of its partner: POWER_LED comes up as 3. FIO2 is an
// input again and reads 1 from its pull-up.
TEST(DeviceSystem, RebootRestoresPowerUpValues) {
  auto d = Make(Model::kN6);
  Client cl(*d);
  ASSERT_EQ(cl.Set("TEST_UINT16", 5), -1);
  ASSERT_EQ(cl.Set("POWER_LED_DEFAULT", 3), -1);
  ASSERT_EQ(cl.Set("FIO2", 0), -1);
  ASSERT_EQ(cl.Set("SYSTEM_REBOOT", QVD_REBOOT_GUARD), -1);
  EXPECT_EQ(cl.Get("TEST_UINT16"), 0);
  EXPECT_EQ(cl.Get("POWER_LED"), 3);
  EXPECT_EQ(cl.Get("POWER_LED_DEFAULT"), 3);
  EXPECT_EQ(cl.Get("FIO2"), 1);
  EXPECT_EQ(cl.Get("SERIAL_NUMBER"), 470000001);
}

// An exception reply as any Modbus client expects it: the request's head,
// the function with its high bit set and one code byte.
void ExpectStandardException(const std::vector<uint8_t>& request, const Reply& r) {
  // 7 bytes of head, the function and the code. A failed assertion here only leaves this helper,
  // not the test that called it. The request must be at least 8 bytes long, as its unit and
  // function are compared below.
  ASSERT_EQ(r.adu.size(), 9u);
  // Transaction and protocol ids are returned as sent, which lets a client match the reply to its
  // request.
  EXPECT_EQ(std::vector<uint8_t>(r.adu.begin(), r.adu.begin() + 4),
            std::vector<uint8_t>(request.begin(), request.begin() + 4));
  // The length counts what follows it: unit, function and code.
  EXPECT_EQ(proto::Get16(&r.adu[4]), 3);
  EXPECT_EQ(r.adu[6], request[6]);
  EXPECT_EQ(r.adu[7], request[7] | proto::kExceptionBit);
  EXPECT_GE(r.adu[8], proto::kExIllegalFunction);
  EXPECT_LE(r.adu[8], proto::kExDeviceFailure);
}

// Both functions must return the same data, so the ranges hold registers that do not change
// between two reads. AIN0 and AIN1 qualify because they follow the DACs; an unwired input would
// give new noise each time.
TEST(DeviceModbus, FunctionFourReadsTheRegistersFunctionThreeReads) {
  auto d = Make(Model::kN6);
  Client cl(*d);
  ASSERT_EQ(cl.Set("TEST_UINT16", 4321), -1);
  ASSERT_EQ(cl.Set("DAC0", 1.5), -1);
  ASSERT_EQ(cl.SetText("DEVICE_NAME_DEFAULT", "Bench 7"), -1);
  const struct {
    const char* first;
    int count;
  } ranges[] = {{"SERIAL_NUMBER", 2},
                {"PRODUCT_ID", 12},
                {"TEST", 2},
                {"TEST_UINT16", 1},
                {"AIN0", 4},
                {"DAC0", 4},
                {"FIO_STATE", 4},
                {"DEVICE_NAME_DEFAULT", 25},
                {"CAL_MEMORY_READ_ADDRESS", 2}};
  for (const auto& range : ranges) {
    SCOPED_TRACE(range.first);
    const Reply holding = cl.Read(R(range.first).address, range.count);
    const Reply input = cl.ReadInput(R(range.first).address, range.count);
    ASSERT_EQ(holding.exception, -1);
    ASSERT_EQ(input.exception, -1);
    EXPECT_EQ(input.adu[7], proto::kFnReadInput);
    EXPECT_EQ(input.data, holding.data);
  }
  // Refused alike, as function 4's exception.
  const struct {
    int address, count, detail;
  } refused[] = {{59000, 1, QVDE_MB_ILLEGAL_ADDRESS},
                 {R("AIN_ALL_RANGE").address, 2, QVDE_REGISTER_WRITE_ONLY},
                 {0, 126, QVDE_MB_ILLEGAL_VALUE}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.address);
    // Built by hand because the reply is compared with the request's own bytes. Address and count
    // are filled in at bytes 8 and 10, high byte first.
    std::vector<uint8_t> req = {0, 9, 0, 0, 0, 6, 1, proto::kFnReadInput, 0, 0, 0, 0};
    proto::Put16(&req[8], static_cast<uint16_t>(c.address));
    proto::Put16(&req[10], static_cast<uint16_t>(c.count));
    const Reply r = cl.Raw(req);
    ExpectStandardException(req, r);
    EXPECT_EQ(r.exception, Ex(c.detail));
    EXPECT_EQ(cl.Get("LAST_ERR_DETAIL"), c.detail);
  }
}

TEST(DeviceModbus, WriteSingleEchoesTheRequestAndTakesOnlyA16BitRegister) {
  auto d = Make(Model::kN6);
  Client cl(*d);
  // For function 6 a successful reply is the request itself, byte for byte, so the request is kept
  // for the comparison.
  const std::vector<uint8_t> req = cl.WriteSingleRequest(R("TEST_UINT16").address, 0xBEEF);
  const Reply echo = cl.Raw(req);
  ASSERT_EQ(echo.exception, -1);
  EXPECT_EQ(echo.adu, req);
  EXPECT_EQ(cl.Get("TEST_UINT16"), 0xBEEF);
  // A 16-bit register with behaviour behaves as it does for function 16.
  ASSERT_EQ(cl.WriteSingle(R("FIO0").address, 0).exception, -1);
  EXPECT_EQ(cl.Get("FIO1"), 0);  // wired to FIO0

  // The function carries a single 16-bit value, so registers of two or more words are refused even
  // at their first address, which keeps half of a value from being replaced. 0x4000, for instance,
  // is the upper half of 2.0f.
  struct Case {
    const char* what;
    int address;
    uint16_t value;
    int detail;
  } cases[] = {
      {"first half of a 32-bit register", R("TEST_UINT32").address, 1, QVDE_MB_ILLEGAL_ADDRESS},
      {"second half of a 32-bit register", R("TEST_UINT32").address + 1, 1,
       QVDE_MB_ILLEGAL_ADDRESS},
      {"a float register", R("DAC0").address, 0x4000, QVDE_MB_ILLEGAL_ADDRESS},
      {"a string register", R("DEVICE_NAME_DEFAULT").address, 0x4142, QVDE_MB_ILLEGAL_ADDRESS},
      {"unknown address", 59000, 1, QVDE_MB_ILLEGAL_ADDRESS},
      {"read-only", R("ETHERNET_DHCP_ENABLE").address, 0, QVDE_REGISTER_READ_ONLY},
      {"out of range", R("AIN0_NEGATIVE_CH").address, 50, QVDE_VALUE_OUT_OF_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both wide registers are set afresh for each row, so a half that slipped in would show
    // against 7 or 0.5.
    ASSERT_EQ(cl.Set("TEST_UINT32", 7), -1);
    ASSERT_EQ(cl.Set("DAC0", 0.5), -1);
    const std::vector<uint8_t> request = cl.WriteSingleRequest(c.address, c.value);
    const Reply r = cl.Raw(request);
    ExpectStandardException(request, r);
    EXPECT_EQ(r.exception, Ex(c.detail));
    EXPECT_EQ(cl.Get("LAST_ERR_DETAIL"), c.detail);
    EXPECT_EQ(cl.Get("TEST_UINT32"), 7);
    EXPECT_EQ(cl.Get("DAC0"), 0.5);
  }
  // A PDU of another length than address and value.
  const std::vector<uint8_t> longer = {0, 1, 0, 0, 0, 7, 1, 6, 0xD7, 0x46, 0, 1, 0};
  const Reply r = cl.Raw(longer);
  ExpectStandardException(longer, r);
  EXPECT_EQ(r.exception, proto::kExIllegalValue);
  EXPECT_EQ(cl.Get("LAST_ERR_DETAIL"), QVDE_MB_ILLEGAL_VALUE);
  EXPECT_EQ(cl.Get("TEST_UINT16"), 0xBEEF);
}

TEST(DeviceRegisters, OwnersWithoutBehaviourYetAreStorage) {
  auto d = Make(Model::kN6);
  Client cl(*d);
  for (const char* name : {"STREAM_SCANRATE_HZ", "DIO3_EF_INDEX", "DIO_EF_CLOCK1_DIVISOR",
                           "STREAM_OUT2_TARGET", "ONEWIRE_DQ_DIONUM"}) {
    // The 8 is neither refused nor adjusted, and reading it back gives the same number.
    EXPECT_EQ(cl.Set(name, 8), -1) << name;
    EXPECT_EQ(cl.Get(name), 8) << name;
  }
}

// The data file the built-in map is embedded from, changed by `change`.
std::shared_ptr<const proto::RegisterMap> MapWith(
    const std::function<void(nlohmann::json&)>& change) {
  std::ifstream in(QVD_MAP_SOURCE_PATH);
  std::stringstream text;
  text << in.rdbuf();
  // An unreadable file leaves the text empty, and parsing that throws, so the test fails here
  // rather than running on an empty map.
  nlohmann::json doc = nlohmann::json::parse(text.str());
  change(doc);
  std::string error;
  std::shared_ptr<const proto::RegisterMap> map = proto::RegisterMap::FromJson(doc.dump(), &error);
  // A map that is rejected is reported here with its reason and comes back null; callers assert on
  // it so that they do not go on without their changed map.
  if (!map) ADD_FAILURE() << error;
  return map;
}

// Finds an entry by its name as written in the data file, where one entry may stand for a series,
// as AIN#(0:13)_RANGE does. The reference points into doc and holds only until the list is
// changed. Throwing on an unknown name makes a misspelt test fail instead of silently changing
// nothing.
nlohmann::json& Entry(nlohmann::json& doc, const std::string& name) {
  for (auto& r : doc["registers"])
    if (r["name"] == name) return r;
  throw std::runtime_error("no map entry " + name);
}

TEST(DeviceMap, ARegisterWhoseOwnerNamesNoSubsystemIsRefused) {
  // Misspellings, a trailing space and an empty owner are included: an owner has to match a
  // subsystem's name exactly.
  const struct {
    Model model;
    const char* entry;
    const char* owner;
  } cases[] = {
      {Model::kN6, "TEST_UINT16", "identiy"},
      {Model::kN6, "AIN#(0:13)_RANGE", "ain "},
      // The N2 has no Ethernet, but the map is still wrong.
      {Model::kN2, "ETHERNET_IP", "ethernt"},
      {Model::kN6, "LAST_ERR_DETAIL", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    DeviceOptions o;
    o.model = c.model;
    o.map = MapWith([&](nlohmann::json& doc) { Entry(doc, c.entry)["owner"] = c.owner; });
    ASSERT_TRUE(o.map);
    std::string message;
    EXPECT_EQ(Device::Create(o, &message), nullptr);
    // A series is reported under one of its registers, so only the part before # is compared:
    // AIN#(0:13)_RANGE becomes AIN. A name without # is kept whole, since find then returns npos.
    const std::string name = std::string(c.entry).substr(0, std::string(c.entry).find('#'));
    EXPECT_NE(message.find("register \"" + name), std::string::npos) << message;
    EXPECT_NE(message.find("owner \"" + std::string(c.owner) + "\" names no subsystem"),
              std::string::npos)
        << message;
  }
}

TEST(DeviceMap, ARegisterASubsystemNeedsMustBeInTheMap) {
  DeviceOptions o;
  o.map = MapWith([](nlohmann::json& doc) {
    auto& list = doc["registers"];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)["name"] == "DIO_INHIBIT") {
        // Erasing invalidates the iterator, so the loop has to stop right after it.
        list.erase(it);
        break;
      }
    }
  });
  ASSERT_TRUE(o.map);
  std::string message;
  EXPECT_EQ(Device::Create(o, &message), nullptr);
  EXPECT_NE(message.find("\"DIO_INHIBIT\""), std::string::npos) << message;
}

// Each register a subsystem gives a behaviour of its own is looked up by
// name when the device is built: a name the map does not have (a misspelt
// one) stops Device::Create and is named, rather than leaving the register
// as plain storage.
TEST(DeviceMap, EveryRegisterASubsystemBindsMustBeInTheMap) {
  for (const char* name :
       {"CAL_MEMORY_READ_DATA", "LAST_ERR_DETAIL", "SYSTEM_REBOOT", "LUA_SOURCE_SIZE",
        "LUA_SOURCE_WRITE", "LUA_DEBUG_NUM_BYTES", "LUA_DEBUG_DATA", "AIN14", "FIO_STATE",
        "MIO_DIRECTION", "DIO_DIRECTION", "ETHERNET_APPLY_SETTINGS", "WIFI_APPLY_SETTINGS",
        "WIFI_FIRMWARE_UPDATE_TO_VERSIONX", "WIFI_RSSI", "ASYNCH_DATA_TX", "ASYNCH_TX_GO",
        "ASYNCH_NUM_BYTES_RX", "ASYNCH_DATA_RX"}) {
    SCOPED_TRACE(name);
    DeviceOptions o;
    o.model = Model::kN6Net;
    o.map = MapWith([&](nlohmann::json& doc) {
      auto& list = doc["registers"];
      // Names added to the list must stand in the data file exactly as given here, since erase
      // needs an entry to point at and not the end of the list.
      list.erase(std::find_if(list.begin(), list.end(),
                              [&](const nlohmann::json& r) { return r["name"] == name; }));
    });
    ASSERT_TRUE(o.map);
    std::string message;
    EXPECT_EQ(Device::Create(o, &message), nullptr);
    // The closing quote is part of the search, so a longer name that merely starts the same does
    // not count.
    EXPECT_NE(message.find("register \"" + std::string(name) + "\""), std::string::npos) << message;
  }
}

TEST(DeviceMap, ADeviceServesTheMapItIsBuiltFrom) {
  DeviceOptions o;
  // Moves the register one address up from 55110, so each device must serve exactly one of the two
  // addresses and refuse the other.
  o.map = MapWith([](nlohmann::json& doc) { Entry(doc, "TEST_UINT16")["address"] = 55111; });
  ASSERT_TRUE(o.map);
  auto moved = Make(Model::kN6, o);
  ASSERT_TRUE(moved);
  auto builtin = Make(Model::kN6);  // after it: the given layout must not become the built-in one
  Client cm(*moved), cb(*builtin);
  EXPECT_EQ(cm.WriteSingle(55111, 77).exception, -1);
  EXPECT_EQ(cm.Read(55111, 1).data, (std::vector<uint8_t>{0, 77}));
  EXPECT_EQ(cm.Read(55110, 1).exception, proto::kExIllegalAddress);
  EXPECT_EQ(cb.Read(55111, 1).exception, proto::kExIllegalAddress);
  EXPECT_EQ(cb.Read(55110, 1).exception, -1);
  // Registers that were not moved are still found where they were.
  EXPECT_EQ(cm.Get("SERIAL_NUMBER"), 470000001);
}

}  // namespace
}  // namespace qvd::device::testing
