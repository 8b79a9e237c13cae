// Records that lead to sockets nobody serves: a queue of connections that
// is full, and connections the kernel takes but no device ever answers.
// Every call returns, with an error or without those devices, and a lost
// handle gets QVDE_RECONNECT_FAILED at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QuvaneM.h"
#include "device_socket_client.h"
#include "library_fake_device.h"
#include "qvd/device/host.h"
#include "qvd/protocol/registry.h"

namespace qvd::device::testing {
namespace {

constexpr auto kPatience = std::chrono::seconds(20);  // a bound for hangs, not a timing check

// Runs call on a thread of its own and gives its result. Nothing could end
// a call that hangs, so one that has not returned within the bound ends
// the test program.
template <class F>
int Returns(const char* what, F call) {
  auto result = std::make_shared<std::promise<int>>();
  std::future<int> done = result->get_future();
  std::thread([result, call] { result->set_value(call()); }).detach();
  if (done.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << what << " never returned";
    std::fflush(stdout);
    std::_Exit(1);
  }
  return done.get();
}

// A socket that listens and never accepts: the kernel queues what
// connects, up to its backlog, and nothing is ever answered. Full: the
// queue is filled at once, so that no further connect finds a place.
class Unserved {
 public:
  // A Unix socket at path.
  Unserved(const std::string& path, bool full) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    Listen(AF_UNIX, reinterpret_cast<sockaddr*>(&a), sizeof a, full);
  }
  // TCP on 127.0.0.1, any free port.
  explicit Unserved(bool full) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Listen(AF_INET, reinterpret_cast<sockaddr*>(&a), sizeof a, full);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  void Listen(int family, sockaddr* a, socklen_t len, bool full) {
    listener_ = UniqueFd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ok_ = listener_ && bind(listener_.get(), a, len) == 0 && listen(listener_.get(), 0) == 0 &&
          getsockname(listener_.get(), a, &len) == 0;
    if (family == AF_INET) port_ = ntohs(reinterpret_cast<sockaddr_in*>(a)->sin_port);
    if (!ok_ || !full) return;
    if (family == AF_INET) {
      // One connection fills a queue of 0 once its handshake is done; the
      // next ones wait for a place that never comes.
      queued_.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ok_ = connect(queued_.back().get(), a, len) == 0;
      return;
    }
    for (int i = 0; i < 64; ++i) {
      UniqueFd c(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (connect(c.get(), a, len) != 0) {
        ok_ = errno == EAGAIN;
        return;
      }
      queued_.push_back(std::move(c));
    }
    ok_ = false;
  }

  UniqueFd listener_;
  std::vector<UniqueFd> queued_;
  int port_ = 0;
  bool ok_ = false;
};

// An N6 in the registry, reached through the sockets given.
proto::DeviceRecord Record(uint32_t serial, const std::string& usb_path, int ethernet_port = 0) {
  proto::DeviceRecord r;
  r.serial = serial;
  r.device_type = QVD_dtN6;
  r.model = "N6";
  r.usb_path = usb_path;
  if (ethernet_port) {
    r.ethernet_ip = "127.0.0.1";
    r.ethernet_port = ethernet_port;
  }
  r.pid = getpid();
  return r;
}

class Unanswered : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QVD_DEVICE_DIR", dir_.path().c_str(), 1); }
  void TearDown() override {
    QVD_CloseAll();
    QVD_WriteLibraryConfigS("QVD_USB_SEND_RECEIVE_TIMEOUT_MS", 2600);
    QVD_WriteLibraryConfigS("QVD_ETHERNET_OPEN_TIMEOUT_MS", 1000);
  }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  void Register(const proto::DeviceRecord& r) {
    std::string error;
    ASSERT_TRUE(proto::WriteRecord(dir_.path().string(), r, &error)) << error;
  }
  std::unique_ptr<Host> Serve(uint32_t serial) {
    HostOptions o;
    o.device.serial = serial;
    o.port = 0;
    o.registry_dir = dir_.path().string();
    auto host = std::make_unique<Host>();
    std::string error, notes;
    EXPECT_TRUE(host->Start(o, &error, &notes)) << error;
    return host;
  }

  const TempDir dir_{"qvd-unanswered"};
};

int ListAll(int connection_type, int* found, int* serials, unsigned char* bytes) {
  const char* names[] = {"DEVICE_NAME_DEFAULT", "FIRMWARE_VERSION"};
  int addresses[2], types[2], regs[2] = {25, 2};
  if (int rc = QVD_NamesToAddresses(2, names, addresses, types)) return rc;
  int dts[16], cts[16], ips[16];
  return QVD_ListAllExtended(0, connection_type, 2, addresses, regs, 16, found, dts, cts, serials,
                             ips, bytes);
}

TEST_F(Unanswered, AQueueWithNoPlaceIsRefusedNotWaitedFor) {
  const Unserved usb(Path("full.sock"), true);
  const Unserved tcp(true);
  ASSERT_TRUE(usb.ok() && tcp.ok());
  Register(Record(470800001, Path("full.sock")));
  Register(Record(470800002, "", tcp.port()));
  QVD_WriteLibraryConfigS("QVD_ETHERNET_OPEN_TIMEOUT_MS", 200);  // waited out, twice
  struct Case {
    int connection_type;
    const char* serial;
  } cases[] = {{QVD_ctUSB, "470800001"}, {QVD_ctANY, "470800001"}, {QVD_ctETHERNET, "470800002"}};
  for (const Case& c : cases) {
    int h = 0;
    EXPECT_NE(
        Returns("the open", [&] { return QVD_Open(QVD_dtANY, c.connection_type, c.serial, &h); }),
        0)
        << c.serial;
  }
  int found = -1, serials[16];
  unsigned char bytes[16 * 54];
  EXPECT_EQ(Returns("the listing", [&] { return ListAll(QVD_ctANY, &found, serials, bytes); }), 0);
  EXPECT_EQ(found, 0);
}

TEST_F(Unanswered, AListingLeavesOutDevicesThatNeverAnswer) {
  QVD_WriteLibraryConfigS("QVD_USB_SEND_RECEIVE_TIMEOUT_MS", 1000);  // one wait, not ten
  constexpr uint32_t kReal = 470800105;
  auto host = Serve(kReal);
  // Silent ones before and after the real device in the records' order.
  std::vector<std::unique_ptr<Unserved>> silent;
  for (uint32_t serial = kReal - 5; serial <= kReal + 5; ++serial) {
    if (serial == kReal) continue;
    const std::string path = Path(std::to_string(serial) + ".silent");
    silent.push_back(std::make_unique<Unserved>(path, false));
    ASSERT_TRUE(silent.back()->ok());
    Register(Record(serial, path));
  }
  int found = -1, serials[16];
  unsigned char bytes[16 * 54];
  ASSERT_EQ(Returns("the listing", [&] { return ListAll(QVD_ctANY, &found, serials, bytes); }), 0);
  ASSERT_EQ(found, 2);  // the real N6's USB and Ethernet
  for (int i = 0; i < found; ++i) {
    EXPECT_EQ(serials[i], static_cast<int>(kReal));
    EXPECT_STREQ(reinterpret_cast<char*>(bytes + 54 * i), ("N6-" + std::to_string(kReal)).c_str());
    float firmware = 0;
    ASSERT_EQ(QVD_ByteArrayToFLOAT32(bytes + 54 * i + 50, 0, 1, &firmware), 0);
    EXPECT_FLOAT_EQ(firmware, 1.0290f);
  }
}

TEST_F(Unanswered, ALostHandleWhoseRecordLeadsNowhereFailsAtOnce) {
  constexpr uint32_t kSerial = 470800201;
  auto host = Serve(kSerial);
  int h = 0;
  ASSERT_EQ(QVD_Open(QVD_dtANY, QVD_ctUSB, std::to_string(kSerial).c_str(), &h), 0);
  host.reset();
  // Another process took the serial number, and its socket takes no one.
  const Unserved full(Path("full.sock"), true);
  ASSERT_TRUE(full.ok());
  Register(Record(kSerial, Path("full.sock")));
  double v = 0;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Returns("the read", [&] { return QVD_read_by_name(h, "AIN0", &v); }),
              QVDE_RECONNECT_FAILED)
        << "read " << i;
  // Neither the call nor the library's own retries hold the handle.
  proto::RemoveRecord(dir_.path().string(), kSerial);
  host = Serve(kSerial);
  const auto until = std::chrono::steady_clock::now() + kPatience;
  int rc = -1;
  while ((rc = Returns("the read", [&] { return QVD_read_by_name(h, "AIN0", &v); })) != 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rc, 0);
}

TEST_F(Unanswered, AStreamChannelWithNoPlaceFailsTheStart) {
  constexpr uint32_t kSerial = 470800301;
  test::FakeDevice fake(kSerial, test::FakeDevice::Correct);
  ASSERT_TRUE(fake.ok()) << fake.error();
  // The fake's directory is the registry now.
  const std::string registry = proto::RegistryDir();
  const Unserved full(registry + "/stream.sock", true);
  ASSERT_TRUE(full.ok());
  proto::DeviceRecord r;
  ASSERT_TRUE(proto::ReadRecord(registry, kSerial, &r));
  r.usb_stream_path = registry + "/stream.sock";
  std::string error;
  ASSERT_TRUE(proto::WriteRecord(registry, r, &error)) << error;
  int h = 0;
  ASSERT_EQ(QVD_Open(QVD_dtANY, QVD_ctUSB, fake.serial_text().c_str(), &h), 0);
  int address = 0, type = 0;
  ASSERT_EQ(QVD_NameToAddress("FIO_STATE", &address, &type), 0);
  double rate = 1000;
  EXPECT_NE(Returns("the start", [&] { return QVD_eStreamStart(h, 1, 1, &address, &rate); }), 0);
  EXPECT_EQ(QVD_Close(h), 0);
}

// Devices that answer and refuse what was asked are no empty listing: the
// caller hears the refusal.
TEST_F(Unanswered, AListingOfARegisterEveryDeviceRefusesFails) {
  auto host = Serve(470800301);
  const int address = 1, regs = 1;  // no register there
  int found = -1, dts[4], cts[4], serials[4], ips[4];
  unsigned char bytes[8];
  const int rc = Returns("the listing", [&] {
    return QVD_ListAllExtended(0, QVD_ctUSB, 1, &address, &regs, 4, &found, dts, cts, serials, ips,
                               bytes);
  });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(found, 0);
}

}  // namespace
}  // namespace qvd::device::testing
