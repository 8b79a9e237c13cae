// The device server's stream channels, with a device whose stream the test
// drives, so that the server's side is seen alone: frames reach the one
// stream connection a device has, on every interface; a peer that stops
// reading stops the takes and no one else waits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_socket_client.h"
#include "joined_wifi.h"
#include "qvd/device/host.h"
#include "qvd/protocol/registry.h"
#include "qvd/protocol/stream_frame.h"
#include "server.h"

namespace qvd::device::testing {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kSerial = 470000001;     // the N6's default

// A device whose commands a real device answers and whose stream the test
// drives. While it runs, a frame of `scans` scans becomes due every period
// on the steady clock. It keeps at most kBuffered frames for the taker and
// drops the later ones, counting their scans as skipped, as a device does
// when nobody takes its data. TakeStream hands out every whole frame that
// fits. A new stream channel (SetStreamChannelLimit) starts the stream
// afresh, or arms it for Run when it is made with run_on_connect false.
// Its stream channel's token is kToken, which it never uses up.
class FakeStream : public Device {
 public:
  static constexpr size_t kBuffered = 32;
  static inline const std::vector<uint8_t> kToken = {1, 2,  3,  4,  5,  6,  7,  8,
                                                     9, 10, 11, 12, 13, 14, 15, 16};

  FakeStream(uint16_t scans, uint16_t width, std::chrono::microseconds period,
             bool run_on_connect = true)
      : scans_(scans), width_(width), period_(period), run_on_connect_(run_on_connect) {
    std::string message;
    inner_ = Device::Create(DeviceOptions{}, &message);
    if (!inner_) throw std::runtime_error(message);
  }

  // Sample j of scan s, as every frame carries it.
  static uint16_t Sample(uint64_t scan, size_t j) {
    return static_cast<uint16_t>(scan * 131 + j * 7 + 1);
  }

  size_t Begin(const uint8_t* request, size_t size, uint8_t* reply, size_t cap,
               PendingSave* save) override {
    return inner_->Begin(request, size, reply, cap, save);
  }
  size_t Finish(const PendingSave& save, uint8_t* reply, size_t size, size_t cap) override {
    return inner_->Finish(save, reply, size, cap);
  }
  size_t TakeStream(uint8_t* out, size_t cap) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Produce();
    std::vector<uint16_t> samples(size_t{scans_} * width_);
    size_t n = 0;
    while (!pending_.empty()) {
      const Pending& p = pending_.front();
      proto::StreamFrameHeader h;
      h.sequence = sequence_;
      h.first_scan = p.frame * scans_;
      h.skipped = p.skipped;
      h.device_backlog = static_cast<uint32_t>((pending_.size() - 1) * scans_);
      h.scans = scans_;
      h.samples_per_scan = width_;
      for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = Sample(h.first_scan + i / width_, i % width_);
      const size_t k = proto::EncodeStreamFrame(h, samples.data(), out + n, cap - n);
      if (k == 0) break;
      n += k;
      ++sequence_;
      pending_.pop_front();
    }
    ++takes_;
    return n;
  }
  DeviceClock::time_point NextStreamDue() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return DeviceClock::time_point::max();
    Produce();
    return pending_.empty() ? next_ : Clock::now();
  }
  void SetStreamChannelLimit(double samples_per_second) override {
    std::lock_guard<std::mutex> lock(mutex_);
    limits_.push_back(samples_per_second);
    pending_.clear();
    frame_ = sequence_ = skipped_ = 0;
    running_ = false;
    if (run_on_connect_) RunLocked();
  }
  bool ClaimStreamChannel(const uint8_t* token, size_t size) override {
    return std::vector<uint8_t>(token, token + size) == kToken;
  }
  NetworkState Network() override { return inner_->Network(); }
  const DeviceOptions& options() const override { return inner_->options(); }
  int device_type() const override { return inner_->device_type(); }

  void Run() {
    std::lock_guard<std::mutex> lock(mutex_);
    RunLocked();
  }
  size_t takes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return takes_;
  }
  // The limits the channels connected asked for, oldest first.
  std::vector<double> limits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return limits_;
  }

 private:
  struct Pending {
    uint64_t frame;
    uint32_t skipped;  // scans dropped just before it
  };

  void RunLocked() {
    running_ = true;
    next_ = Clock::now() + period_;
  }
  void Produce() {
    if (!running_) return;
    for (const auto now = Clock::now(); next_ <= now; next_ += period_, ++frame_) {
      if (pending_.size() < kBuffered) {
        pending_.push_back({frame_, skipped_});
        skipped_ = 0;
      } else {
        skipped_ += scans_;
      }
    }
  }

  const uint16_t scans_, width_;
  const std::chrono::microseconds period_;
  const bool run_on_connect_;
  std::unique_ptr<Device> inner_;
  std::mutex mutex_;
  bool running_ = false;
  Clock::time_point next_;
  uint64_t frame_ = 0;
  uint32_t sequence_ = 0, skipped_ = 0;
  std::deque<Pending> pending_;
  size_t takes_ = 0;
  std::vector<double> limits_;
};

// Reads a stream connection as a client does and checks every frame: in
// order, and each sample as FakeStream makes it.
class StreamReader {
 public:
  StreamReader(int fd, uint16_t width) : fd_(fd), sequence_(width) {}

  // Reads until n frames in all have come; false, with fault() saying why,
  // when one is out of order, the connection ends or nothing comes.
  bool ReadUntil(size_t n) {
    while (frames_ < n) {
      if (!Readable(fd_, kPatienceMs)) return Fail("nothing came");
      uint8_t buf[65536];
      const ssize_t k = recv(fd_, buf, sizeof buf, 0);
      if (k <= 0) return Fail("the connection ended");
      in_.insert(in_.end(), buf, buf + k);
      size_t at = 0;
      for (;;) {
        proto::StreamFrameHeader h;
        const uint8_t* payload = nullptr;
        size_t size = 0;
        const auto d =
            proto::DecodeStreamFrame(in_.data() + at, in_.size() - at, &h, &payload, &size);
        if (d == proto::StreamDecode::kNeedMore) break;
        if (d == proto::StreamDecode::kMalformed) return Fail("a malformed frame");
        if (sequence_.Accept(h) != proto::StreamSequence::Fault::kNone)
          return Fail("frame " + std::to_string(h.sequence) + " out of order");
        for (size_t i = 0; i < size_t{h.scans} * h.samples_per_scan; ++i)
          if (proto::StreamSample(payload, i) !=
              FakeStream::Sample(h.first_scan + i / h.samples_per_scan, i % h.samples_per_scan))
            return Fail("a wrong sample in frame " + std::to_string(h.sequence));
        skipped_ += h.skipped;
        ++frames_;
        at += size;
      }
      in_.erase(in_.begin(), in_.begin() + static_cast<long>(at));
    }
    return true;
  }
  size_t frames() const { return frames_; }
  uint64_t skipped() const { return skipped_; }
  const std::string& fault() const { return fault_; }

 private:
  bool Fail(const std::string& why) {
    fault_ = why + " after " + std::to_string(frames_) + " frames";
    return false;
  }

  int fd_;
  proto::StreamSequence sequence_;
  std::vector<uint8_t> in_;
  size_t frames_ = 0;
  uint64_t skipped_ = 0;
  std::string fault_;
};

// One device behind a server of its own: commands on USB and on TCP, a
// stream listener on USB, and two on TCP that stand for Ethernet and WiFi.
class StreamServer : public ::testing::Test {
 protected:
  void Serve(std::unique_ptr<FakeStream> device, ServerLimits limits = {}) {
    device_ = std::move(device);
    server_ = std::make_unique<Server>(limits);
    std::string error;
    ASSERT_TRUE(server_->ListenUsb(usb_, device_.get(), &error)) << error;
    ASSERT_TRUE(server_->ListenUsb(usb_stream_, device_.get(), &error, Channel::Stream())) << error;
    tcp_ = server_->ListenTcp(kLoopback, 0, device_.get(), &error);
    ethernet_stream_ = server_->ListenTcp(kLoopback, 0, device_.get(), &error, Channel::Stream());
    wifi_stream_ = server_->ListenTcp(kLoopback, 0, device_.get(), &error,
                                      Channel::Stream(Host::kWifiStreamLimit));
    ASSERT_TRUE(tcp_ > 0 && ethernet_stream_ > 0 && wifi_stream_ > 0) << error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  // A connection to the stream listener of the interface of this index:
  // USB, Ethernet, WiFi.
  UniqueFd Connect(int interface) {
    if (interface == 0) return ConnectUsb(usb_stream_);
    return ConnectTcp("127.0.0.1", interface == 1 ? ethernet_stream_ : wifi_stream_);
  }
  // The stream channel on that interface: connected, its token accepted.
  UniqueFd ConnectStream(int interface) {
    UniqueFd fd = Connect(interface);
    if (!fd || !PresentToken(fd.get(), FakeStream::kToken)) return {};
    return fd;
  }

  const TempDir temp_{"qvd-stream-server-test"};
  const std::string usb_ = (temp_.path() / "usb").string();
  const std::string usb_stream_ = (temp_.path() / "stream").string();
  int tcp_ = 0, ethernet_stream_ = 0, wifi_stream_ = 0;
  std::unique_ptr<FakeStream> device_;
  std::unique_ptr<Server> server_;  // after device_, so that it goes first
};

// Over each interface in turn, a connection's frames come in order while
// commands are answered; its channel's limit is set as it is accepted
// (none on USB and Ethernet, WiFi's on WiFi); and once it is closed the
// next one is accepted.
TEST_F(StreamServer, FramesReachTheStreamConnectionOnEveryInterface) {
  Serve(std::make_unique<FakeStream>(8, 3, milliseconds(2)));
  const UniqueFd command = ConnectTcp("127.0.0.1", tcp_);
  const std::vector<double> limits = {0, 0, Host::kWifiStreamLimit};
  for (int interface = 0; interface < 3; ++interface) {
    const UniqueFd stream = ConnectStream(interface);
    ASSERT_TRUE(stream) << interface;
    StreamReader reader(stream.get(), 3);
    EXPECT_TRUE(reader.ReadUntil(20)) << interface << ": " << reader.fault();
    EXPECT_TRUE(AnswersSerial(command.get(), kSerial));
    EXPECT_TRUE(reader.ReadUntil(40)) << interface << ": " << reader.fault();
    EXPECT_EQ(reader.skipped(), 0u);
  }
  EXPECT_EQ(device_->limits(), limits);
}

// Only a connection that presents the token becomes the stream channel:
// one with a wrong token is closed at once, one that says nothing is closed
// at the partial-frame timeout and never holds the channel meanwhile, and
// the channel goes on undisturbed by either.
TEST_F(StreamServer, OnlyTheTokenMakesTheStreamChannel) {
  ServerLimits limits;
  limits.frame_timeout = milliseconds(300);
  Serve(std::make_unique<FakeStream>(8, 3, milliseconds(2)), limits);
  const UniqueFd silent = Connect(1);  // held first, as by another user
  ASSERT_TRUE(silent);
  const UniqueFd first = ConnectStream(0);
  ASSERT_TRUE(first);
  StreamReader reader(first.get(), 3);
  ASSERT_TRUE(reader.ReadUntil(5)) << reader.fault();
  std::vector<uint8_t> wrong = FakeStream::kToken;
  wrong.back() ^= 1;
  for (int interface : {0, 1, 2}) {
    const UniqueFd another = Connect(interface);
    ASSERT_TRUE(another);
    EXPECT_FALSE(PresentToken(another.get(), wrong)) << interface;
    EXPECT_TRUE(ClosedByDevice(another.get())) << interface;
  }
  EXPECT_TRUE(ClosedByDevice(silent.get()));
  EXPECT_TRUE(reader.ReadUntil(30)) << reader.fault();
  EXPECT_EQ(device_->limits().size(), 1u);  // the others were never the channel
}

// Connections that never present a token cannot keep the host out: the
// oldest of them goes when more wait than a device serves.
TEST_F(StreamServer, ConnectionsWithoutATokenNeverKeepTheHostOut) {
  ServerLimits limits;
  limits.frame_timeout = std::chrono::minutes(1);
  Serve(std::make_unique<FakeStream>(8, 3, milliseconds(2)), limits);
  std::vector<UniqueFd> held;
  for (int i = 0; i < limits.max_connections + 2; ++i) held.push_back(Connect(1));
  EXPECT_TRUE(ClosedByDevice(held.front().get()));
  const UniqueFd stream = ConnectStream(2);
  ASSERT_TRUE(stream);
  StreamReader reader(stream.get(), 3);
  EXPECT_TRUE(reader.ReadUntil(10)) << reader.fault();
}

// A peer that stops reading: the server keeps what the peer has not taken
// and takes nothing more, so the device's buffer fills and drops scans;
// commands are answered meanwhile. Once the peer reads again, every byte
// taken comes in order, and the drop shows as scans skipped.
TEST_F(StreamServer, APeerThatStopsReadingStopsTheTakes) {
  Serve(std::make_unique<FakeStream>(64, 64, milliseconds(2)));  // 8 KiB frames, 4 MB/s
  const UniqueFd stream = ConnectStream(0);
  const UniqueFd command = ConnectUsb(usb_);
  ASSERT_TRUE(Eventually([&] { return device_->takes() > 0; }));
  // Due every 2 ms: no take for a while only once blocked.
  size_t takes = 0;
  ASSERT_TRUE(Eventually([&] {
    const size_t before = device_->takes();
    std::this_thread::sleep_for(milliseconds(100));
    takes = device_->takes();
    return takes == before;
  }));
  // A command does not take for a blocked peer. (The server goes on to its
  // streams once it has answered: the second answer comes after that.)
  EXPECT_TRUE(AnswersSerial(command.get(), kSerial));
  EXPECT_TRUE(AnswersSerial(command.get(), kSerial));
  EXPECT_EQ(device_->takes(), takes);

  StreamReader reader(stream.get(), 64);
  EXPECT_TRUE(reader.ReadUntil(reader.frames() + 1)) << reader.fault();
  ASSERT_TRUE(Eventually([&] { return reader.ReadUntil(reader.frames() + 1) && reader.skipped(); }))
      << reader.fault();
  EXPECT_TRUE(reader.ReadUntil(reader.frames() + 50)) << reader.fault();
  EXPECT_GT(device_->takes(), takes);
}

// A stream that a command starts flows at once: the server asks the device
// again after commands, not only after its own takes.
TEST_F(StreamServer, AStreamStartedByACommandFlows) {
  Serve(std::make_unique<FakeStream>(8, 2, milliseconds(2), false));
  const UniqueFd stream = ConnectStream(1);
  const UniqueFd command = ConnectUsb(usb_);
  ASSERT_TRUE(Eventually([&] { return device_->limits().size() == 1; }));
  device_->Run();
  ASSERT_TRUE(AnswersSerial(command.get(), kSerial));
  StreamReader reader(stream.get(), 2);
  EXPECT_TRUE(reader.ReadUntil(10)) << reader.fault();
}

// The emulated USB's sockets, commands and stream, are made 0600 whatever
// the umask; should a file's mode let another user in, the device still
// closes their connection without a word.
TEST_F(StreamServer, TheUsbSocketsAreThisUsersOnly) {
  const mode_t old_mask = umask(0);
  Serve(std::make_unique<FakeStream>(8, 3, milliseconds(2)));
  umask(old_mask);
  for (const std::string& path : {usb_, usb_stream_}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  if (getuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::others_exec);
  for (const std::string& path : {usb_, usb_stream_}) {
    fs::permissions(path, fs::perms::all);
    // Made before fork: the child only makes system calls.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    const std::vector<uint8_t> request =
        path == usb_ ? ReadRequest(7, 60028, 2) : FakeStream::kToken;
    const pid_t child = fork();
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(11);
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) _exit(0);  // closed already
      uint8_t reply[64];
      _exit(recv(fd, reply, sizeof reply, 0) <= 0 ? 0 : 12);
    }
    ASSERT_GT(child, 0);
    int ws = 0;
    ASSERT_EQ(waitpid(child, &ws, 0), child);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << path << ": " << ws;
  }
  const UniqueFd mine = ConnectStream(0);
  EXPECT_TRUE(mine);
  EXPECT_EQ(device_->limits().size(), 1u);
}

// Closing the stream connection leaves the command connection as it was,
// and frees the channel for the next.
TEST_F(StreamServer, ClosingTheStreamLeavesCommandsWorking) {
  Serve(std::make_unique<FakeStream>(8, 3, milliseconds(2)));
  const UniqueFd command = ConnectUsb(usb_);
  UniqueFd stream = ConnectStream(0);
  StreamReader reader(stream.get(), 3);
  ASSERT_TRUE(reader.ReadUntil(5)) << reader.fault();
  stream.Reset();
  EXPECT_TRUE(AnswersSerial(command.get(), kSerial));
  stream = ConnectStream(0);
  ASSERT_TRUE(stream);
  EXPECT_EQ(device_->limits().size(), 2u);
  StreamReader again(stream.get(), 3);
  EXPECT_TRUE(again.ReadUntil(5)) << again.fault();
  EXPECT_TRUE(AnswersSerial(command.get(), kSerial));
}

// A program that streams sends no command for as long as it reads: the
// stream's traffic keeps its command connection open past the idle
// timeout. Once the stream ends, the idle timeout closes it.
TEST_F(StreamServer, StreamTrafficCountsForTheIdleTimeout) {
  ServerLimits limits;
  limits.idle_timeout = milliseconds(300);
  Serve(std::make_unique<FakeStream>(8, 3, milliseconds(5)), limits);
  const UniqueFd command = ConnectUsb(usb_);
  UniqueFd stream = ConnectStream(0);
  StreamReader reader(stream.get(), 3);
  EXPECT_TRUE(reader.ReadUntil(200)) << reader.fault();  // a second: over three timeouts
  EXPECT_TRUE(AnswersSerial(command.get(), kSerial));
  stream.Reset();
  EXPECT_TRUE(ClosedByDevice(command.get()));
}

// The host gives every interface of a device a stream channel, names them
// in the discovery record, and accepts one stream connection per device.
TEST(DeviceHostStreams, EveryInterfaceHasAStreamChannel) {
  const TempDir dir("qvd-host-stream-test");
  HostOptions o;
  o.device.model = Model::kN6Net;
  o.port = 0;
  o.registry_dir = dir.path().string();
  ASSERT_TRUE(JoinWifi(&o, dir.path() / "state"));
  Host host;
  std::string error, notes;
  ASSERT_TRUE(host.Start(o, &error, &notes)) << error;
  const proto::DeviceRecord r = host.records()[0];
  EXPECT_EQ(r.usb_stream_path, proto::UsbStreamSocketPath(o.registry_dir, r.serial));
  EXPECT_GT(r.ethernet_stream_port, 0);
  EXPECT_GT(r.wifi_stream_port, 0);
  EXPECT_NE(r.ethernet_stream_port, r.ethernet_port);
  proto::DeviceRecord read;
  ASSERT_TRUE(proto::ReadRecord(o.registry_dir, r.serial, &read));
  EXPECT_EQ(read.usb_stream_path, r.usb_stream_path);
  EXPECT_EQ(read.ethernet_stream_port, r.ethernet_stream_port);
  EXPECT_EQ(read.wifi_stream_port, r.wifi_stream_port);

  // The token read last, once: a token used, or one that is not the last
  // read, is refused on any interface, and the channel stays.
  const UniqueFd command = ConnectTcp(r.wifi_ip, r.wifi_port);
  const std::vector<uint8_t> token = ReadStreamToken(command.get());
  ASSERT_EQ(token.size(), proto::kStreamTokenSize);
  const UniqueFd usb = ConnectUsb(r.usb_stream_path);
  ASSERT_TRUE(usb);
  EXPECT_TRUE(PresentToken(usb.get(), token));
  const UniqueFd ethernet = ConnectTcp(r.ethernet_ip, r.ethernet_stream_port);
  EXPECT_FALSE(PresentToken(ethernet.get(), token));
  EXPECT_TRUE(ClosedByDevice(ethernet.get()));
  const std::vector<uint8_t> stale = ReadStreamToken(command.get());
  const std::vector<uint8_t> fresh = ReadStreamToken(command.get());
  EXPECT_NE(stale, fresh);
  const UniqueFd wifi = ConnectTcp(r.wifi_ip, r.wifi_stream_port);
  EXPECT_FALSE(PresentToken(wifi.get(), stale));
  EXPECT_TRUE(ClosedByDevice(wifi.get()));
  EXPECT_FALSE(Readable(usb.get(), 0));  // still open: an end would be readable
  EXPECT_TRUE(AnswersSerial(command.get(), r.serial));
  host.Stop();
  EXPECT_TRUE(ClosedByDevice(usb.get()));
  EXPECT_FALSE(fs::exists(r.usb_stream_path));
}

}  // namespace
}  // namespace qvd::device::testing
