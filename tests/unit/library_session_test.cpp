// The session against peers that misbehave on purpose: a scripted Unix
// socket server, and the device engine behind a transport that records
// every packet.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "QuvaneM.h"
#include "config.h"
#include "frames.h"
#include "qvd/device/device.h"
#include "qvd/protocol/modbus.h"
#include "session.h"
#include "transport.h"

using namespace qvd;
using Bytes = std::vector<uint8_t>;

namespace {

// Answers each request with whatever the script returns for it; an empty
// answer sends nothing.
class ScriptedPeer {
 public:
  using Script = std::function<std::vector<Bytes>(const Bytes& request, int index)>;

  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    path_ = "/tmp/qvd-peer-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    unlink(path_.c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    listen(listener_, 1);
    EXPECT_EQ(pipe(stop_), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    // The serving thread may be in accept() or read(): wake it either way.
    EXPECT_EQ(write(stop_[1], "x", 1), 1);
    thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  // Waits until fd is readable; false once told to stop.
  bool Wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
  }

  void Serve() {
    if (!Wait(listener_)) return;
    const int conn = accept(listener_, nullptr, nullptr);
    if (conn < 0) return;
    uint8_t buf[2048];
    for (int i = 0; Wait(conn); ++i) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      for (const Bytes& part : script_(Bytes(buf, buf + n), i)) {
        if (!part.empty() && write(conn, part.data(), part.size()) < 0) break;
      }
    }
    close(conn);
  }

  static inline std::atomic<int> counter_{0};
  Script script_;
  std::string path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// A correct reply to a read request of 2 registers, value 2.5.
Bytes ReadReply(const Bytes& req) {
  return {req[0], req[1], 0, 0, 0, 7, req[6], 3, 4, 0x40, 0x20, 0, 0};
}

Session UsbSession(const std::string& path) {
  int error = 0;
  HandleInfo info;
  info.connection_type = QVD_ctUSB;
  info.max_bytes = kUsbMaxPacket;
  return Session(ConnectUsb(path, &error), info, nullptr);
}

int ReadAin0(Session& s, double* value) {
  ValueFrame f{0, QVD_FLOAT32, false, 1, value};
  return TransferValues(s, &f, 1, nullptr);
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { Config::Get().Write("QVD_USB_SEND_RECEIVE_TIMEOUT_MS", 100); }
  void TearDown() override { Config::Get().Write("QVD_USB_SEND_RECEIVE_TIMEOUT_MS", 2600); }
};

TEST_F(SessionTest, ForeignRepliesAreErrorsNeverValues) {
  struct Case {
    const char* what;
    std::function<Bytes(Bytes)> reply;
    int code;
  } cases[] = {
      {"transaction id",
       [](Bytes r) {
         r[0] ^= 0x80;
         return r;
       },
       QVDE_TRANSACTION_ID_MISMATCH},
      {"protocol id",
       [](Bytes r) {
         r[3] = 1;
         return r;
       },
       QVDE_PROTOCOL_ID_MISMATCH},
      {"function",
       [](Bytes r) {
         r[7] = 4;
         return r;
       },
       QVDE_FUNCTION_MISMATCH},
      {"byte count",
       [](Bytes r) {
         r[8] = 2;
         return r;
       },
       QVDE_MALFORMED_RESPONSE},
      {"short payload",
       [](Bytes r) {
         r[5] = 5;
         r[8] = 2;
         r.resize(11);
         return r;
       },
       QVDE_LENGTH_MISMATCH},
      {"lying length",
       [](Bytes r) {
         r[5] = 0;
         return r;
       },
       QVDE_MALFORMED_RESPONSE},
      {"exception", [](Bytes r) { return Bytes{r[0], r[1], 0, 0, 0, 3, r[6], 0x83, 2}; },
       QVDE_MB_ILLEGAL_ADDRESS},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(
        [&](const Bytes& req, int) { return std::vector<Bytes>{c.reply(ReadReply(req))}; });
    Session s = UsbSession(peer.path());
    double v = -1;
    EXPECT_EQ(ReadAin0(s, &v), c.code) << c.what;
    EXPECT_EQ(v, -1) << c.what;
  }
}

TEST_F(SessionTest, TimeoutsAndLateReplies) {
  // 0: silence; 1: half a reply; 2: the late rest of 1, then a good reply.
  Bytes held;
  ScriptedPeer peer([&](const Bytes& req, int i) -> std::vector<Bytes> {
    Bytes r = ReadReply(req);
    if (i == 0) return {};
    if (i == 1) {
      held.assign(r.begin() + 5, r.end());
      return {Bytes(r.begin(), r.begin() + 5)};
    }
    return {held, r};
  });
  Session s = UsbSession(peer.path());
  double v = 0;
  EXPECT_EQ(ReadAin0(s, &v), QVDE_NO_RESPONSE_BYTES_RECEIVED);
  EXPECT_EQ(ReadAin0(s, &v), QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED);
  // The late reply belongs to a timed-out request and is dropped.
  EXPECT_EQ(ReadAin0(s, &v), 0);
  EXPECT_EQ(v, 2.5);
}

TEST_F(SessionTest, PeerGoneIsReportedAsLostDevice) {
  auto peer =
      std::make_unique<ScriptedPeer>([](const Bytes&, int) { return std::vector<Bytes>{}; });
  Session s = UsbSession(peer->path());
  peer.reset();
  double v = 0;
  EXPECT_EQ(ReadAin0(s, &v), QVDE_RECONNECT_FAILED);
  EXPECT_EQ(ReadAin0(s, &v), QVDE_RECONNECT_FAILED);
}

// The engine behind a transport that keeps every request.
class RecordingTransport : public Transport {
 public:
  RecordingTransport(std::shared_ptr<device::Device> d, std::vector<Bytes>* log)
      : inner_(ConnectInProcess(std::move(d))), log_(log) {}
  int Send(const uint8_t* data, size_t size, int t) override {
    log_->emplace_back(data, data + size);
    return inner_->Send(data, size, t);
  }
  long Receive(uint8_t* b, size_t cap, int t) override {
    long n = inner_->Receive(b, cap, t);
    if (n > 0) replies_.push_back(static_cast<size_t>(n));
    return n;
  }
  size_t max_packet() const override { return kUsbMaxPacket; }
  std::vector<size_t> replies_;

 private:
  std::unique_ptr<Transport> inner_;
  std::vector<Bytes>* log_;
};

TEST(SessionSplit, BatchLargerThanAPacketIsSplitAndReassembled) {
  device::DeviceOptions o;
  std::string message;
  std::shared_ptr<device::Device> dev(device::Device::Create(o, &message));
  std::vector<Bytes> log;
  auto* rec = new RecordingTransport(dev, &log);
  HandleInfo info;
  info.max_bytes = kUsbMaxPacket;
  Session s(std::unique_ptr<Transport>(rec), info, nullptr);

  // 20 frames: write TEST_UINT16, read it back, then the 14 inputs and identity.
  std::vector<ValueFrame> frames;
  double written = 4321, read_back = 0, identity[3] = {}, ains[14] = {};
  frames.push_back({55110, QVD_UINT16, true, 1, &written});
  frames.push_back({55110, QVD_UINT16, false, 1, &read_back});
  for (int i = 0; i < 14; ++i) frames.push_back({2 * i, QVD_FLOAT32, false, 1, &ains[i]});
  frames.push_back({60028, QVD_UINT32, false, 1, &identity[0]});
  frames.push_back({60000, QVD_FLOAT32, false, 1, &identity[1]});
  frames.push_back({60004, QVD_FLOAT32, false, 1, &identity[2]});
  int error_address = -2;
  ASSERT_EQ(TransferValues(s, frames.data(), static_cast<int>(frames.size()), &error_address), 0);
  EXPECT_EQ(read_back, 4321);
  EXPECT_EQ(identity[0], device::DefaultSerial(device::Model::kN6));
  EXPECT_EQ(identity[1], QVD_dtN6);
  EXPECT_GT(log.size(), 1u);
  for (const Bytes& req : log) {
    EXPECT_LE(req.size(), kUsbMaxPacket);
    EXPECT_EQ(req[7], proto::kFnFeedback);
  }
  for (size_t n : rec->replies_) EXPECT_LE(n, kUsbMaxPacket);
  EXPECT_EQ(error_address, -2);

  // An array bigger than a packet goes as several plain requests.
  log.clear();
  std::vector<double> values(40, 0);
  ValueFrame big{0, QVD_FLOAT32, false, 14, values.data()};
  ASSERT_EQ(TransferValues(s, &big, 1, nullptr), 0);
  EXPECT_EQ(log.size(), 2u);
  for (const Bytes& req : log) EXPECT_EQ(req[7], proto::kFnReadHolding);
}

TEST(SessionSplit, DeviceRefusalNamesTheFrame) {
  device::DeviceOptions o;
  std::string message;
  std::shared_ptr<device::Device> dev(device::Device::Create(o, &message));
  HandleInfo info;
  info.max_bytes = kUsbMaxPacket;
  Session s(ConnectInProcess(dev), info, nullptr);
  double v[4] = {1, 0, 0, 0};
  // The third frame writes a read-only register.
  ValueFrame frames[] = {{1000, QVD_FLOAT32, true, 1, &v[0]},
                         {0, QVD_FLOAT32, false, 1, &v[1]},
                         {60028, QVD_UINT32, true, 1, &v[2]},
                         {55110, QVD_UINT16, false, 1, &v[3]}};
  int error_address = -2;
  EXPECT_EQ(TransferValues(s, frames, 4, &error_address), QVDE_REGISTER_READ_ONLY);
  EXPECT_EQ(error_address, 60028);
  // A fraction written to an integer register is rounded, with a warning.
  double fraction = 2.4, back = 0;
  ValueFrame round_trip[] = {{55110, QVD_UINT16, true, 1, &fraction},
                             {55110, QVD_UINT16, false, 1, &back}};
  EXPECT_EQ(TransferValues(s, round_trip, 2, nullptr), QVDW_VALUE_ROUNDED);
  EXPECT_EQ(back, 2);
  // A value the type cannot hold is refused before anything is sent.
  double neg = -1;
  ValueFrame bad{55110, QVD_UINT16, true, 1, &neg};
  error_address = -2;
  EXPECT_EQ(TransferValues(s, &bad, 1, &error_address), QVDE_INVALID_VALUE);
  EXPECT_EQ(error_address, 55110);
}

}  // namespace
