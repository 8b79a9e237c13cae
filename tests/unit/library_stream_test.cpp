// The library's stream calls against a scripted device: registers kept by a
// small Modbus responder in this process, and a stream channel whose frames
// the test writes itself, as the device would.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "QuvaneM.h"
#include "counting_new.h"
#include "handles.h"
#include "kinds.h"
#include "maps.h"
#include "qvd/device/device.h"
#include "qvd/device/host.h"
#include "qvd/protocol/calibration.h"
#include "qvd/protocol/registry.h"
#include "qvd/protocol/stream_frame.h"
#include "qvd/protocol/values.h"
#include "session.h"
#include "stream_channel.h"
#include "stream_client.h"
#include "transport.h"

namespace qvd {
namespace {

using Bytes = std::vector<uint8_t>;
using proto::StreamStatus;
constexpr auto kPatience = std::chrono::seconds(10);  // a bound for hangs, not a timing check

// Polls every millisecond and gives up after kPatience, so a condition that doesn't come true
// fails the test and doesn't hang it.
template <class F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An unknown name fails the test but still returns, with -1, because the fatal gtest checks can't
// be used in a function that returns a value.
int Address(const char* name) {
  const proto::Register* r = Registers().Find(name);
  EXPECT_NE(r, nullptr) << name;
  return r ? r->address : -1;
}

// The device's registers as 16-bit words, with what a stream needs to act
// like a device: STREAM_ENABLE starts and stops (and refuses as told), the
// calibration memory reads out through its pointer, a refusal leaves its
// code in LAST_ERR_DETAIL.
class FakeRegisters {
 public:
  // Each range has four floats. The first two get 0.5 and the others stay 0, so a count of 10
  // reads as 5 V. The analog input test overwrites floats 0, 1 and 3 to give the first range
  // another slope and offset.
  FakeRegisters() {
    // Counts to volts as count / 2 on every range of the high-speed set.
    for (size_t i = 0; i < proto::kN6CalibrationFloats; ++i) calibration[i] = 0;
    for (int range = 0; range < 4; ++range)
      calibration[4 * range] = calibration[4 * range + 1] = 0.5f;
  }

  size_t Answer(const uint8_t* req, size_t size, uint8_t* reply, size_t) {
    std::lock_guard<std::mutex> lock(mu);
    if (size < 12) return 0;
    const int fn = req[7];
    const int address = req[8] << 8 | req[9];
    const int count = req[10] << 8 | req[11];
    std::memcpy(reply, req, 8);
    reply[2] = reply[3] = 0;
    if (fn == 3) {
      ++reads[address];
      reply[8] = static_cast<uint8_t>(2 * count);
      uint8_t* out = reply + 9;
      if (address == Address("CAL_MEMORY_READ_DATA")) {
        for (int i = 0; i < count / 2; ++i) {
          const uint32_t at = static_cast<uint32_t>(Get(Address("CAL_MEMORY_READ_ADDRESS"), 1));
          const size_t k = (at - proto::kCalibrationAddress) / 4;
          proto::Float32ToBytes(k < proto::kN6CalibrationFloats ? calibration[k] : 0, out + 4 * i);
          Set(Address("CAL_MEMORY_READ_ADDRESS"), proto::kUInt32, at + 4);
        }
      } else {
        for (int i = 0; i < count; ++i) {
          const uint16_t w = words[address + i];
          out[2 * i] = static_cast<uint8_t>(w >> 8);
          out[2 * i + 1] = static_cast<uint8_t>(w);
        }
      }
      return Length(reply, 2 + 2 * count);
    }
    if (fn != 16) return Refuse(reply, QVDE_MB_ILLEGAL_FUNCTION);
    const uint8_t* data = req + 13;
    if (address == Address("STREAM_ENABLE")) {
      const bool on = proto::DecodeValue(proto::kUInt32, data) != 0;
      if (on && refuse_start) return Refuse(reply, refuse_start);
      if (on == running)
        return Refuse(reply, on ? QVDE_STREAM_ALREADY_RUNNING : QVDE_STREAM_NOT_RUNNING);
      running = on;
      // The device's clock divides to a rate near the one asked for.
      if (on)
        Set(Address("STREAM_SCANRATE_HZ"), proto::kFloat32,
            Get(Address("STREAM_SCANRATE_HZ"), 3) + 0.5);
    }
    for (int i = 0; i < count; ++i)
      words[address + i] = static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
    writes.emplace_back(address,
                        proto::DecodeValue(count == 1 ? proto::kUInt16 : proto::kUInt32, data));
    std::memcpy(reply + 8, req + 8, 4);
    return Length(reply, 5);
  }

  // Joins two words, high word first, and decodes them as the given type. The caller holds mu when
  // the library may be talking to the device at the same time.
  double Get(int address, int type) {
    uint8_t b[4];
    for (int i = 0; i < 2; ++i) {
      b[2 * i] = static_cast<uint8_t>(words[address + i] >> 8);
      b[2 * i + 1] = static_cast<uint8_t>(words[address + i]);
    }
    return proto::DecodeValue(type, b);
  }
  // Writes both words even for a 16-bit type, which clears the following register. Unlike a
  // request from the library it adds nothing to the list of writes. Locking is left to the caller.
  void Set(int address, int type, double v) {
    uint8_t b[4] = {};
    proto::EncodeValue(type, v, b);
    words[address] = static_cast<uint16_t>(b[0] << 8 | b[1]);
    words[address + 1] = static_cast<uint16_t>(b[2] << 8 | b[3]);
  }
  // The values written to an address, in order.
  std::vector<double> WritesTo(const char* name) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<double> v;
    for (const auto& [a, value] : writes)
      if (a == Address(name)) v.push_back(value);
    return v;
  }

  int ReadsOf(const char* name) {
    std::lock_guard<std::mutex> lock(mu);
    return reads[Address(name)];
  }

  std::mutex mu;
  std::map<int, uint16_t> words;
  std::map<int, int> reads;  // read requests per first address
  std::vector<std::pair<int, double>> writes;
  float calibration[proto::kN6CalibrationFloats];
  bool running = false;
  int refuse_start = 0;  // a code STREAM_ENABLE = 1 is refused with

 private:
  // The length field counts the unit id as well as the body, hence the + 1, while the whole reply
  // has seven bytes before the body. A body of 5 gives a field of 6 and a reply of 12 bytes.
  static size_t Length(uint8_t* reply, int pdu) {
    reply[4] = static_cast<uint8_t>((pdu + 1) >> 8);
    reply[5] = static_cast<uint8_t>(pdu + 1);
    return 7 + static_cast<size_t>(pdu);
  }
  // The exception byte can't carry the library's own codes, so the full code goes to
  // LAST_ERR_DETAIL and the byte is what the error map lists for it. The code must be in that map.
  // Bit 0x80 on the function code marks the refusal, and the reply is 9 bytes.
  size_t Refuse(uint8_t* reply, int code) {
    Set(Address("LAST_ERR_DETAIL"), proto::kUInt32, code);
    reply[7] |= 0x80;
    reply[8] = static_cast<uint8_t>(ErrorConstantsMap().Error(code)->sent_as);
    return Length(reply, 2);
  }
};

// The device's end of the stream channel: chunks the test sends, each
// taken by one receive, then EOF once ended.
struct FakeStream {
  void Send(Bytes b) {
    std::lock_guard<std::mutex> lock(mu);
    chunks.push_back(std::move(b));
    cv.notify_all();
  }
  void End() {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
    cv.notify_all();
  }
  // Waits until n chunks in all have been taken.
  bool WaitTaken(int n) {
    // Counts chunks used up since the stream object was made; the count is not reset between
    // starts. A chunk read in part does not count yet. False means the wait ran out.
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return taken >= n; });
  }
  // A chunk that has been read in part is still counted here.
  size_t pending() {
    std::lock_guard<std::mutex> lock(mu);
    return chunks.size();
  }
  int open_channels() {
    std::lock_guard<std::mutex> lock(mu);
    return open;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> chunks;
  bool ended = false;
  int taken = 0;
  int open = 0;
  bool refuse = false;  // the device refuses the channel's token
  Bytes presented;      // the token the last channel presented
};

class FakeChannel : public StreamChannel {
 public:
  explicit FakeChannel(std::shared_ptr<FakeStream> s) : s_(std::move(s)) {
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->open;
  }
  ~FakeChannel() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    --s_->open;
  }
  long Receive(uint8_t* buffer, size_t cap) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [&] { return interrupted_ || !s_->chunks.empty() || s_->ended; });
    if (interrupted_) return 0;
    if (s_->chunks.empty()) return -1;
    Bytes& front = s_->chunks.front();
    const size_t n = std::min(cap, front.size());
    std::memcpy(buffer, front.data(), n);
    front.erase(front.begin(), front.begin() + static_cast<long>(n));
    if (front.empty()) {
      s_->chunks.pop_front();
      ++s_->taken;
    }
    s_->cv.notify_all();
    return static_cast<long>(n);
  }
  void Interrupt() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    interrupted_ = true;
    s_->cv.notify_all();
  }
  int Claim(const uint8_t* token, size_t size, int) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->presented.assign(token, token + size);
    return s_->refuse ? QVDE_STREAM_CHANNEL_REFUSED : 0;
  }

 private:
  std::shared_ptr<FakeStream> s_;
  bool interrupted_ = false;
};

// The sample of input c in scan k: each scan says where it belongs.
uint16_t Pattern(uint64_t k, int c) { return static_cast<uint16_t>(3 * k + c); }

// Frames as the device writes them, in order.
struct FrameWriter {
  explicit FrameWriter(uint16_t scan_width) : width(scan_width) {}
  Bytes Frame(uint16_t scans, uint32_t skipped = 0, uint32_t backlog = 0,
              StreamStatus status = StreamStatus::kRunning) {
    proto::StreamFrameHeader h;
    h.status = status;
    h.sequence = sequence++;
    h.first_scan = next + skipped;
    h.skipped = skipped;
    h.device_backlog = backlog;
    h.scans = scans;
    h.samples_per_scan = width;
    std::vector<uint16_t> samples;
    for (uint16_t s = 0; s < scans; ++s)
      for (int c = 0; c < width; ++c) samples.push_back(Pattern(h.first_scan + s, c));
    next = h.first_scan + scans;
    Bytes out(proto::kStreamHeaderSize + 2 * samples.size());
    EXPECT_EQ(proto::EncodeStreamFrame(h, samples.data(), out.data(), out.size()), out.size());
    return out;
  }
  uint16_t width;
  uint32_t sequence = 0;
  uint64_t next = 0;
};

// A failed check ends this helper, not the test that called it; the test goes on and is reported
// as failed.
void SetConfig(const char* name, double v) {
  ASSERT_EQ(QVD_WriteLibraryConfigS(name, v), 0) << name;
}

class StreamTest : public ::testing::Test {
 protected:
  // The settings are shared by the whole process, so each test gets them set anew. The mode is
  // written after the timeout because writing a timeout switches the mode to 2.
  void SetUp() override {
    SetConfig("QVD_STREAM_SCANS_RETURN", 1);
    SetConfig("QVD_STREAM_RECEIVE_TIMEOUT_MS", 0);
    SetConfig("QVD_STREAM_RECEIVE_TIMEOUT_MODE", 1);
    SetConfig("QVD_STREAM_BUFFER_MAX_NUM_SCANS", 1000);
    handle = Open();
  }
  // The result is ignored, as a test may have closed the handle already.
  void TearDown() override { QVD_Close(handle); }

  // Makes a session whose commands are answered by the fake registers and whose stream comes from
  // the fake channel. Each call adds a new handle on the same registers and stream, which the
  // tests that close a handle use to spare the fixture's own.
  int Open() {
    HandleInfo info;
    info.device_type = QVD_dtN6;
    info.connection_type = QVD_ctUSB;
    info.max_bytes = static_cast<int>(kUsbMaxPacket);
    // The lambdas hold shared pointers of their own, so the registers and the stream outlive the
    // fixture if a session does, for example while a callback thread is still ending.
    auto answer = [r = regs](const uint8_t* req, size_t size, uint8_t* reply, size_t cap) {
      return r->Answer(req, size, reply, cap);
    };
    auto open_stream = [s = stream](int*) { return std::make_unique<FakeChannel>(s); };
    int h = 0;
    EXPECT_EQ(
        AddSession(std::make_shared<Session>(ConnectInProcess(answer), info, nullptr, open_stream),
                   &h),
        0);
    return h;
  }

  // Starts a stream of width plain inputs (each sample is its own value).
  int Start(int scans_per_read, int width, double rate = 1000) {
    std::vector<int> list(width, Address("FIO_STATE"));
    return QVD_eStreamStart(handle, scans_per_read, width, list.data(), &rate);
  }

  std::shared_ptr<FakeRegisters> regs = std::make_shared<FakeRegisters>();
  std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
  int handle = 0;
};

TEST_F(StreamTest, ArgumentsAreCheckedBeforeAnythingHappens) {
  const int list[2] = {0, 2};
  const double nan = std::nan("");
  struct Case {
    int handle, scans_per_read, num_addresses;
    const int* scan_list;
    double rate;
    bool null_rate;
    int code;
    // A burst has no scans_per_read, so the two cases about that argument are left out for it.
    bool burst_too;  // an argument a burst takes as well
  };
  const int h = handle;
  const Case cases[] = {
      {h, 10, 2, nullptr, 100, false, QVDE_NULL_POINTER, true},
      {h, 10, 2, list, 100, true, QVDE_NULL_POINTER, true},
      {h, 0, 2, list, 100, false, QVDE_INVALID_COUNT, false},
      {h, -1, 2, list, 100, false, QVDE_INVALID_COUNT, false},
      {h, 10, 0, list, 100, false, QVDE_INVALID_COUNT, true},
      {h, 10, 129, list, 100, false, QVDE_STREAM_TOO_MANY_ADDRESSES, true},
      {h, 10, 2, list, nan, false, QVDE_STREAM_INVALID_SCAN_RATE, true},
      {h, 10, 2, list, 0, false, QVDE_STREAM_INVALID_SCAN_RATE, true},
      {h, 10, 2, list, -5, false, QVDE_STREAM_INVALID_SCAN_RATE, true},
      {h, 10, 2, list, INFINITY, false, QVDE_STREAM_INVALID_SCAN_RATE, true},
      {h + 1000, 10, 2, list, 100, false, QVDE_INVALID_HANDLE, true},
  };
  // The case of 129 addresses still passes a list of two, so the count has to be refused before
  // the list is read.
  for (const Case& c : cases) {
    double rate = c.rate, data[10];
    double* r = c.null_rate ? nullptr : &rate;
    EXPECT_EQ(QVD_eStreamStart(c.handle, c.scans_per_read, c.num_addresses, c.scan_list, r),
              c.code);
    if (c.burst_too) {
      EXPECT_EQ(QVD_StreamBurst(c.handle, c.num_addresses, c.scan_list, r, 5, data), c.code);
    }
  }
  double rate = 100, data[4];
  int a = 0, b = 0;
  EXPECT_EQ(QVD_StreamBurst(handle, 2, list, &rate, 0, data), QVDE_INVALID_COUNT);
  EXPECT_EQ(QVD_eStreamRead(handle, nullptr, &a, &b), QVDE_NULL_POINTER);
  EXPECT_EQ(QVD_eStreamRead(handle, data, nullptr, &b), QVDE_NULL_POINTER);
  EXPECT_EQ(QVD_eStreamRead(handle, data, &a, nullptr), QVDE_NULL_POINTER);
  // With no stream started, valid arguments lead to the "not running" code, which shows that the
  // null checks above come first.
  EXPECT_EQ(QVD_eStreamRead(handle, data, &a, &b), QVDE_STREAM_NOT_RUNNING);
  EXPECT_EQ(QVD_SetStreamCallback(handle, nullptr, nullptr), QVDE_STREAM_NOT_RUNNING);
  // Nothing reached the device.
  EXPECT_TRUE(regs->writes.empty());
  EXPECT_EQ(stream->open_channels(), 0);
}

TEST_F(StreamTest, SettingsOutOfRangeAreRefused) {
  const std::pair<const char*, double> refused[] = {
      {"QVD_STREAM_SCANS_RETURN", 0},
      {"QVD_STREAM_SCANS_RETURN", 3},
      {"QVD_STREAM_SCANS_RETURN", 1.5},
      {"QVD_STREAM_RECEIVE_TIMEOUT_MODE", 3},
      {"QVD_STREAM_RECEIVE_TIMEOUT_MS", -1},
      {"QVD_STREAM_TRANSFERS_PER_SECOND", 0},
      {"QVD_STREAM_TRANSFERS_PER_SECOND", 1001},
      {"QVD_STREAM_BUFFER_MAX_NUM_SCANS", 0},
  };
  for (const auto& [name, value] : refused)
    EXPECT_EQ(QVD_WriteLibraryConfigS(name, value), QVDE_INVALID_VALUE) << name << " " << value;
  double v = 0;
  EXPECT_EQ(QVD_ReadLibraryConfigS("QVD_STREAM_BUFFER_MAX_NUM_SCANS", &v), 0);
  // The value from SetUp is still there after the refused 0.
  EXPECT_EQ(v, 1000);
  // Giving a timeout selects it.
  SetConfig("QVD_STREAM_RECEIVE_TIMEOUT_MS", 250);
  EXPECT_EQ(QVD_ReadLibraryConfigS("QVD_STREAM_RECEIVE_TIMEOUT_MODE", &v), 0);
  EXPECT_EQ(v, 2);
}

TEST_F(StreamTest, StartTellsTheDeviceAndReturnsItsRate) {
  const int list[3] = {Address("AIN0"), Address("STREAM_OUT0"), Address("FIO_STATE")};
  double rate = 1000;
  ASSERT_EQ(QVD_eStreamStart(handle, 50, 3, list, &rate), 0);
  // The fake device adds 0.5 when it accepts the start, so this value shows that the rate was read
  // back after STREAM_ENABLE was written.
  EXPECT_EQ(rate, 1000.5);
  // Comparing whole vectors also checks that each of these was written exactly once.
  EXPECT_EQ(regs->WritesTo("STREAM_NUM_ADDRESSES"), std::vector<double>{3});
  EXPECT_EQ(regs->WritesTo("STREAM_HOST_SCANS_PER_READ"), std::vector<double>{50});
  EXPECT_EQ(regs->WritesTo("STREAM_HOST_TRANSFERS_PER_SECOND"), std::vector<double>{25});
  EXPECT_EQ(regs->WritesTo("STREAM_ENABLE"), std::vector<double>{1});
  {
    // Get does not lock, and the scan list is looked at while the stream is running. Its entries
    // are 32 bits wide, so they lie two registers apart.
    std::lock_guard<std::mutex> lock(regs->mu);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(regs->Get(Address("STREAM_SCANLIST_ADDRESS0") + 2 * i, 1), list[i]);
  }
  // Commands go on while the stream runs.
  double enable = 0;
  EXPECT_EQ(QVD_read_by_name(handle, "STREAM_ENABLE", &enable), 0);
  EXPECT_EQ(enable, 1);
}

TEST_F(StreamTest, AnalogInputsAreVoltsAndNeverThePlaceholder) {
  // AIN0 on the 10 V range reads count - 9999 (volts): count 0 would be
  // the placeholder itself.
  regs->calibration[0] = regs->calibration[1] = 1;
  regs->calibration[3] = -9999;
  {
    std::lock_guard<std::mutex> lock(regs->mu);
    regs->Set(Address("AIN0_RANGE"), proto::kFloat32, 10);
    regs->Set(Address("AIN1_RANGE"), proto::kFloat32, 1);
  }
  const int list[3] = {Address("AIN0"), Address("AIN1"), Address("FIO_STATE")};
  double rate = 100;
  ASSERT_EQ(QVD_eStreamStart(handle, 2, 3, list, &rate), 0);
  proto::StreamFrameHeader h;
  h.scans = 2;
  h.samples_per_scan = 3;
  // Two scans of three inputs. In the first, count 0 on AIN0 would be exactly -9999; in the
  // second, 10001 gives 2 V.
  const uint16_t samples[6] = {0, 10, 0, 10001, 65535, 65535};
  Bytes frame(proto::kStreamHeaderSize + 12);
  proto::EncodeStreamFrame(h, samples, frame.data(), frame.size());
  stream->Send(frame);
  double data[6];
  int device_backlog = -1, library_backlog = -1;
  ASSERT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog), 0);
  EXPECT_NE(data[0], QVD_SKIPPED_SCAN_PLACEHOLDER);
  // The reading is moved to the nearest double above the placeholder, so a real sample can't be
  // taken for a lost scan and the error is far below one count.
  EXPECT_EQ(data[0], std::nextafter(-9999.0, 0.0));
  EXPECT_EQ(data[1], 5);  // AIN1 on the 1 V range: count / 2
  EXPECT_EQ(data[2], 0);
  EXPECT_EQ(data[3], 2);
  EXPECT_EQ(data[4], 65535 * 0.5);
  // The largest count stays positive in both columns: 32767.5 V once scaled, and 65535 for the
  // digital input, which is passed on unscaled.
  EXPECT_EQ(data[5], 65535);
  EXPECT_EQ(device_backlog, 0);
  EXPECT_EQ(library_backlog, 0);
}

// The host stops reading: the library's ring fills and it stops draining,
// so the scans pile up in the device, which drops and counts what does not
// fit; every dropped scan comes back in its place.
TEST_F(StreamTest, AHostThatFallsBehindGetsEveryLostScanInItsPlace) {
  SetConfig("QVD_STREAM_BUFFER_MAX_NUM_SCANS", 8);
  // A scan lost inside the library fails a read instead of hanging it.
  SetConfig("QVD_STREAM_SCANS_RETURN", 2);
  SetConfig("QVD_STREAM_RECEIVE_TIMEOUT_MS", 10000);
  ASSERT_EQ(Start(4, 2), 0);
  FrameWriter dev(2);
  // Two frames in three chunks, one split inside its header: the ring is
  // full after them.
  Bytes two = dev.Frame(4, 0, 12);
  const Bytes f1 = dev.Frame(4, 0, 8);
  two.insert(two.end(), f1.begin(), f1.begin() + 10);
  stream->Send(two);
  stream->Send(Bytes(f1.begin() + 10, f1.end()));
  stream->Send(dev.Frame(4, 6, 0));  // scans 14-17 after 6 dropped
  stream->Send(dev.Frame(4, 2, 0));  // scans 20-23 after 2 dropped
  ASSERT_TRUE(stream->WaitTaken(3));
  // Room for two frames only: the last one waits in the channel, and the
  // receiver, once it has decoded the third, for room.
  EXPECT_EQ(stream->pending(), 1u);
  ASSERT_TRUE(Eventually([&] { return FindSession(handle)->streams().client()->holds() > 0; }));
  // The device has made 26 scans, as the library learns while held up.
  {
    std::lock_guard<std::mutex> lock(regs->mu);
    regs->Set(Address("STREAM_SCANS_MADE"), proto::kUInt32, 26);
  }

  std::vector<bool> placeholder;  // per scan, as the reads returned them
  uint64_t real = 0, skipped = 0;
  for (int read = 0; read < 6; ++read) {
    double data[8];
    int device_backlog = -1, library_backlog = -1;
    ASSERT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog), 0);
    for (int s = 0; s < 4; ++s) {
      const uint64_t k = placeholder.size();
      const bool p = data[2 * s] == QVD_SKIPPED_SCAN_PLACEHOLDER;
      placeholder.push_back(p);
      for (int c = 0; c < 2; ++c)
        EXPECT_EQ(data[2 * s + c], p ? QVD_SKIPPED_SCAN_PLACEHOLDER : Pattern(k, c))
            << "scan " << k;
      (p ? skipped : real) += 1;
    }
    const StreamTotals t = FindSession(handle)->streams().client()->totals();
    EXPECT_EQ(t.delivered, real);
    EXPECT_EQ(t.placeholders, skipped);
    EXPECT_EQ(t.produced, real + skipped + static_cast<uint64_t>(library_backlog) +
                              static_cast<uint64_t>(device_backlog))
        << "read " << read;
    // What the frames still waiting tell of is older than what it learnt.
    EXPECT_EQ(t.produced, 26u) << "read " << read;
  }
  std::vector<bool> expected(24, false);
  for (int k : {8, 9, 10, 11, 12, 13, 18, 19}) expected[k] = true;
  EXPECT_EQ(placeholder, expected);
  EXPECT_GT(regs->ReadsOf("STREAM_SCANS_MADE"), 0);
}

// Three scans are read in batches of two. The first read gets scans 0 and 1, the second gets scan
// 2 and one placeholder to fill the batch, and reads after that return the code.
TEST_F(StreamTest, ABurstEndsWithPlaceholdersAndThenTheBurstCode) {
  ASSERT_EQ(Start(2, 1), 0);
  FrameWriter dev(1);
  stream->Send(dev.Frame(2));
  stream->Send(dev.Frame(1, 0, 0, StreamStatus::kBurstComplete));
  double data[2];
  int device_backlog = 0, library_backlog = 0;
  ASSERT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog), 0);
  EXPECT_EQ(data[0], Pattern(0, 0));
  EXPECT_EQ(data[1], Pattern(1, 0));
  ASSERT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog), 0);
  EXPECT_EQ(data[0], Pattern(2, 0));
  EXPECT_EQ(data[1], QVD_SKIPPED_SCAN_PLACEHOLDER);
  for (int i = 0; i < 2; ++i) {
    // Cleared each time, so the placeholders checked below must come from this read and not from
    // the one before.
    data[0] = data[1] = 0;
    EXPECT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog),
              QVDE_STREAM_BURST_COMPLETE);
    EXPECT_EQ(data[0], QVD_SKIPPED_SCAN_PLACEHOLDER);
    EXPECT_EQ(data[1], QVD_SKIPPED_SCAN_PLACEHOLDER);
  }
  // The device ended the burst itself: its "not running" is no failure,
  // and only a second stop finds nothing to stop.
  regs->running = false;
  EXPECT_EQ(QVD_eStreamStop(handle), 0);
  EXPECT_EQ(QVD_eStreamStop(handle), QVDE_STREAM_NOT_RUNNING);
  // The fake device refused the stop, and refused writes are not recorded, so the start stands
  // alone.
  EXPECT_EQ(regs->WritesTo("STREAM_ENABLE"), (std::vector<double>{1}));
}

TEST_F(StreamTest, StreamBurstCollectsTheScansAndPutsTheLengthBack) {
  // The frames are queued before the call because StreamBurst doesn't return until it has them;
  // the fake stream keeps them until a channel is opened.
  FrameWriter dev(2);
  stream->Send(dev.Frame(3));
  stream->Send(dev.Frame(2, 0, 0, StreamStatus::kBurstComplete));
  const int list[2] = {Address("FIO_STATE"), Address("EIO_STATE")};
  double rate = 2000, data[10];
  ASSERT_EQ(QVD_StreamBurst(handle, 2, list, &rate, 5, data), 0);
  EXPECT_EQ(rate, 2000.5);
  for (int k = 0; k < 5; ++k)
    for (int c = 0; c < 2; ++c) EXPECT_EQ(data[2 * k + c], Pattern(k, c));
  // The burst length of 5 is written for the run and then set to 0 again, so a later plain stream
  // isn't cut short. The stop is sent as well, since the fake device still counts as running.
  EXPECT_EQ(regs->WritesTo("STREAM_NUM_SCANS"), (std::vector<double>{5, 0}));
  EXPECT_EQ(regs->WritesTo("STREAM_ENABLE"), (std::vector<double>{1, 0}));
  EXPECT_EQ(stream->open_channels(), 0);
}

TEST_F(StreamTest, AReadWithATimeoutReturnsNoScansAndThenTheBatch) {
  SetConfig("QVD_STREAM_SCANS_RETURN", 2);
  SetConfig("QVD_STREAM_RECEIVE_TIMEOUT_MS", 20);
  ASSERT_EQ(Start(2, 1), 0);
  FrameWriter dev(1);
  stream->Send(dev.Frame(1));
  // Half a batch has been taken from the channel by now, so the read below runs out of time for
  // want of the second scan.
  ASSERT_TRUE(stream->WaitTaken(1));
  // Values the stream doesn't produce here, to show that a read without scans leaves the buffer
  // alone.
  double data[2] = {7, 7};
  int device_backlog = 0, library_backlog = 0;
  EXPECT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog),
            QVDE_NO_SCANS_RETURNED);
  EXPECT_EQ(data[0], 7);  // untouched
  stream->Send(dev.Frame(1));
  int rc = 0, tries = 0;
  // The second frame may need longer than one 20 ms timeout to get through, so the read is
  // repeated, up to 100 times.
  while ((rc = QVD_eStreamRead(handle, data, &device_backlog, &library_backlog)) ==
             QVDE_NO_SCANS_RETURNED &&
         ++tries < 100) {
  }
  EXPECT_EQ(rc, 0);
  // The second scan is in second place, so the scan that arrived before the timeout was kept and
  // not thrown away.
  EXPECT_EQ(data[1], Pattern(1, 0));
}

// Every case sends three good scans and then ends the stream in its own way. Read in twos, they
// give scans 0 and 1, then scan 2 with a placeholder, and after that the code, which stays the
// same on further reads.
TEST_F(StreamTest, TheDeviceEndingTheStreamComesAfterItsData) {
  struct Case {
    const char* what;
    std::function<void(FakeStream&, FrameWriter&)> end;
    int code;
  };
  const Case cases[] = {
      {"EOF", [](FakeStream& s, FrameWriter&) { s.End(); }, QVDE_STREAM_DEVICE_LOST},
      {"reset",
       [](FakeStream& s, FrameWriter& w) { s.Send(w.Frame(0, 0, 0, StreamStatus::kReset)); },
       QVDE_STREAM_ENDED_BY_DEVICE},
      {"garbage", [](FakeStream& s, FrameWriter&) { s.Send(Bytes(40, 0xAB)); },
       QVDE_STREAM_DATA_INVALID},
      {"sequence gap",
       [](FakeStream& s, FrameWriter& w) {
         // Leaves out one sequence number, as if a frame had been lost on the way.
         ++w.sequence;
         s.Send(w.Frame(2));
       },
       QVDE_STREAM_DATA_INVALID},
      {"scan index",
       [](FakeStream& s, FrameWriter& w) {
         // The frame starts at scan 8 after three scans sent, yet reports none skipped, so index
         // and count contradict each other.
         w.next += 5;
         s.Send(w.Frame(2));
       },
       QVDE_STREAM_DATA_INVALID},
      {"width",
       [](FakeStream& s, FrameWriter& w) {
         // The stream was started with one input, so a frame of two samples per scan doesn't fit
         // it.
         w.width = 2;
         s.Send(w.Frame(2));
       },
       QVDE_STREAM_DATA_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Start(2, 1), 0);
    // The sequence starts at 0 with each stream, so each case needs a new writer.
    FrameWriter dev(1);
    stream->Send(dev.Frame(3));
    c.end(*stream, dev);
    double data[2];
    int device_backlog = 0, library_backlog = 0;
    EXPECT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog), 0);
    EXPECT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog), 0);
    EXPECT_EQ(data[0], Pattern(2, 0));
    EXPECT_EQ(data[1], QVD_SKIPPED_SCAN_PLACEHOLDER);
    EXPECT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog), c.code);
    EXPECT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog), c.code);
    EXPECT_EQ(QVD_eStreamStop(handle), 0);
    std::lock_guard<std::mutex> lock(stream->mu);
    // The handle and the fake stream are used again by the next case. An unread chunk or the end
    // flag left here would spoil its start.
    stream->chunks.clear();
    stream->ended = false;
  }
}

TEST_F(StreamTest, ASecondStartIsRefusedAndTheFirstGoesOn) {
  ASSERT_EQ(Start(2, 1), 0);
  // Another batch size and width are asked for here. The read below still fills a batch of two
  // scans of one input, so the first stream's shape was kept.
  EXPECT_EQ(Start(5, 3), QVDE_STREAM_ALREADY_RUNNING);
  FrameWriter dev(1);
  stream->Send(dev.Frame(2));
  double data[2];
  int device_backlog = 0, library_backlog = 0;
  EXPECT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog), 0);
  EXPECT_EQ(data[1], Pattern(1, 0));
  // A 0 in this list would mean that the second start had stopped the first stream.
  EXPECT_EQ(regs->WritesTo("STREAM_ENABLE"), std::vector<double>{1});
}

TEST_F(StreamTest, ARefusedStartLeavesNothingBehind) {
  regs->refuse_start = QVDE_STREAM_SCAN_RATE_TOO_HIGH;
  EXPECT_EQ(Start(2, 1), QVDE_STREAM_SCAN_RATE_TOO_HIGH);
  // The channel must be gone again although the device refused the start.
  EXPECT_EQ(stream->open_channels(), 0);
  double data[2];
  int device_backlog = 0, library_backlog = 0;
  EXPECT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog),
            QVDE_STREAM_NOT_RUNNING);
  // Three scans can't hold a batch of four, so such a read could not be completed. The device
  // would accept this start, as its refusal is lifted below, so the error has to come from the
  // library.
  SetConfig("QVD_STREAM_BUFFER_MAX_NUM_SCANS", 3);
  regs->refuse_start = 0;
  EXPECT_EQ(Start(4, 1), QVDE_STREAM_BUFFER_TOO_SMALL);
  EXPECT_TRUE(regs->WritesTo("STREAM_ENABLE").empty());
}

// The channel is presented the token just read over the commands; one that
// the device refuses fails the start before the device is told to stream,
// and leaves nothing behind: the next start goes on as ever.
TEST_F(StreamTest, AStartIsReportedOnlyOnceTheDeviceAcceptedItsChannel) {
  const Bytes token = {0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24,
                       0x31, 0x32, 0x33, 0x34, 0x41, 0x42, 0x43, 0x44};
  for (int w = 0; w < 8; ++w)
    regs->words[Address("STREAM_CHANNEL_TOKEN0") + w] =
        static_cast<uint16_t>(token[2 * w] << 8 | token[2 * w + 1]);
  stream->refuse = true;
  EXPECT_EQ(Start(10, 2), QVDE_STREAM_CHANNEL_REFUSED);
  EXPECT_EQ(stream->presented, token);
  EXPECT_TRUE(regs->WritesTo("STREAM_ENABLE").empty());
  EXPECT_FALSE(regs->running);
  EXPECT_EQ(stream->open_channels(), 0);
  double data[20];
  int device_backlog = 0, library_backlog = 0;
  EXPECT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog),
            QVDE_STREAM_NOT_RUNNING);
  stream->refuse = false;
  EXPECT_EQ(Start(10, 2), 0);
  EXPECT_EQ(stream->open_channels(), 1);
  EXPECT_EQ(QVD_eStreamStop(handle), 0);
}

// A stream-out in the scan list produces no samples for the host. The read has to say so at once:
// no frame is sent here, and waiting for one would hang.
TEST_F(StreamTest, AStreamWithoutInputsHasNothingToRead) {
  const int list[1] = {Address("STREAM_OUT0")};
  double rate = 2, data[1];
  ASSERT_EQ(QVD_eStreamStart(handle, 1, 1, list, &rate), 0);
  int device_backlog = 0, library_backlog = 0;
  EXPECT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog),
            QVDE_STREAM_NO_OUTPUT_DATA);
  EXPECT_EQ(QVD_eStreamStop(handle), 0);
}

TEST_F(StreamTest, AWarmReadAllocatesNothing) {
  ASSERT_EQ(Start(2, 2), 0);
  FrameWriter dev(2);
  for (int i = 0; i < 3; ++i) stream->Send(dev.Frame(2));
  ASSERT_TRUE(stream->WaitTaken(3));
  double data[4];
  int device_backlog = 0, library_backlog = 0;
  ASSERT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog), 0);
  const long before = g_allocations.load();
  EXPECT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog), 0);
  EXPECT_EQ(QVD_eStreamRead(handle, data, &device_backlog, &library_backlog), 0);
  EXPECT_EQ(g_allocations.load(), before);
  // A host that keeps up never asks the device where it is.
  EXPECT_EQ(regs->ReadsOf("STREAM_SCANS_MADE"), 0);
}

// What the callback tests share with their callback.
struct Calls {
  int handle = 0;
  std::atomic<int> count{0};
  std::atomic<int> reads_ok{0};
  std::atomic<int> second_read{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> late{false};  // a call began after the stop returned
  std::atomic<int> stop_rc{-1};
};

// The local buffer holds two samples, so the streams that use this callback must not have larger
// batches.
void ReadTwice(void* arg) {
  auto* c = static_cast<Calls*>(arg);
  if (c->stopped) c->late = true;
  double data[2];
  int device_backlog = 0, library_backlog = 0;
  if (QVD_eStreamRead(c->handle, data, &device_backlog, &library_backlog) == 0) ++c->reads_ok;
  // The batch is gone: this read must not wait for the next one.
  c->second_read = QVD_eStreamRead(c->handle, data, &device_backlog, &library_backlog);
  // Counted last, so a test that sees the count go up can rely on the results of both reads being
  // stored.
  ++c->count;
}

// Still in the callback when the stop comes.
void SlowCall(void* arg) {
  auto* c = static_cast<Calls*>(arg);
  // Counted on entry, unlike in ReadTwice, because the test has to know that the call is in
  // progress. Later calls return at once.
  if (c->count++ > 0) return;
  while (!c->stopped) std::this_thread::yield();
  // Keeps the call going after the test has moved on to the stop. A stop that didn't wait would
  // return while stop_rc is still -1.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c->stop_rc = 0;  // the call is over
}

// Stops on the first call alone, and stores the result after the stop has returned inside the
// callback.
void StopFromInside(void* arg) {
  auto* c = static_cast<Calls*>(arg);
  if (c->count++ == 0) c->stop_rc = QVD_eStreamStop(c->handle);
}

void CloseFromInside(void* arg) {
  auto* c = static_cast<Calls*>(arg);
  if (c->count++ == 0) c->stop_rc = QVD_Close(c->handle);
}

TEST_F(StreamTest, TheCallbackIsCalledForEachBatchAndNeverAfterTheStop) {
  ASSERT_EQ(Start(2, 1), 0);
  Calls calls;
  calls.handle = handle;
  ASSERT_EQ(QVD_SetStreamCallback(handle, ReadTwice, &calls), 0);
  FrameWriter dev(1);
  // One batch at a time, each waited for before the next is sent, so every batch must cause a call
  // of its own.
  for (int i = 0; i < 5; ++i) {
    stream->Send(dev.Frame(2));
    ASSERT_TRUE(Eventually([&] { return calls.count == i + 1; }));
  }
  EXPECT_EQ(calls.reads_ok, 5);
  // The second read in a callback finds the batch gone and returns at once, even though the
  // settings tell an ordinary read to wait.
  EXPECT_EQ(calls.second_read, QVDE_STREAM_NO_SCANS_READY);
  // Batches keep coming while the stop races the calls.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    while (feeding) {
      stream->Send(dev.Frame(2));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ASSERT_TRUE(Eventually([&] { return calls.count > 10; }));
  EXPECT_EQ(QVD_eStreamStop(handle), 0);
  // Set after the stop has returned, so a callback that begins from here on marks itself as late.
  calls.stopped = true;
  const int after_stop = calls.count;
  feeding = false;
  // The feeder may go on sending for a moment after the stop. Once it has been joined no more
  // batches can come, and the count must still be what it was.
  feeder.join();
  EXPECT_FALSE(calls.late);
  EXPECT_EQ(calls.count, after_stop);
}

TEST_F(StreamTest, AStopWaitsForTheCallInProgress) {
  ASSERT_EQ(Start(1, 1), 0);
  Calls calls;
  ASSERT_EQ(QVD_SetStreamCallback(handle, SlowCall, &calls), 0);
  FrameWriter dev(1);
  stream->Send(dev.Frame(1));
  ASSERT_TRUE(Eventually([&] { return calls.count == 1; }));
  // This must come before the stop: the callback spins until it is set, and the stop waits for the
  // callback, so the other order would never end.
  calls.stopped = true;
  EXPECT_EQ(QVD_eStreamStop(handle), 0);
  // The program may free what the callback uses as soon as the stop returns.
  EXPECT_EQ(calls.stop_rc, 0);
}

// A callback that stays in its call until released; what it leaves behind
// is plain memory, so that TSan sees a use after the clear returned.
struct Held {
  int handle = 0;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  int finished = 0;  // written last in the call
};

void HoldUntilReleased(void* arg) {
  auto* h = static_cast<Held*>(arg);
  if (h->finished) return;
  h->entered = true;
  while (!h->release) std::this_thread::yield();
  h->finished = 1;
}

void Other(void*) {}

TEST_F(StreamTest, ClearingOrReplacingTheCallbackWaitsForTheCallInProgress) {
  for (const QVD_StreamReadCallback next : {QVD_StreamReadCallback{nullptr}, &Other}) {
    SCOPED_TRACE(next ? "replace" : "clear");
    ASSERT_EQ(Start(1, 1), 0);
    auto held = std::make_unique<Held>();
    ASSERT_EQ(QVD_SetStreamCallback(handle, HoldUntilReleased, held.get()), 0);
    FrameWriter dev(1);
    stream->Send(dev.Frame(1));
    ASSERT_TRUE(Eventually([&] { return held->entered.load(); }));
    auto set = std::async(std::launch::async, [&] {
      const int rc = QVD_SetStreamCallback(handle, next, nullptr);
      return rc == 0 ? held->finished : -1;  // what the program may now free
    });
    EXPECT_EQ(set.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    held->release = true;
    ASSERT_EQ(set.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(set.get(), 1);
    held.reset();
    stream->Send(dev.Frame(1));
    ASSERT_TRUE(stream->WaitTaken(2));
    EXPECT_EQ(QVD_eStreamStop(handle), 0);
    regs->running = false;
  }
}

// Sets the callback from inside its own call, as told by the test.
struct Resetting {
  int handle = 0;
  QVD_StreamReadCallback next = nullptr;
  std::atomic<int> rc{-1};
};

void ResetFromInside(void* arg) {
  auto* r = static_cast<Resetting*>(arg);
  if (r->rc == -1) r->rc = QVD_SetStreamCallback(r->handle, r->next, nullptr);
}

TEST_F(StreamTest, TheCallbackMayClearOrReplaceItself) {
  for (const QVD_StreamReadCallback next : {QVD_StreamReadCallback{nullptr}, &Other}) {
    SCOPED_TRACE(next ? "replace" : "clear");
    ASSERT_EQ(Start(1, 1), 0);
    Resetting r;
    r.handle = handle;
    r.next = next;
    ASSERT_EQ(QVD_SetStreamCallback(handle, ResetFromInside, &r), 0);
    FrameWriter dev(1);
    stream->Send(dev.Frame(1));
    ASSERT_TRUE(Eventually([&] { return r.rc != -1; }));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(QVD_eStreamStop(handle), 0);
    regs->running = false;
  }
}

TEST_F(StreamTest, TheCallbackMayStopTheStreamItself) {
  ASSERT_EQ(Start(1, 1), 0);
  Calls calls;
  calls.handle = handle;
  ASSERT_EQ(QVD_SetStreamCallback(handle, StopFromInside, &calls), 0);
  FrameWriter dev(1);
  // Three scans make three batches of one. The stop inside the first call must keep the other two
  // from being delivered, so the count stays at 1.
  stream->Send(dev.Frame(3));
  ASSERT_TRUE(Eventually([&] { return calls.stop_rc != -1; }));
  EXPECT_EQ(calls.stop_rc, 0);
  // The next start joins the thread that stopped itself.
  ASSERT_EQ(Start(1, 1), 0);
  EXPECT_EQ(calls.count, 1);
  EXPECT_EQ(QVD_eStreamStop(handle), 0);
}

TEST_F(StreamTest, TheCallbackMayCloseItsHandle) {
  // A handle of its own, since the callback closes it. It shares the fake registers with the
  // fixture's handle, so the writes can be checked as usual.
  const int h = Open();
  double rate = 1000;
  const int list[1] = {Address("FIO_STATE")};
  ASSERT_EQ(QVD_eStreamStart(h, 1, 1, list, &rate), 0);
  Calls calls;
  calls.handle = h;
  ASSERT_EQ(QVD_SetStreamCallback(h, CloseFromInside, &calls), 0);
  FrameWriter dev(1);
  stream->Send(dev.Frame(2));
  ASSERT_TRUE(Eventually([&] { return calls.stop_rc != -1; }));
  EXPECT_EQ(calls.stop_rc, 0);
  EXPECT_EQ(regs->WritesTo("STREAM_ENABLE"), (std::vector<double>{1, 0}));
  // The thread lets itself go with the session; the channel goes with it.
  EXPECT_TRUE(Eventually([&] { return stream->open_channels() == 0; }));
  EXPECT_EQ(calls.count, 1);
}

// A read that waits in one thread must come back with the "not running" code when another thread
// stops the stream or closes the handle. No frame is sent, so nothing else can end the wait.
TEST_F(StreamTest, StopOrCloseFromAnotherThreadReleasesAWaitingRead) {
  struct Case {
    const char* what;
    int scans_return;
    bool close;
  };
  // Waiting for a batch, and waiting with timeout 0 (a triggered stream
  // that never starts).
  const Case cases[] = {{"stop", 1, false},
                        {"close", 1, true},
                        {"stop, timeout 0", 2, false},
                        {"close, timeout 0", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetConfig("QVD_STREAM_SCANS_RETURN", c.scans_return);
    if (c.scans_return == 2) SetConfig("QVD_STREAM_RECEIVE_TIMEOUT_MS", 0);
    // Closing uses a new handle, so the fixture's handle stays valid for the other cases.
    const int h = c.close ? Open() : handle;
    double rate = 1000;
    const int list[1] = {Address("FIO_STATE")};
    ASSERT_EQ(QVD_eStreamStart(h, 10, 1, list, &rate), 0);
    auto read = std::async(std::launch::async, [h] {
      double data[10];
      int device_backlog = 0, library_backlog = 0;
      return QVD_eStreamRead(h, data, &device_backlog, &library_backlog);
    });
    // Still not finished after 20 ms is taken to mean that the read is waiting.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    EXPECT_EQ(c.close ? QVD_Close(h) : QVD_eStreamStop(h), 0);
    ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(read.get(), QVDE_STREAM_NOT_RUNNING);
    regs->running = false;
  }
}

TEST_F(StreamTest, ClosingAStreamingHandleStopsItsStream) {
  ASSERT_EQ(Start(2, 1), 0);
  Calls calls;
  calls.handle = handle;
  ASSERT_EQ(QVD_SetStreamCallback(handle, ReadTwice, &calls), 0);
  FrameWriter dev(1);
  stream->Send(dev.Frame(2));
  ASSERT_TRUE(Eventually([&] { return calls.count == 1; }));
  // Closed from outside the callback, so unlike in the test above everything is finished on return
  // and the channel count can be checked directly.
  EXPECT_EQ(QVD_Close(handle), 0);
  EXPECT_EQ(regs->WritesTo("STREAM_ENABLE"), (std::vector<double>{1, 0}));
  EXPECT_EQ(stream->open_channels(), 0);
  EXPECT_EQ(QVD_eStreamStop(handle), QVDE_INVALID_HANDLE);
}

// The stop follows the start so closely that it can come before, during or after the callback.
// Each round must end cleanly in all three cases.
TEST_F(StreamTest, AThousandStartsAndStopsWithACallback) {
  Calls calls;
  calls.handle = handle;
  FrameWriter dev(1);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(Start(1, 1), 0);
    ASSERT_EQ(QVD_SetStreamCallback(handle, ReadTwice, &calls), 0);
    dev = FrameWriter(1);
    stream->Send(dev.Frame(1));
    ASSERT_EQ(QVD_eStreamStop(handle), 0);
    std::lock_guard<std::mutex> lock(stream->mu);
    // A stop that came first leaves the frame unread, and the next stream would get it ahead of
    // its own. The lock ends with the round, before the next start makes a channel that needs the
    // same mutex.
    stream->chunks.clear();
  }
  EXPECT_EQ(stream->open_channels(), 0);
}

// The real channels: a socket, and the in-process hand-off.
TEST(StreamChannelTest, ASocketChannelTakesWhatCameAndEndsOnInterruptOrClose) {
  // Two ways to end a waiting receive: an interrupt gives 0, the other end closing gives -1, the
  // same results FakeChannel returns.
  for (const bool interrupt : {true, false}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::unique_ptr<StreamChannel> channel = SocketStreamChannel(fds[0]);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    ASSERT_EQ(write(fds[1], "de", 2), 2);
    uint8_t buffer[16];
    EXPECT_EQ(channel->Receive(buffer, sizeof buffer), 5);  // both writes in one go
    auto waiting =
        std::async(std::launch::async, [&] { return channel->Receive(buffer, sizeof buffer); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    if (interrupt)
      channel->Interrupt();
    else
      close(fds[1]);
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get(), interrupt ? 0 : -1);
    if (interrupt) {
      // An interrupt lasts: a later receive returns 0 at once, although the other end is still
      // open.
      EXPECT_EQ(channel->Receive(buffer, sizeof buffer), 0);
      close(fds[1]);
    }
  }
}

TEST(StreamChannelTest, AnInProcessChannelTakesWhatIsDueAndEndsOnInterrupt) {
  std::atomic<int> calls{0};
  std::unique_ptr<StreamChannel> channel =
      InProcessStreamChannel([&](uint8_t* out, size_t, uint64_t* next_ns) -> size_t {
        *next_ns = 1'000'000;
        // Nothing is due on the first two calls, so the receive has to keep asking until the third
        // gives one byte. From the fourth call on there is nothing again, and only the interrupt
        // can end the second receive.
        if (++calls != 3) return 0;
        out[0] = 42;
        return 1;
      });
  uint8_t buffer[4];
  EXPECT_EQ(channel->Receive(buffer, sizeof buffer), 1);
  EXPECT_EQ(buffer[0], 42);
  auto waiting =
      std::async(std::launch::async, [&] { return channel->Receive(buffer, sizeof buffer); });
  // Sent without waiting for the other thread, so it may come before that receive has begun and
  // must still end it.
  channel->Interrupt();
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0);
}

// After a take with data the channel waits for the time the device says the
// next transfer is due, instead of taking again at once.
TEST(StreamChannelTest, AnInProcessChannelTakesOncePerTransferWhenTheDeviceSays) {
  constexpr auto kNext = std::chrono::milliseconds(15);
  std::vector<std::chrono::steady_clock::time_point> takes;
  std::unique_ptr<StreamChannel> channel =
      InProcessStreamChannel([&](uint8_t* out, size_t, uint64_t* next_ns) -> size_t {
        takes.push_back(std::chrono::steady_clock::now());
        *next_ns = std::chrono::nanoseconds(kNext).count();
        out[0] = 7;
        return 1;
      });
  uint8_t buffer[4];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(channel->Receive(buffer, sizeof buffer), 1);
  ASSERT_EQ(takes.size(), 3u);
  for (size_t i = 1; i < takes.size(); ++i) EXPECT_GE(takes[i] - takes[i - 1], kNext) << i;
}

// A reader, or the callback thread, waits for a whole read: the receiver
// wakes it once that is there, not for each frame (10 frames a read here).
TEST(StreamClientTest, TheReaderIsWokenOncePerWholeRead) {
  for (const bool by_callback : {false, true}) {
    SCOPED_TRACE(by_callback ? "callback" : "read");
    constexpr int kPerRead = 100, kReads = 5;
    auto fake = std::make_shared<FakeStream>();
    StreamLayout layout;
    layout.inputs.resize(1);
    layout.scans_per_read = kPerRead;
    layout.capacity = 1000;
    auto client = std::make_shared<StreamClient>(layout);
    client->Begin(std::make_unique<FakeChannel>(fake), 0);
    struct Reads {
      StreamClient* client;
      std::atomic<int> ok{0};
    } reads{client.get()};
    if (by_callback) {
      ASSERT_EQ(client->SetCallback(
                    [](void* arg) {
                      auto* r = static_cast<Reads*>(arg);
                      double data[kPerRead];
                      int device_backlog = 0, library_backlog = 0;
                      if (r->client->Read(data, kPerRead, &device_backlog, &library_backlog) == 0)
                        ++r->ok;
                    },
                    &reads),
                0);
    }
    FrameWriter dev(1);
    auto reader = std::async(std::launch::async, [&] {
      if (by_callback) return;
      double data[kPerRead];
      int device_backlog = 0, library_backlog = 0;
      for (int i = 0; i < kReads; ++i)
        if (client->Read(data, kPerRead, &device_backlog, &library_backlog) == 0) ++reads.ok;
    });
    for (int f = 0; f < kReads * kPerRead / 10; ++f) {
      fake->Send(dev.Frame(10));
      ASSERT_TRUE(fake->WaitTaken(f + 1));
    }
    ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
    ASSERT_TRUE(Eventually([&] { return reads.ok == kReads; }));
    EXPECT_LE(client->notifications(), static_cast<uint64_t>(kReads));
    std::thread self = client->Finish();
    ASSERT_FALSE(self.joinable());
  }
}

// The in-process demo device end to end: a stream and a command read of
// the same steady signal (DAC0, wired to AIN0 without noise) agree within
// one count of the input's 10 V range.
TEST(DemoStreamTest, StreamAndCommandReadsAgreeWithinOneCount) {
  int h = 0;
  ASSERT_EQ(QVD_Open(QVD_dtDEMO, QVD_ctANY, "QVD_idANY", &h), 0);
  ASSERT_EQ(QVD_eWriteName(h, "DAC0", 2.5), 0);
  double command = 0;
  ASSERT_EQ(QVD_read_by_name(h, "AIN0", &command), 0);
  SetConfig("QVD_STREAM_SCANS_RETURN", 2);
  // With a timeout, a demo device that stalls fails the read instead of blocking it for good.
  SetConfig("QVD_STREAM_RECEIVE_TIMEOUT_MS", 2000);
  const int list[2] = {Address("AIN0"), Address("FIO_STATE")};
  double rate = 1000;
  ASSERT_EQ(QVD_eStreamStart(h, 100, 2, list, &rate), 0);
  EXPECT_EQ(rate, 1000);
  double data[200];
  int device_backlog = 0, library_backlog = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(QVD_eStreamRead(h, data, &device_backlog, &library_backlog), 0);
    for (int s = 0; s < 100; ++s) {
      // Samples are interleaved by scan: AIN0 at the even places and FIO_STATE at the odd ones,
      // 200 values for 100 scans.
      EXPECT_NEAR(data[2 * s], command, 3.2e-4) << "scan " << s;
      EXPECT_EQ(data[2 * s + 1], 255) << "scan " << s;  // FIO0-7 float high
    }
  }
  EXPECT_EQ(QVD_eStreamStop(h), 0);
  EXPECT_EQ(QVD_Close(h), 0);
}

// A wall-clock soak: a host that stops reading while the device's buffer
// is tiny. DAC0 plays a ramp of 200 steps through stream-out and AIN0
// reads it back in the same scan, so every scan says where it belongs: each
// real scan must hold the step of its place, counting the placeholders
// before it, and the loss must be there, in whole scans.
TEST(DemoStreamTest, AHostThatFallsBehindGetsEveryLostScanInItsPlace) {
  int h = 0;
  ASSERT_EQ(QVD_Open(QVD_dtDEMO, QVD_ctANY, "QVD_idANY", &h), 0);
  constexpr int kSteps = 200;
  std::vector<double> ramp(kSteps);
  // Steps of 0.02 V from 0 to 3.98 V. The tolerance of 0.005 V used below is a quarter of a step,
  // so a scan that is off by one place fails.
  for (int i = 0; i < kSteps; ++i) ramp[i] = 0.02 * i;
  int error_address = 0;
  ASSERT_EQ(QVD_eWriteName(h, "STREAM_OUT0_TARGET", Address("DAC0")), 0);
  ASSERT_EQ(QVD_eWriteName(h, "STREAM_OUT0_BUFFER_SIZE", 512), 0);
  ASSERT_EQ(QVD_eWriteName(h, "STREAM_OUT0_ENABLE", 1), 0);
  ASSERT_EQ(QVD_eWriteNameArray(h, "STREAM_OUT0_BUFFER_F32", kSteps, ramp.data(), &error_address),
            0);
  ASSERT_EQ(QVD_eWriteName(h, "STREAM_OUT0_LOOP_SIZE", kSteps), 0);
  ASSERT_EQ(QVD_eWriteName(h, "STREAM_OUT0_SET_LOOP", 1), 0);
  ASSERT_EQ(QVD_eWriteName(h, "STREAM_BUFFER_SIZE_BYTES", 256), 0);  // 128 scans
  SetConfig("QVD_STREAM_SCANS_RETURN", 1);
  SetConfig("QVD_STREAM_RECEIVE_TIMEOUT_MODE", 1);
  SetConfig("QVD_STREAM_BUFFER_MAX_NUM_SCANS", 1000);
  const int list[2] = {Address("STREAM_OUT0"), Address("AIN0")};
  constexpr int kPerRead = 500;
  double rate = 10000;
  ASSERT_EQ(QVD_eStreamStart(h, kPerRead, 2, list, &rate), 0);
  // The stream-out entry in the scan list gives no samples, so a scan is one value and a read
  // fills kPerRead of them.
  std::vector<double> data(kPerRead);
  int device_backlog = 0, library_backlog = 0;
  ASSERT_EQ(QVD_eStreamRead(h, data.data(), &device_backlog, &library_backlog), 0);
  // 3000 scans made meanwhile; the library holds 1000 and the device 128.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The read before the pause returned 500 scans, so counting goes on from there. They are taken
  // as real, and their values aren't compared.
  uint64_t place = kPerRead, real = kPerRead, lost = 0;
  for (int r = 0; r < 12; ++r) {
    ASSERT_EQ(QVD_eStreamRead(h, data.data(), &device_backlog, &library_backlog), 0);
    // The place moves on for placeholders too, since the continue still reaches the loop's
    // increment. That is what ties a real scan to its step after a gap.
    for (int s = 0; s < kPerRead; ++s, ++place) {
      if (data[s] == QVD_SKIPPED_SCAN_PLACEHOLDER) {
        ++lost;
        continue;
      }
      ++real;
      ASSERT_NEAR(data[s], ramp[place % kSteps], 0.005) << "scan " << place;
    }
  }
  // Of the 3000 scans made in the pause about 1128 can be held, so some 1900 are lost. The bound
  // of 1000 leaves room for a timer that isn't exact.
  EXPECT_GT(lost, 1000u);
  EXPECT_GT(real, 1000u);
  EXPECT_EQ(QVD_eStreamStop(h), 0);
  EXPECT_EQ(QVD_eWriteName(h, "STREAM_BUFFER_SIZE_BYTES", 32768), 0);
  EXPECT_EQ(QVD_Close(h), 0);
}

// A device clock the test steps, read by the server's thread too.
class SteppedClock : public device::DeviceClock {
 public:
  time_point Now() const override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  void Step(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_{int64_t{3600} * 1000000000};
};

// Over real sockets: a device on a clock the test steps, served by the
// device's own server on emulated USB or on Ethernet, or handed over in this
// process as the demo device is, and a library session on them. A host
// that stops reading for 2 s of device time (2 inputs at 20 kHz, a library
// buffer of 4000 scans) leaves the scans waiting in the device's buffer,
// not in the kernel's: the real scans that come before the first
// placeholder are at most what the two buffers and about one transfer
// hold, and every read, those that hand over what the library held when
// it fell behind too, accounts for every scan made within one transfer;
// the first of them reads from the stream's callback.
class StreamOverSockets : public ::testing::TestWithParam<int> {};

TEST_P(StreamOverSockets, AHostThatFallsBehindFillsTheDevicesBufferAndGetsPlaceholders) {
  const int kind = GetParam();
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("qvd-stream-sockets-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(dir);
  auto clock = std::make_shared<SteppedClock>();
  device::DeviceOptions o;
  o.model = device::Model::kN6;
  o.clock = clock;
  std::string message;
  proto::DeviceRecord record;
  auto host = std::make_unique<device::Host>();
  HandleInfo info;
  info.device_type = QVD_dtN6;
  std::unique_ptr<Transport> transport;
  Session::StreamOpen open_stream;
  if (kind == QVD_dtDEMO) {
    const std::shared_ptr<device::Device> dev = device::Device::Create(o, &message);
    ASSERT_TRUE(dev) << message;
    info.connection_type = OwnKindOf(QVD_dtDEMO)->type;
    info.max_bytes = static_cast<int>(OwnKindOf(QVD_dtDEMO)->max_packet);
    transport = ConnectInProcess(dev);
    open_stream = [dev](int*) {
      return InProcessStreamChannel([dev](uint8_t* out, size_t cap, uint64_t* next_ns) {
        const size_t n = dev->TakeStream(out, cap);
        const auto due = dev->NextStreamDue();
        const auto wait = due - dev->options().clock->Now();
        *next_ns = n > 0 || wait.count() <= 0 ? 0
                   : due == device::DeviceClock::time_point::max()
                       ? UINT64_MAX
                       : static_cast<uint64_t>(
                             std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
        return n;
      });
    };
  } else {
    // The device as qvd-device serves it, on its emulated USB and Ethernet.
    device::HostOptions ho;
    ho.device = o;
    ho.port = 0;
    ho.registry_dir = dir;
    std::string notes;
    ASSERT_TRUE(host->Start(ho, &message, &notes)) << message;
    record = host->records()[0];
    info.connection_type = kind;
    info.max_bytes = static_cast<int>(KindOf(kind).max_packet);
    int error = 0;
    transport = Connect(KindOf(kind), record, &error);
    ASSERT_TRUE(transport) << error;
    open_stream = [record, kind](int* e) { return ConnectStream(KindOf(kind), record, e); };
  }
  int h = 0;
  ASSERT_EQ(
      AddSession(std::make_shared<Session>(std::move(transport), info, nullptr, open_stream), &h),
      0);
  SetConfig("QVD_STREAM_SCANS_RETURN", 2);  // a read that never comes fails, it does not hang
  SetConfig("QVD_STREAM_RECEIVE_TIMEOUT_MS", 10000);
  SetConfig("QVD_STREAM_BUFFER_MAX_NUM_SCANS", 4000);
  constexpr uint64_t kPerRead = 1000, kLibrary = 4000;
  constexpr uint64_t kDevice = 32768 / 2 / 2;  // the N6's buffer at power-up, in 2-input scans
  constexpr uint64_t kTransfer = 8192;         // about one transfer in flight, in scans
  const int list[2] = {Address("AIN0"), Address("AIN1")};
  double rate = 20000;
  ASSERT_EQ(QVD_eStreamStart(h, kPerRead, 2, list, &rate), 0);
  ASSERT_EQ(rate, 20000);
  // Scans are made every 50 us of device time from the start on, scan 0 at it.
  uint64_t made = 1;
  auto step = [&](int ms) {
    clock->Step(std::chrono::milliseconds(ms));
    made += 20 * static_cast<uint64_t>(ms);
  };
  std::vector<double> data(2 * kPerRead);
  uint64_t delivered = 0, placeholders = 0;
  uint64_t real_before_placeholder = 0;  // in the order the reads give them
  bool seen_placeholder = false;
  int device_backlog = 0, library_backlog = 0;
  // A read from inside the stream's callback, which never waits: once.
  struct CallbackRead {
    int handle = 0;
    double* data = nullptr;
    int device_backlog = 0, library_backlog = 0;
    int rc = -1;
    std::promise<void> done;
    std::atomic<bool> taken{false};
  } in_call;
  in_call.handle = h;
  in_call.data = data.data();
  auto call = [](void* arg) {
    auto* c = static_cast<CallbackRead*>(arg);
    if (c->taken.exchange(true)) return;
    c->rc = QVD_eStreamRead(c->handle, c->data, &c->device_backlog, &c->library_backlog);
    c->done.set_value();
  };
  auto read = [&](bool from_callback = false) {
    if (from_callback) {
      ASSERT_EQ(QVD_SetStreamCallback(h, call, &in_call), 0);
      ASSERT_EQ(in_call.done.get_future().wait_for(kPatience), std::future_status::ready);
      ASSERT_EQ(QVD_SetStreamCallback(h, nullptr, nullptr), 0);
      ASSERT_EQ(in_call.rc, 0);
      device_backlog = in_call.device_backlog;
      library_backlog = in_call.library_backlog;
    } else {
      ASSERT_EQ(QVD_eStreamRead(h, data.data(), &device_backlog, &library_backlog), 0);
    }
    for (uint64_t s = 0; s < kPerRead; ++s) {
      const bool placeholder = data[2 * s] == QVD_SKIPPED_SCAN_PLACEHOLDER;
      ++(placeholder ? placeholders : delivered);
      // Scan by scan: a read may hold real scans after its placeholders too.
      seen_placeholder = seen_placeholder || placeholder;
      if (!seen_placeholder) ++real_before_placeholder;
    }
  };
  auto counted = [&] {
    return delivered + placeholders + static_cast<uint64_t>(device_backlog) +
           static_cast<uint64_t>(library_backlog);
  };
  step(50);
  read();
  // The host stops reading while the device goes on; the pause between
  // steps only lets the server's thread pump as time passes.
  for (int i = 0; i < 200; ++i) {
    step(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  while (delivered + placeholders + kPerRead <= made) {
    read(delivered == kPerRead);  // the first read after the pause: from the callback
    if (HasFatalFailure()) break;
    EXPECT_LE(counted(), made);
    EXPECT_LE(made - counted(), kTransfer) << "after " << delivered + placeholders << " scans";
  }
  EXPECT_GT(placeholders, 0u);
  // TCP's queues (the unsent, the unacknowledged and the peer's, each with
  // the kernel's own share) can hold a little more than one transfer.
  const uint64_t in_flight = kind == QVD_ctETHERNET ? 2 * kTransfer : kTransfer;
  EXPECT_LE(real_before_placeholder, kLibrary + kDevice + in_flight);
  EXPECT_EQ(counted(), made);
  EXPECT_EQ(QVD_eStreamStop(h), 0);
  EXPECT_EQ(QVD_Close(h), 0);
  host.reset();
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamOverSockets,
                         ::testing::Values(QVD_ctUSB, QVD_ctETHERNET, QVD_dtDEMO),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param == QVD_ctUSB        ? "Usb"
                                  : p.param == QVD_ctETHERNET ? "Ethernet"
                                                              : "InProcess";
                         });

}  // namespace
}  // namespace qvd
