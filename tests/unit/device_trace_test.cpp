// The trace's line for each kind of request and reply, as the format in
// device/src/trace.h gives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "device_test_client.h"
#include "faults.h"
#include "trace.h"

namespace qvd::device::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Each float takes four bytes, which is two 16-bit registers, so a list of n values covers 2n
// registers.
Bytes F32s(std::initializer_list<float> values) {
  Bytes b;
  for (float v : values) {
    uint8_t four[4];
    proto::Float32ToBytes(v, four);
    b.insert(b.end(), four, four + 4);
  }
  return b;
}

// Most significant byte first, so 0x11223344 gives 11 22 33 44 whatever the host's byte order.
Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// A string register's 50 bytes.
Bytes Text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  // Pads with zero bytes to 25 registers, and would cut a longer string. Two of these joined
  // therefore put the second one 25 registers after the first.
  b.resize(50, 0);
  return b;
}

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Works both ways: a smaller n cuts the end off, a larger one adds zero bytes.
Bytes Sized(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

Bytes Read(uint8_t fn, int address, int count) {
  Bytes b(proto::kMaxAdu);
  b = Sized(b, proto::BuildReadRequest(b.data(), b.size(), 7, 1, static_cast<uint16_t>(address),
                                       static_cast<uint16_t>(count)));
  // BuildReadRequest takes no function code, so it is set here. The Modbus TCP head is 7 bytes
  // long, which puts the function at index 7. This lets one helper serve functions 3 and 4, and
  // any other that has the same layout.
  b[7] = fn;
  return b;
}

// The register count comes from the data, two bytes each, so the data must have an even length.
Bytes Write(int address, const Bytes& data) {
  Bytes b(proto::kMaxAdu);
  return Sized(b, proto::BuildWriteRequest(b.data(), b.size(), 7, 1, static_cast<uint16_t>(address),
                                           static_cast<uint16_t>(data.size() / 2), data.data()));
}

Bytes Single(int address, uint16_t value) {
  Bytes b(proto::kMaxAdu);
  return Sized(b, proto::BuildWriteSingleRequest(b.data(), b.size(), 7, 1,
                                                 static_cast<uint16_t>(address), value));
}

proto::FeedbackFrame ReadFrame(int address, int count) {
  return {false, static_cast<uint16_t>(address), static_cast<uint8_t>(count), nullptr};
}
// The frame keeps a pointer into `data`, not a copy. The bytes must outlive the request's
// building, which is why callers pass named variables.
proto::FeedbackFrame WriteFrame(int address, const Bytes& data) {
  return {true, static_cast<uint16_t>(address), static_cast<uint8_t>(data.size() / 2), data.data()};
}

Bytes Feedback(const std::vector<proto::FeedbackFrame>& frames) {
  Bytes b(proto::kMaxAdu);
  return Sized(b,
               proto::BuildFeedbackRequest(b.data(), b.size(), 7, 1, frames.data(), frames.size()));
}

// Replies to a request.
proto::Mbap Head(const Bytes& req) {
  // The reply builders take the head of the request they answer. The parse result is not looked
  // at, so `req` must be well formed; cases with a spoiled request build their reply from the
  // unspoiled one.
  proto::Mbap h;
  proto::ParseMbap(req.data(), req.size(), &h);
  return h;
}

// The function is taken from the request, so this answers functions 3 and 4 alike. The data's size
// is not checked against the count asked for, which lets a case build a reply of the wrong size.
Bytes ReadReply(const Bytes& req, const Bytes& data) {
  Bytes b(proto::kMaxAdu);
  return Sized(
      b, proto::BuildReadReply(b.data(), b.size(), Head(req), req[7], data.data(), data.size()));
}

// A write-multiple reply repeats the request's address (bytes 8 and 9) and register count (bytes
// 10 and 11), and carries no data.
Bytes WriteReply(const Bytes& req) {
  Bytes b(proto::kMaxAdu);
  return Sized(b,
               proto::BuildWriteReply(b.data(), b.size(), Head(req), proto::Get16(req.data() + 8),
                                      proto::Get16(req.data() + 10)));
}

// `data` holds the values of the read frames alone, in frame order; write frames add nothing to
// it.
Bytes FeedbackReply(const Bytes& req, const Bytes& data) {
  Bytes b(proto::kMaxAdu);
  std::copy(data.begin(), data.end(), b.begin() + proto::kHeaderSize);
  return Sized(b, proto::FinishReply(b.data(), b.size(), Head(req), req[7], data.size()));
}

// `frame` is the index, from 0, of the feedback frame that was refused; -1 stands for no frame.
Bytes Exception(const Bytes& req, uint8_t code, int frame = -1) {
  Bytes b(proto::kMaxAdu);
  return Sized(b, proto::BuildException(b.data(), b.size(), Head(req), req[7], code, frame));
}

// A request with its PDU changed at `at`, the head kept.
Bytes Poked(Bytes b, size_t at, uint8_t value) {
  // `at` counts from the start of the whole request, head included: 5 is the low byte of the
  // head's length, 11 the low byte of the register count, and 12 a write-multiple's byte count.
  b[at] = value;
  return b;
}

// A feedback request with two bytes more than its frames, the head
// counting them.
Bytes Trailing(Bytes b) {
  b.push_back(1);
  b.push_back(2);
  // The length field counts what follows its own last byte, and 6 bytes end there. One read frame
  // makes 12 bytes, 14 with the two added, so the field becomes 8. With the head in agreement,
  // only the frames can be at fault.
  proto::Put16(b.data() + 4, static_cast<uint16_t>(b.size() - 6));
  return b;
}

// No device takes part: requests and replies come from the codec and go straight to TraceLine.
TEST(DeviceTrace, EachRequestGivesItsLine) {
  const Bytes ain = Read(proto::kFnReadHolding, 0, 2);
  const Bytes floats = Read(proto::kFnReadInput, 0, 4);
  const Bytes name = Read(proto::kFnReadHolding, 60500, 25);
  const Bytes mac = Read(proto::kFnReadHolding, 60020, 4);
  // Four registers from 1002: DAC1 fills 1002 and 1003, and the other two belong to no register,
  // so the line gives them as a range.
  const Bytes gap = Read(proto::kFnReadHolding, 1002, 4);
  const Bytes serial = Read(proto::kFnReadHolding, 60028, 2);
  const Bytes onewire = Read(proto::kFnReadHolding, 5370, 2);
  const Bytes busy = Read(proto::kFnReadHolding, 55000, 2);
  const Bytes token = Read(proto::kFnReadHolding, 4032, 8);
  const Bytes dio = Single(2003, 1);
  // 1001 is the second word of DAC0, which starts at 1000. Half a float has no value of its own,
  // so the line shows the word in hex with its index, [1].
  const Bytes half = Single(1001, 0x4020);
  const Bytes dac = Write(1000, F32s({2.5f}));
  const Bytes int32 = Write(55122, U32(static_cast<uint32_t>(-5)));
  // The 50 bytes of the name fill 49325 to 49349, so the password starts exactly at 49350.
  const Bytes wifi = Write(49325, Join(Text("MyNetwork"), Text("ExampleKey")));
  // Ten bytes are five registers, starting five into the password at 49350, hence [5..9]. Even a
  // part must stay hidden.
  const Bytes part = Write(49355, Sized(Text("Key"), 10));
  // Three floats to a buffer register: all belong to address 4422, so they are listed after one
  // name instead of running on to 4424 and 4426.
  const Bytes out = Write(4422, F32s({1, 2.5f, -3}));
  const Bytes two_volts = F32s({2.5f});
  const Bytes fb = Feedback({WriteFrame(1000, two_volts), ReadFrame(0, 4)});
  // Three registers from 0 cover AIN0 and only the first word of AIN1, shown as AIN1[0].
  const Bytes fb_refused = Feedback({WriteFrame(1000, two_volts), ReadFrame(0, 3)});
  Bytes unknown = Read(proto::kFnReadHolding, 0, 1);
  unknown[7] = 43;

  // A case that leaves out the last two members gets 0.5 seconds and "usb". An empty reply stands
  // for none at all. Times are rounded to six decimals, so 12.3456789 prints as 12.345679.
  const struct {
    const char* what;
    Bytes request, reply;
    std::string line;
    double seconds = 0.5;
    const char* transport = "usb";
  } cases[] = {
      {"a 32-bit integer", serial, ReadReply(serial, U32(470000001)),
       "0.000000 ethernet read-holding SERIAL_NUMBER@60028=470000001 -> ok", 0, "ethernet"},
      {"floats over function 4", floats, ReadReply(floats, F32s({2.5f, -0.000123f})),
       "12.345679 usb read-input AIN0@0=2.5 AIN1@2=-0.000123 -> ok", 12.3456789},
      {"a string, escaped", name, ReadReply(name, Text("My \"N6\"\\\x01")),
       R"(0.500000 wifi read-holding DEVICE_NAME_DEFAULT@60500="My \"N6\"\\\x01" -> ok)", 0.5,
       "wifi"},
      {"bytes", mac, ReadReply(mac, {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}),
       "0.500000 usb read-holding ETHERNET_MAC@60020=0x001122aabbccddee -> ok"},
      {"the stream channel's token, which admits its holder", token,
       ReadReply(token, Join(Join(U32(0x11223344), U32(5)), Join(U32(6), U32(7)))),
       "0.500000 usb read-holding STREAM_CHANNEL_TOKEN0@4032=(secret) "
       "STREAM_CHANNEL_TOKEN1@4034=(secret) "
       "STREAM_CHANNEL_TOKEN2@4036=(secret) STREAM_CHANNEL_TOKEN3@4038=(secret) -> ok"},
      {"a byte buffer", onewire, ReadReply(onewire, {0x28, 0xff, 0x00, 0x7a}),
       "0.500000 usb read-holding ONEWIRE_DATA_RX@5370=0x28ff007a -> ok"},
      {"a register, then words with no register", gap, Exception(gap, 2),
       "0.500000 usb read-holding DAC1@1002 1004..1005 -> exception 2 illegal data address"},
      {"write single", dio, dio, "0.500000 usb write-single DIO3@2003=1 -> ok"},
      {"write single on the second half of a float", half, Exception(half, 2),
       "0.500000 usb write-single DAC0[1]@1001=0x4020 -> exception 2 illegal data address"},
      {"write multiple, a float", dac, WriteReply(dac),
       "0.500000 usb write-multiple DAC0@1000=2.5 -> ok"},
      {"write multiple, a signed integer", int32, WriteReply(int32),
       "0.500000 usb write-multiple TEST_INT32@55122=-5 -> ok"},
      {"a password beside a string", wifi, WriteReply(wifi),
       "0.500000 usb write-multiple WIFI_SSID_DEFAULT@49325=\"MyNetwork\" "
       "WIFI_PASSWORD_DEFAULT@49350=(secret) -> ok"},
      {"part of a password", part, Exception(part, 2),
       "0.500000 usb write-multiple WIFI_PASSWORD_DEFAULT[5..9]@49355=(secret) -> exception 2 "
       "illegal data address"},
      {"a float buffer", out, WriteReply(out),
       "0.500000 usb write-multiple STREAM_OUT0_BUFFER_F32@4422=1,2.5,-3 -> ok"},
      {"feedback", fb, FeedbackReply(fb, F32s({2.49871f, 0.000214f})),
       "0.500000 usb feedback write DAC0@1000=2.5 | read AIN0@0=2.49871 AIN1@2=0.000214 -> ok"},
      {"feedback refused at a frame", fb_refused, Exception(fb_refused, 2, 1),
       "0.500000 usb feedback write DAC0@1000=2.5 | read AIN0@0 AIN1[0]@2 -> exception 2 illegal "
       "data address in frame 1"},
      {"a dropped reply", ain, {}, "0.500000 usb read-holding AIN0@0 -> no reply"},
      {"busy", busy, Exception(busy, 6),
       "0.500000 usb read-holding LAST_ERR_DETAIL@55000 -> exception 6 server device busy"},
      {"an exception with no standard name", busy, Exception(busy, 11),
       "0.500000 usb read-holding LAST_ERR_DETAIL@55000 -> exception 11"},
      {"a reply of the wrong size", ain, ReadReply(ain, {1, 2}),
       "0.500000 usb read-holding AIN0@0 -> unexpected reply of 11 bytes"},
      {"a function the device does not serve", unknown, Exception(unknown, 1),
       "0.500000 usb function 43 -> exception 1 illegal function"},
      {"too short", Sized(ain, 5), {}, "0.500000 usb malformed request of 5 bytes -> no reply"},
      {"a byte count that disagrees", Poked(dac, 12, 3), Exception(dac, 3),
       "0.500000 usb malformed request of 17 bytes -> exception 3 illegal data value"},
      {"a count of 0", Poked(ain, 11, 0), Exception(ain, 3),
       "0.500000 usb malformed request of 12 bytes -> exception 3 illegal data value"},
      {"a head whose length disagrees", Poked(ain, 5, 9), Exception(ain, 3),
       "0.500000 usb malformed request of 12 bytes -> exception 3 illegal data value"},
      {"frames that do not fill the request", Trailing(Feedback({ReadFrame(0, 2)})),
       Exception(fb, 3),
       "0.500000 usb malformed request of 14 bytes -> exception 3 illegal data value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TraceLine(proto::RegisterMap::Builtin(), c.seconds, c.transport, c.request.data(),
                        c.request.size(), c.reply.data(), c.reply.size()),
              c.line)
        << c.what;
  }
}

// The device's own replies, taken from a device, decode as the codec's.
TEST(DeviceTrace, TheDevicesRepliesGiveTheirValuesAndRefusals) {
  DeviceOptions o;
  o.model = Model::kN6Net;
  std::string message;
  std::unique_ptr<Device> d = Device::Create(o, &message);
  // Named because the feedback write frame below points into it.
  const Bytes name = Text("Rig 7");
  const struct {
    Bytes request;
    std::string line;
  } cases[] = {
      {Read(proto::kFnReadHolding, 60028, 2),
       "1.000000 usb read-holding SERIAL_NUMBER@60028=470500001 -> ok"},
      {Write(60028, U32(1)),
       "1.000000 usb write-multiple SERIAL_NUMBER@60028=1 -> exception 2 illegal data address"},
      {Write(49350, Text("ExampleKey")),
       "1.000000 usb write-multiple WIFI_PASSWORD_DEFAULT@49350=(secret) -> ok"},
      {Read(proto::kFnReadHolding, 49350, 25),
       "1.000000 usb read-holding WIFI_PASSWORD_DEFAULT@49350 -> exception 2 illegal data "
       "address"},
      {Feedback({WriteFrame(60500, name), ReadFrame(60500, 25)}),
       "1.000000 usb feedback write DEVICE_NAME_DEFAULT@60500=\"Rig 7\" | read "
       "DEVICE_NAME_DEFAULT@60500=\"Rig 7\" -> ok"},
  };
  // All cases run in order on the one device, so what a case writes is still there for the next.
  // The last one writes and reads the name in a single request, so its read must see its own
  // write.
  for (const auto& c : cases) {
    uint8_t reply[proto::kMaxAdu];
    const size_t n = d->Process(c.request.data(), c.request.size(), reply, sizeof reply);
    EXPECT_EQ(TraceLine(proto::RegisterMap::Builtin(), 1, "usb", c.request.data(), c.request.size(),
                        reply, n),
              c.line);
  }
}

// A trace whose reader has gone (a pipe to head) stops at the first write
// that fails, says so once, and never again writes or fails loudly.
TEST(DeviceTraceSink, AWriteThatFailsStopsTheTraceWithOneMessage) {
  // As qvd-device does, so that the write fails instead of ending us.
  void (*was)(int) = signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  UniqueFd read_end(p[0]), write_end(p[1]);
  const std::string path = "/proc/self/fd/" + std::to_string(p[1]);  // opens the pipe
  std::string error;
  // The same path is refused or accepted by the target alone: a pipe passes only with kAlsoPipe.
  EXPECT_EQ(TraceSink::Open(path, TraceSink::Target::kFileOrTerminal, &error), nullptr);
  EXPECT_EQ(error, "cannot trace to " + path + ": it is a FIFO, not a regular file or a terminal");
  auto sink = TraceSink::Open(path, TraceSink::Target::kAlsoPipe, &error);
  ASSERT_NE(sink, nullptr) << error;
  // The sink opened the pipe for itself through the path, so it can go on writing once the test's
  // own end is closed.
  write_end.Reset();
  EXPECT_TRUE(sink->Write("first"));
  char got[128] = {};
  // One byte is left unread so that the zeroed buffer always ends in a NUL. A single read must
  // bring both lines, so they have to be in the pipe by the time Write returns.
  const ssize_t n = read(read_end.get(), got, sizeof got - 1);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::regex_match(
      got,
      std::regex(
          "# qvd-device trace begun \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z\nfirst\n")))
      << got;
  // With no reader left, the next write to the pipe fails with EPIPE, the "Broken pipe" of the
  // message.
  read_end.Reset();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sink->Write("second"));
  // Both calls fall inside the capture, so the exact comparison below also proves that this one
  // prints nothing.
  EXPECT_FALSE(sink->Write("third"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "qvd-device: cannot write the trace file " + path + ": Broken pipe; tracing stopped\n");
  EXPECT_TRUE(sink->failed());
  // The signal's handling belongs to the whole process, so the former handler is put back for the
  // tests that follow.
  signal(SIGPIPE, was);
}

}  // namespace
}  // namespace qvd::device::testing
