// The serial port on a clock the tests step: frame timing, loopback over
// the bench's wire, a foreign sender whose baud or framing differs, no
// wire, the receive buffer's limit and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "device_test_client.h"
#include "lines.h"
#include "qvd/device/bench.h"
#include "stepped_device.h"

namespace qvd::device::testing {
namespace {

struct Port {
  int rx = 0, tx = 1;
  double baud = 9600;
  int data = 8, parity = 0, stop = 1;
};

class Rig : public SteppedRig {
 public:
  explicit Rig(const std::string& bench = "", Model m = Model::kN6)
      : SteppedRig(m, bench), start_(clock_->t) {}

  // Moves the clock to this core tick (12.5 ns) since the device's start.
  void AtTick(Tick t) { clock_->t = start_ + std::chrono::nanoseconds((t * 25 + 1) / 2); }
  void AtMs(double ms) { clock_->t = start_ + std::chrono::nanoseconds(std::llround(ms * 1e6)); }

  // 0, or the code of the refusal.
  int Code(const char* name, double v) {
    if (cl_->Set(name, v) < 0) return 0;
    return static_cast<int>(cl_->Get("LAST_ERR_DETAIL"));
  }
  void Set(const char* name, double v) { ASSERT_EQ(Code(name, v), 0) << name; }

  void Open(const Port& p) {
    Set("ASYNCH_ENABLE", 0);
    Set("ASYNCH_RX_DIONUM", p.rx);
    Set("ASYNCH_TX_DIONUM", p.tx);
    Set("ASYNCH_BAUD", p.baud);
    Set("ASYNCH_NUM_DATA_BITS", p.data);
    Set("ASYNCH_PARITY", p.parity);
    Set("ASYNCH_NUM_STOP_BITS", p.stop);
    Set("ASYNCH_ENABLE", 1);
  }
  // Queues the bytes; 0 or the refusal's code.
  int Send(const std::vector<uint16_t>& bytes) {
    if (int code = Code("ASYNCH_NUM_BYTES_TX", static_cast<double>(bytes.size()))) return code;
    if (int code = Stage(bytes)) return code;
    return Code("ASYNCH_TX_GO", 1);
  }
  // Writes DATA_TX in requests of up to 100 bytes; 0 or the refusal's code.
  int Stage(const std::vector<uint16_t>& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 100) {
      std::vector<uint8_t> data;
      for (size_t i = at; i < std::min(bytes.size(), at + 100); ++i)
        data.insert(data.end(), {uint8_t(bytes[i] >> 8), uint8_t(bytes[i])});
      if (cl_->Write(R("ASYNCH_DATA_TX").address, data).exception >= 0)
        return static_cast<int>(cl_->Get("LAST_ERR_DETAIL"));
    }
    return 0;
  }
  double Waiting() { return cl_->Get("ASYNCH_NUM_BYTES_RX"); }
  // n bytes of DATA_RX; empty when refused.
  std::vector<uint16_t> Read(int n) {
    Reply r = cl_->Read(R("ASYNCH_DATA_RX").address, n);
    std::vector<uint16_t> out;
    for (size_t i = 0; i + 1 < r.data.size(); i += 2) out.push_back(proto::Get16(&r.data[i]));
    return out;
  }

 private:
  DeviceClock::time_point start_;
};

std::vector<uint16_t> V(std::initializer_list<uint16_t> v) { return v; }

// A byte is in the buffer once its last stop bit has passed, not a tick
// before; the next follows one frame later. Frame ticks at 80 MHz: bits *
// 80e6 / baud, rounded down.
TEST(DeviceUart, ByteArrivesWhenItsFrameHasPassed) {
  const struct {
    Port port;
    Tick frame;
  } cases[] = {
      {{0, 1, 9600, 8, 0, 1}, 83333},   // 10 bits
      {{0, 1, 115200, 8, 2, 2}, 8333},  // 12 bits
      {{0, 1, 19200, 7, 1, 1}, 41666},  // 10 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port.baud);
    Rig rig;
    rig.Open(c.port);
    const Tick go = 800000;  // 10 ms
    rig.AtTick(go);
    ASSERT_EQ(rig.Send({0x41, 0x42}), 0);
    rig.AtTick(go + c.frame - 1);
    EXPECT_EQ(rig.Waiting(), 0);
    rig.AtTick(go + c.frame);
    EXPECT_EQ(rig.Waiting(), 1);
    rig.AtTick(go + 2 * c.frame - 1);
    EXPECT_EQ(rig.Waiting(), 1);
    rig.AtTick(go + 2 * c.frame);
    EXPECT_EQ(rig.Waiting(), 2);
    EXPECT_EQ(rig.Read(2), V({0x41, 0x42}));
    EXPECT_EQ(rig.Waiting(), 0);
  }
}

// The TX line carries the frame bit by bit, as the digital lines read it:
// 0x01 at 9600 (bit k starts k * 8333.33 ticks in, rounded down) is low
// for the start bit, high for data bit 0, low for data bits 1-7, high for
// the stop bit and after.
TEST(DeviceUart, TxLineCarriesTheBits) {
  Rig rig;
  rig.Open({});
  const Tick go = 800000;
  rig.AtTick(go);
  EXPECT_EQ(rig.cl().Get("FIO1"), 1);  // idle
  ASSERT_EQ(rig.Send({0x01}), 0);
  const struct {
    Tick at;
    int level;
  } samples[] = {{0, 0}, {8332, 0}, {8333, 1}, {16665, 1}, {16666, 0}, {74999, 0}, {75000, 1}};
  for (const auto& s : samples) {
    rig.AtTick(go + s.at);
    EXPECT_EQ(rig.cl().Get("FIO1"), s.level) << s.at;
  }
}

// Over the default bench's FIO0-FIO1 wire what is sent comes back, masked
// to the data bits, oldest first; a second send waits for the first.
TEST(DeviceUart, LoopbackGivesTheBytesSent) {
  const struct {
    Port port;
    std::vector<uint16_t> sent, received;
  } cases[] = {
      {{0, 1, 9600, 8, 0, 1}, {0x12, 0x34, 0x56, 0x78}, {0x12, 0x34, 0x56, 0x78}},
      {{0, 1, 9600, 8, 0, 1}, {0x00, 0xFF, 0x0A, 0x80}, {0x00, 0xFF, 0x0A, 0x80}},
      {{1, 0, 57600, 9, 2, 2}, {0x1FF, 0x100, 0x0AA}, {0x1FF, 0x100, 0x0AA}},
      {{0, 1, 300, 5, 1, 1}, {0xEA, 0x1F}, {0x0A, 0x1F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port.baud);
    Rig rig;
    rig.Open(c.port);
    rig.AtMs(1);
    const size_t half = c.sent.size() / 2;
    ASSERT_EQ(rig.Send({c.sent.begin(), c.sent.begin() + half}), 0);
    ASSERT_EQ(rig.Send({c.sent.begin() + half, c.sent.end()}), 0);
    rig.AtMs(1000);
    EXPECT_EQ(rig.Waiting(), static_cast<double>(c.received.size()));
    EXPECT_EQ(rig.Read(static_cast<int>(c.received.size())), c.received);
  }
}

// Without the wire nothing arrives, and a read gives 0 for every byte
// asked for.
TEST(DeviceUart, NoWireNothingArrives) {
  Rig rig(R"({"wires": []})");
  rig.Open({});
  rig.AtMs(1);
  ASSERT_EQ(rig.Send({0x12, 0x34, 0x56, 0x78}), 0);
  rig.AtMs(1000);
  EXPECT_EQ(rig.Waiting(), 0);
  rig.Set("ASYNCH_NUM_BYTES_RX", 4);
  EXPECT_EQ(rig.Read(4), V({0, 0, 0, 0}));
}

// A foreign sender on FIO2 (the bench's events), each bit as a level:
// start, data least significant first, parity, stop; idle high after.
std::string Sender(double baud, const std::vector<std::string>& frames) {
  std::string events;
  double t = 5;  // ms
  int level = 1;
  for (const std::string& f : frames) {
    for (char c : f) {
      if (c == ' ') continue;
      const int b = c - '0';
      if (b != level)
        events += (events.empty() ? "" : ",") + std::string(R"({"at_ms": )") + std::to_string(t) +
                  R"(, "line": "FIO2", "level": )" + std::to_string(b) + "}";
      level = b;
      t += 1000 / baud;
    }
    // Idle for a frame between frames.
    if (level == 0)
      events += R"(,{"at_ms": )" + std::to_string(t) + R"(, "line": "FIO2", "level": 1})";
    level = 1;
    t += 12000 / baud;
  }
  return R"({"wires": [], "events": [)" + events + "]}";
}

// The receiver samples each bit in its middle at its own baud. A stop bit
// or parity bit that samples wrong drops the frame; what else it samples
// is the byte, garbled or not.
TEST(DeviceUart, ForeignSenderWithOtherBaudOrFraming) {
  const struct {
    const char* what;
    double baud;
    std::vector<std::string> frames;
    Port receiver;
    std::vector<uint16_t> received;
  } cases[] = {
      // 0x0F at 4800 seen at 9600: each of its bits is two, and its low
      // half starts a second frame.
      {"half the baud", 4800, {"0 11110000 1"}, {2, 3, 9600, 8, 0, 1}, {0xFE, 0x80}},
      // 8 data bits seen as 7: the eighth stands where the stop bit
      // should; 0x12 ends low and is dropped, 0xD5 ends high: 0x55.
      {"7 data bits", 9600, {"0 01001000 1", "0 10101011 1"}, {2, 3, 9600, 7, 0, 1}, {0x55}},
      // Without parity seen with even parity: the stop bit is taken for
      // the parity bit, right for 0x01 (one 1), wrong for 0x03.
      {"even parity", 9600, {"0 11000000 1", "0 10000000 1"}, {2, 3, 9600, 8, 2, 1}, {0x01}},
      // Odd parity where even is expected: every frame is dropped.
      {"odd for even", 9600, {"0 10000000 0 1", "0 11000000 1 1"}, {2, 3, 9600, 8, 2, 1}, {}},
      // The same framing: the bytes as sent.
      {"matched", 9600, {"0 01001000 1", "0 11111111 1"}, {2, 3, 9600, 8, 0, 1}, {0x12, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(Sender(c.baud, c.frames));
    rig.AtMs(1);
    rig.Open(c.receiver);
    rig.AtMs(100);
    EXPECT_EQ(rig.Waiting(), static_cast<double>(c.received.size()));
    EXPECT_EQ(rig.Read(static_cast<int>(c.received.size())), c.received);
  }
}

// A full buffer keeps the oldest bytes; later ones are lost.
TEST(DeviceUart, FullBufferDropsNewBytes) {
  Rig rig;
  rig.Set("ASYNCH_RX_BUFFER_SIZE_BYTES", 16);
  rig.Open({0, 1, 115200, 8, 0, 1});
  std::vector<uint16_t> sent;
  for (uint16_t i = 0; i < 20; ++i) sent.push_back(i + 1);
  ASSERT_EQ(rig.Send(sent), 0);
  rig.AtMs(100);
  EXPECT_EQ(rig.Waiting(), 16);
  EXPECT_EQ(rig.Read(16), std::vector<uint16_t>(sent.begin(), sent.begin() + 16));
  EXPECT_EQ(rig.Waiting(), 0);
  // Room again: the next bytes arrive.
  ASSERT_EQ(rig.Send({0x77}), 0);
  rig.AtMs(200);
  EXPECT_EQ(rig.Read(1), V({0x77}));
}

TEST(DeviceUart, Refusals) {
  Rig rig;
  // Settings stay while the port runs.
  rig.Open({});
  for (const char* name :
       {"ASYNCH_RX_DIONUM", "ASYNCH_TX_DIONUM", "ASYNCH_BAUD", "ASYNCH_NUM_DATA_BITS",
        "ASYNCH_PARITY", "ASYNCH_NUM_STOP_BITS", "ASYNCH_RX_BUFFER_SIZE_BYTES"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rig.Code(name, 2), 2645);
  }
  // Off and changed in one request.
  const Reply off = rig.cl().Write(R("ASYNCH_ENABLE").address, {0, 0, 0, 2});
  EXPECT_EQ(off.exception, -1);
  EXPECT_EQ(rig.cl().Get("ASYNCH_RX_DIONUM"), 2);

  EXPECT_EQ(rig.Code("ASYNCH_BAUD", 0), 2646);
  EXPECT_EQ(rig.Code("ASYNCH_BAUD", 115201), 2646);
  EXPECT_EQ(rig.Code("ASYNCH_TX_GO", 1), 2649);
  for (const Port& p : {Port{1, 1}, Port{0, 1, 9600, 0}, Port{0, 1, 9600, 8, 0, 0}}) {
    rig.Set("ASYNCH_RX_DIONUM", p.rx);
    rig.Set("ASYNCH_TX_DIONUM", p.tx);
    rig.Set("ASYNCH_NUM_DATA_BITS", p.data);
    rig.Set("ASYNCH_NUM_STOP_BITS", p.stop);
    EXPECT_EQ(rig.Code("ASYNCH_ENABLE", 1), 2648);
    EXPECT_EQ(rig.cl().Get("ASYNCH_ENABLE"), 0);
  }

  // Transfers longer than the buffers.
  rig.Open({});
  rig.Set("ASYNCH_NUM_BYTES_RX", 256);
  EXPECT_EQ(rig.Code("ASYNCH_NUM_BYTES_RX", 257), 2647);
  rig.Set("ASYNCH_ENABLE", 0);
  rig.Set("ASYNCH_RX_BUFFER_SIZE_BYTES", 16);
  EXPECT_EQ(rig.Read(16).size(), 16u);
  EXPECT_TRUE(rig.Read(17).empty());
  EXPECT_EQ(rig.cl().Get("LAST_ERR_DETAIL"), 2647);
  rig.Open({});
  EXPECT_EQ(rig.Send(std::vector<uint16_t>(512, 0x55)), 0);
  EXPECT_EQ(rig.Send({0x55}), 2647);  // 512 still wait
  // Never more staged than the queue holds.
  rig.Set("ASYNCH_NUM_BYTES_TX", 1);
  EXPECT_EQ(rig.Stage(std::vector<uint16_t>(513, 0x55)), 2647);
}

// On the N2 FIO0-FIO3 are analog inputs only.
TEST(DeviceUart, N2RefusesAnalogOnlyLines) {
  Rig rig("", Model::kN2);
  rig.Set("ASYNCH_RX_DIONUM", 0);
  rig.Set("ASYNCH_TX_DIONUM", 1);
  EXPECT_EQ(rig.Code("ASYNCH_ENABLE", 1), 2648);
  rig.Open({4, 5});
}

}  // namespace
}  // namespace qvd::device::testing
