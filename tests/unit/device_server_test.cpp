#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "device_test_client.h"
#include "host.h"
#include "qvd/protocol/ipv4.h"

namespace qvd::device::testing {
namespace {

namespace fs = std::filesystem;

int ConnectUsb(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectTcp(const std::string& ip, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends bytes and reads one reply ADU by its length; empty when closed.
std::vector<uint8_t> Exchange(int fd, const std::vector<uint8_t>& request) {
  if (!request.empty() && send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
  std::vector<uint8_t> in(proto::kMaxAdu);
  size_t have = 0, need = proto::kMbapSize;
  while (have < need) {
    const ssize_t n = recv(fd, in.data() + have, need - have, 0);
    if (n <= 0) return {};
    have += static_cast<size_t>(n);
    if (have == proto::kMbapSize) need = proto::Get16(in.data() + 4) + 6u;
  }
  in.resize(have);
  return in;
}

std::vector<uint8_t> ReadRequest(uint16_t tid, int address, int count) {
  std::vector<uint8_t> r(12);
  proto::BuildReadRequest(r.data(), r.size(), tid, 1, static_cast<uint16_t>(address),
                          static_cast<uint16_t>(count));
  return r;
}

class DeviceServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qvd-server-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  HostOptions Options(Model m, int count) {
    HostOptions o;
    o.model = m;
    o.count = count;
    o.port = 0;
    o.registry_dir = dir_.string();
    return o;
  }
  fs::path dir_;
};

TEST_F(DeviceServer, ManyDevicesEachAnswerOverUsb) {
  Host host;
  std::string error, notes;
  ASSERT_TRUE(host.Start(Options(Model::kN6, 128), &error, &notes)) << error;
  EXPECT_EQ(proto::ReadRecords(dir_.string()).size(), 128u);
  for (const proto::DeviceRecord& r : host.records()) {
    const int fd = ConnectUsb(r.usb_path);
    ASSERT_GE(fd, 0) << r.usb_path;
    const auto reply = Exchange(fd, ReadRequest(7, 60028, 2));
    close(fd);
    ASSERT_EQ(reply.size(), 13u);
    EXPECT_EQ(proto::DecodeValue(proto::kUInt32, reply.data() + 9), r.serial);
  }
  host.Stop();
  EXPECT_TRUE(proto::ReadRecords(dir_.string()).empty());
}

TEST_F(DeviceServer, UsbRefusesRequestsLargerThanAPacket) {
  Host host;
  std::string error, notes;
  ASSERT_TRUE(host.Start(Options(Model::kN2, 1), &error, &notes)) << error;
  const int fd = ConnectUsb(host.records()[0].usb_path);
  std::vector<uint8_t> bytes(60, 0);
  std::vector<uint8_t> req(proto::kMaxAdu);
  req.resize(proto::BuildWriteRequest(req.data(), req.size(), 3, 1, 55110, 30, bytes.data()));
  ASSERT_GT(req.size(), Server::kUsbPacketSize);
  auto reply = Exchange(fd, req);
  ASSERT_EQ(reply.size(), 9u);
  EXPECT_EQ(reply[7], 16 | proto::kExceptionBit);
  EXPECT_EQ(reply[8], proto::kExIllegalValue);
  reply = Exchange(fd, ReadRequest(4, 55110, 1));  // the connection still serves
  EXPECT_EQ(reply.size(), 11u);
  close(fd);
}

TEST_F(DeviceServer, ABadPeerIsClosedAndOthersGoOn) {
  Host host;
  std::string error, notes;
  ASSERT_TRUE(host.Start(Options(Model::kN6Net, 1), &error, &notes)) << error;
  const proto::DeviceRecord& r = host.records()[0];
  EXPECT_EQ(r.ethernet_ip, proto::FormatIPv4(EthernetAddress(r.serial)));
  EXPECT_EQ(r.wifi_ip, proto::FormatIPv4(WifiAddress(r.serial)));
  const int good = ConnectTcp(r.ethernet_ip, r.ethernet_port);
  const int bad = ConnectTcp(r.ethernet_ip, r.ethernet_port);
  ASSERT_GE(good, 0);
  ASSERT_GE(bad, 0);
  // A head announcing length 0 cannot be framed: the device hangs up.
  EXPECT_TRUE(Exchange(bad, {0, 1, 0, 0, 0, 0, 1}).empty());
  close(bad);
  // Two requests in one write are answered in order.
  auto both = ReadRequest(1, 60028, 2);
  const auto second = ReadRequest(2, 55100, 2);
  both.insert(both.end(), second.begin(), second.end());
  auto reply = Exchange(good, both);
  ASSERT_EQ(reply.size(), 13u);
  EXPECT_EQ(proto::DecodeValue(proto::kUInt32, reply.data() + 9), r.serial);
  reply = Exchange(good, {});
  ASSERT_EQ(reply.size(), 13u);
  EXPECT_EQ(proto::DecodeValue(proto::kUInt32, reply.data() + 9), 0x00112233);
  close(good);
  const int wifi = ConnectTcp(r.wifi_ip, r.wifi_port);
  ASSERT_GE(wifi, 0);
  EXPECT_EQ(Exchange(wifi, ReadRequest(5, 60028, 2)).size(), 13u);
  close(wifi);
}

#ifdef QVD_DEVICE_EXE
int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DeviceRun, RunsTheProgramAgainstAPrivateDevice) {
  const std::string exe = QVD_DEVICE_EXE;
  // The program sees its device's record, and its exit status comes back.
  EXPECT_EQ(Shell(exe + " run --model N2 --serial 440000077 -- sh -c "
                        "'test -f \"$QVD_DEVICE_DIR/440000077.json\" && exit 3'"),
            3);
  EXPECT_EQ(Shell(exe + " run -- sh -c 'kill -TERM $$'"), 128 + SIGTERM);
  EXPECT_EQ(Shell(exe + " --model N7 2>/dev/null"), 2);
  EXPECT_EQ(Shell(exe + " run --count 0 -- true 2>/dev/null"), 2);
  EXPECT_EQ(Shell(exe + " run --fail-address 1 -- true 2>/dev/null"), 2);
  EXPECT_EQ(Shell(exe + " run 2>/dev/null"), 2);
}
#endif

}  // namespace
}  // namespace qvd::device::testing
