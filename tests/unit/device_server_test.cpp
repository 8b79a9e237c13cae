#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "device_socket_client.h"
#include "device_test_client.h"
#include "fake_lan.h"
#include "joined_wifi.h"
#include "qvd/device/host.h"
#include "qvd/protocol/ipv4.h"
#include "script_runners.h"
#include "server.h"

namespace qvd::device::testing {
namespace {

int OpenDescriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n - 1;  // the iterator's own
}

class DeviceServer : public ::testing::Test {
 protected:
  HostOptions Options(Model m, int count) {
    HostOptions o;
    o.device.model = m;
    o.count = count;
    o.port = 0;
    o.registry_dir = dir_.string();
    return o;
  }
  void Start(Host& host, const HostOptions& o) {
    std::string error, notes;
    ASSERT_TRUE(host.Start(o, &error, &notes)) << error;
  }
  const TempDir temp_{"qvd-server-test"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(DeviceServer, ManyDevicesEachAnswerOverUsb) {
  Host host;
  Start(host, Options(Model::kN6, 128));
  EXPECT_EQ(proto::ReadRecords(dir_.string()).size(), 128u);
  for (const proto::DeviceRecord& r : host.records()) {
    const UniqueFd fd = ConnectUsb(r.usb_path);
    ASSERT_TRUE(fd) << r.usb_path;
    EXPECT_TRUE(AnswersSerial(fd.get(), r.serial));
  }
  host.Stop();
  EXPECT_TRUE(proto::ReadRecords(dir_.string()).empty());
}

// Many devices are served by several loops: a control command reaches the
// one it names, whichever loop serves it, and no other.
TEST_F(DeviceServer, ControlReachesTheDeviceItNamesWhicheverLoopServesIt) {
  Host host;
  Start(host, Options(Model::kN6, 70));
  const std::vector<proto::DeviceRecord>& records = host.records();
  for (size_t gone : {size_t{0}, records.size() - 1}) {
    const std::string serial = std::to_string(records[gone].serial);
    EXPECT_EQ(host.Control(serial + "\tunplug"), "ok\n");
    for (size_t i = 0; i < records.size(); ++i)
      EXPECT_EQ(static_cast<bool>(ConnectUsb(records[i].usb_path)), i != gone) << i;
    EXPECT_EQ(host.Control(serial + "\treplug"), "ok\n");
    const UniqueFd fd = ConnectUsb(records[gone].usb_path);
    ASSERT_TRUE(fd);
    EXPECT_TRUE(AnswersSerial(fd.get(), records[gone].serial));
  }
}

TEST_F(DeviceServer, UsbRefusesRequestsLargerThanAPacket) {
  Host host;
  Start(host, Options(Model::kN2, 1));
  const UniqueFd fd = ConnectUsb(host.records()[0].usb_path);
  std::vector<uint8_t> bytes(60, 0);
  std::vector<uint8_t> req(proto::kMaxAdu);
  req.resize(proto::BuildWriteRequest(req.data(), req.size(), 3, 1, 55110, 30, bytes.data()));
  ASSERT_GT(req.size(), Server::kUsbPacketSize);
  auto reply = Exchange(fd.get(), req);
  ASSERT_EQ(reply.size(), 9u);
  EXPECT_EQ(reply[7], 16 | proto::kExceptionBit);
  EXPECT_EQ(reply[8], proto::kExIllegalValue);
  // So is a request whose reply would not fit: 28 registers take 65 bytes.
  reply = Exchange(fd.get(), ReadRequest(5, 55110, 28));
  ASSERT_EQ(reply.size(), 9u);
  EXPECT_EQ(reply[7], 3 | proto::kExceptionBit);
  reply = Exchange(fd.get(), ReadRequest(4, 55110, 1));  // the connection still serves
  EXPECT_EQ(reply.size(), 11u);
}

TEST_F(DeviceServer, ABadPeerIsClosedAndOthersGoOn) {
  Host host;
  HostOptions o = Options(Model::kN6Net, 1);
  ASSERT_TRUE(JoinWifi(&o, dir_ / "state"));
  Start(host, o);
  const proto::DeviceRecord& r = host.records()[0];
  EXPECT_EQ(r.ethernet_ip, proto::FormatIPv4(EthernetAddress(r.serial)));
  EXPECT_EQ(r.wifi_ip, proto::FormatIPv4(WifiAddress(r.serial)));
  const UniqueFd good = ConnectTcp(r.ethernet_ip, r.ethernet_port);
  UniqueFd bad = ConnectTcp(r.ethernet_ip, r.ethernet_port);
  ASSERT_TRUE(good);
  ASSERT_TRUE(bad);
  // A head announcing length 0 cannot be framed: the device hangs up.
  EXPECT_TRUE(Exchange(bad.get(), {0, 1, 0, 0, 0, 0, 1}).empty());
  // Nor can one announcing more than the largest ADU, even before the rest.
  bad = ConnectTcp(r.ethernet_ip, r.ethernet_port);
  const std::vector<uint8_t> huge = {0, 2, 0, 0, 0x04, 0x4C, 1};  // length 1100
  ASSERT_EQ(send(bad.get(), huge.data(), huge.size(), MSG_NOSIGNAL), 7);
  EXPECT_TRUE(ClosedByDevice(bad.get()));
  // Two requests in one write are answered in order.
  auto both = ReadRequest(1, 60028, 2);
  const auto second = ReadRequest(2, 55100, 2);
  both.insert(both.end(), second.begin(), second.end());
  auto reply = Exchange(good.get(), both);
  ASSERT_EQ(reply.size(), 13u);
  EXPECT_EQ(proto::DecodeValue(proto::kUInt32, reply.data() + 9), r.serial);
  reply = Exchange(good.get(), {});
  ASSERT_EQ(reply.size(), 13u);
  EXPECT_EQ(proto::DecodeValue(proto::kUInt32, reply.data() + 9), 0x00112233);
  // A request split over several writes is put together.
  const auto split = ReadRequest(3, 60028, 2);
  ASSERT_EQ(send(good.get(), split.data(), 3, MSG_NOSIGNAL), 3);
  std::this_thread::sleep_for(milliseconds(20));
  reply = Exchange(good.get(), std::vector<uint8_t>(split.begin() + 3, split.end()));
  EXPECT_EQ(reply.size(), 13u);
  const UniqueFd wifi = ConnectTcp(r.wifi_ip, r.wifi_port);
  ASSERT_TRUE(wifi);
  EXPECT_TRUE(AnswersSerial(wifi.get(), r.serial));
}

// A peer that sends and never reads fills its socket with replies; the
// device stops reading it and goes on serving everyone else. Once the peer
// reads, every reply comes, in order.
TEST_F(DeviceServer, APeerThatDoesNotReadHoldsUpNoOne) {
  Host host;
  Start(host, Options(Model::kN6, 1));
  const proto::DeviceRecord& r = host.records()[0];
  const UniqueFd flood = ConnectUsb(r.usb_path);
  ASSERT_TRUE(flood);
  const timeval patience{kPatienceMs / 1000, 0};  // a send that cannot go on fails the test
  setsockopt(flood.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  // AIN0_RANGE to AIN12_RANGE: a 61-byte reply, near the most a USB packet holds.
  constexpr int kRequests = 8000;  // 488 kB of replies: well beyond the socket's buffers
  std::vector<uint8_t> requests;
  for (int i = 0; i < kRequests; ++i) {
    const auto one = ReadRequest(static_cast<uint16_t>(i + 1), 400, 26);
    requests.insert(requests.end(), one.begin(), one.end());
  }
  size_t sent = 0;
  while (sent < requests.size()) {
    const ssize_t k =
        send(flood.get(), requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(k, 0);
    sent += static_cast<size_t>(k);
  }
  const UniqueFd other = ConnectUsb(r.usb_path);
  ASSERT_TRUE(other);
  EXPECT_TRUE(AnswersSerial(other.get(), r.serial));
  size_t replied = 0;
  for (int i = 0; i < kRequests; ++i) {
    const auto reply = Exchange(flood.get(), {});
    ASSERT_EQ(reply.size(), 61u) << "reply " << i;
    ASSERT_EQ(proto::Get16(reply.data()), i + 1);
    replied += reply.size();
  }
  EXPECT_EQ(replied, 61u * kRequests);
}

TEST_F(DeviceServer, ConnectionsBeyondTheLimitAreRefused) {
  HostOptions o = Options(Model::kN6, 1);
  o.limits.max_connections = 2;
  Host host;
  Start(host, o);
  const proto::DeviceRecord& r = host.records()[0];
  UniqueFd first = ConnectUsb(r.usb_path);
  const UniqueFd second = ConnectUsb(r.usb_path);
  ASSERT_TRUE(AnswersSerial(first.get(), r.serial));
  ASSERT_TRUE(AnswersSerial(second.get(), r.serial));
  // The third is accepted and closed at once, and the first two go on.
  const UniqueFd third = ConnectUsb(r.usb_path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(ClosedByDevice(third.get()));
  EXPECT_TRUE(AnswersSerial(second.get(), r.serial));
  // The limit is per interface: Ethernet still has room.
  const UniqueFd net = ConnectTcp(r.ethernet_ip, r.ethernet_port);
  EXPECT_TRUE(AnswersSerial(net.get(), r.serial));
  // A connection that ends makes room for another.
  first.Reset();
  EXPECT_TRUE(Eventually([&] {
    const UniqueFd again = ConnectUsb(r.usb_path);
    return AnswersSerial(again.get(), r.serial, 1000);
  }));
}

TEST_F(DeviceServer, IdleConnectionsAreClosed) {
  HostOptions o = Options(Model::kN6, 1);
  o.limits.idle_timeout = milliseconds(300);
  Host host;
  Start(host, o);
  const proto::DeviceRecord& r = host.records()[0];
  const UniqueFd silent = ConnectUsb(r.usb_path);  // never says a word
  const UniqueFd quiet = ConnectUsb(r.usb_path);   // falls quiet after one exchange
  const UniqueFd busy = ConnectUsb(r.usb_path);    // keeps talking
  ASSERT_TRUE(AnswersSerial(quiet.get(), r.serial));
  // Traffic keeps a connection open well past the idle timeout...
  const auto end = Clock::now() + milliseconds(900);
  while (Clock::now() < end) {
    ASSERT_TRUE(AnswersSerial(busy.get(), r.serial));
    std::this_thread::sleep_for(milliseconds(30));
  }
  // ...while the others are closed.
  EXPECT_TRUE(ClosedByDevice(silent.get()));
  EXPECT_TRUE(ClosedByDevice(quiet.get()));
  EXPECT_TRUE(ClosedByDevice(busy.get()));  // and once it stops, it is closed too
}

TEST_F(DeviceServer, PartialFramesAreClosed) {
  HostOptions o = Options(Model::kN6, 1);
  o.limits.frame_timeout = milliseconds(200);
  Host host;
  Start(host, o);
  const proto::DeviceRecord& r = host.records()[0];
  const UniqueFd idle = ConnectUsb(r.usb_path);
  const UniqueFd half = ConnectUsb(r.usb_path);
  const auto request = ReadRequest(9, 60028, 2);
  ASSERT_EQ(send(half.get(), request.data(), 5, MSG_NOSIGNAL), 5);
  EXPECT_TRUE(ClosedByDevice(half.get()));
  // A head without its body counts as begun too.
  const UniqueFd head = ConnectUsb(r.usb_path);
  ASSERT_EQ(send(head.get(), request.data(), 9, MSG_NOSIGNAL), 9);
  EXPECT_TRUE(ClosedByDevice(head.get()));
  // Waiting between requests is not a partial frame: the idle connection
  // has outlived the frame timeout and still serves.
  EXPECT_FALSE(Readable(idle.get(), 0));
  EXPECT_TRUE(AnswersSerial(idle.get(), r.serial));
}

// Every closed client gives its descriptor back at once, with no new
// connection to prompt it.
TEST_F(DeviceServer, ClosedConnectionsAreReapedAtOnce) {
  HostOptions o = Options(Model::kN6, 1);
  o.limits.max_connections = 1000;
  Host host;
  Start(host, o);
  const proto::DeviceRecord& r = host.records()[0];
  const int before = OpenDescriptors();
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(ConnectUsb(r.usb_path));
    ASSERT_TRUE(AnswersSerial(clients.back().get(), r.serial));
  }
  EXPECT_GE(OpenDescriptors(), before + 600);  // both ends of each are in this process
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before; }))
      << OpenDescriptors() << " open, " << before << " before";
}

// Runs in a child process with few descriptors: the device, out of them,
// neither spins nor stops serving once descriptors come back.
int ServeOutOfDescriptors() {
  const TempDir dir("qvd-emfile-test");
  HostOptions o;
  o.device.model = Model::kN2;
  o.registry_dir = dir.path().string();
  o.limits.max_connections = 1000;
  Host host;
  std::string error, notes;
  if (!host.Start(o, &error, &notes)) return 10;
  const proto::DeviceRecord& r = host.records()[0];
  const UniqueFd served = ConnectUsb(r.usb_path);
  if (!AnswersSerial(served.get(), r.serial)) return 11;
  // Take every descriptor left, then give one back for the client: the
  // device cannot accept it.
  rlimit low;
  getrlimit(RLIMIT_NOFILE, &low);
  low.rlim_cur = 128;
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 12;
  std::vector<UniqueFd> taken;
  for (UniqueFd fd; (fd = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)));)
    taken.push_back(std::move(fd));
  if (taken.size() < 3) return 13;
  taken.pop_back();
  const UniqueFd waiting = ConnectUsb(r.usb_path);
  if (!waiting) return 14;
  const auto request = ReadRequest(8, 60028, 2);
  if (send(waiting.get(), request.data(), request.size(), MSG_NOSIGNAL) != 12) return 15;
  rusage start, end;
  getrusage(RUSAGE_SELF, &start);
  if (Readable(waiting.get(), 600)) return 16;  // cannot have been accepted
  getrusage(RUSAGE_SELF, &end);
  auto us = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
  const long cpu = us(end.ru_utime) - us(start.ru_utime) + us(end.ru_stime) - us(start.ru_stime);
  if (cpu > 200000) return 17;                            // spinning would take the whole 600 ms
  if (!AnswersSerial(served.get(), r.serial)) return 18;  // those accepted go on
  // Descriptors come back: the waiting client is served.
  taken.clear();
  uint8_t reply[13];
  if (!ReadAll(waiting.get(), reply, sizeof reply)) return 19;
  if (proto::Get16(reply) != 8) return 20;
  return 0;
}

TEST(DeviceServerAlone, BacksOffWhenOutOfDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ServeOutOfDescriptors()), ::testing::ExitedWithCode(0), "");
}

#ifndef QVD_SANITIZED
// Runs in a child process whose address space has no room for a thread's
// stack: the start fails with a reason and leaves nothing behind. (A
// sanitizer's shadow memory needs more address space than this allows.)
int StartWithoutRoomForAThread() {
  const TempDir dir("qvd-no-thread-test");
  HostOptions o;
  o.device.model = Model::kN2;
  o.registry_dir = dir.path().string();
  std::ifstream status("/proc/self/status");
  long vm_kb = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stol(line.substr(7));
  if (vm_kb == 0) return 10;
  rlimit as;
  getrlimit(RLIMIT_AS, &as);
  as.rlim_cur = static_cast<rlim_t>(vm_kb + 2048) * 1024;
  if (setrlimit(RLIMIT_AS, &as) != 0) return 11;
  Host host;
  std::string error, notes;
  if (host.Start(o, &error, &notes)) return 12;
  std::fprintf(stderr, "%s\n", error.c_str());
  if (fs::exists(proto::UsbSocketPath(o.registry_dir, DefaultSerial(Model::kN2)))) return 13;
  if (!proto::ReadRecords(o.registry_dir).empty()) return 14;
  return 0;
}

TEST(DeviceServerAlone, AStartThatCannotMakeItsThreadSaysSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(StartWithoutRoomForAThread()), ::testing::ExitedWithCode(0),
              "cannot start the server thread");
}
#endif

TEST_F(DeviceServer, StopClosesEveryConnection) {
  Host host;
  HostOptions o = Options(Model::kN6Net, 1);
  ASSERT_TRUE(JoinWifi(&o, dir_ / "state"));
  Start(host, o);
  const proto::DeviceRecord r = host.records()[0];
  const UniqueFd usb = ConnectUsb(r.usb_path);
  const UniqueFd eth = ConnectTcp(r.ethernet_ip, r.ethernet_port);
  const UniqueFd wifi = ConnectTcp(r.wifi_ip, r.wifi_port);
  const auto request = ReadRequest(9, 60028, 2);
  ASSERT_EQ(send(usb.get(), request.data(), 5, MSG_NOSIGNAL), 5);  // one in the middle of a request
  ASSERT_TRUE(AnswersSerial(eth.get(), r.serial));
  host.Stop();
  EXPECT_TRUE(ClosedByDevice(usb.get()));
  EXPECT_TRUE(ClosedByDevice(eth.get()));
  EXPECT_TRUE(ClosedByDevice(wifi.get()));
  EXPECT_FALSE(fs::exists(r.usb_path));
  EXPECT_TRUE(proto::ReadRecords(dir_.string()).empty());
}

TEST_F(DeviceServer, AStaleSocketFileIsReplacedALiveOneRefused) {
  HostOptions o = Options(Model::kN2, 1);
  const std::string path = proto::UsbSocketPath(dir_.string(), DefaultSerial(Model::kN2));
  {
    // A socket file whose server is gone, as a killed device leaves it.
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd.get(), 1), 0);
  }
  ASSERT_TRUE(fs::exists(path));
  Host host;
  Start(host, o);
  const UniqueFd fd = ConnectUsb(path);
  EXPECT_TRUE(AnswersSerial(fd.get(), DefaultSerial(Model::kN2)));
  Host second;
  std::string error, notes;
  EXPECT_FALSE(second.Start(o, &error, &notes));
  EXPECT_NE(error.find("served by a running device"), std::string::npos) << error;
  EXPECT_TRUE(AnswersSerial(fd.get(), DefaultSerial(Model::kN2)));  // the first is untouched
}

// A start that fails part way, here at its second device, leaves no record
// and no socket file of the devices it had made.
TEST_F(DeviceServer, AFailedStartLeavesNothingBehind) {
  HostOptions taken = Options(Model::kN2, 1);
  taken.device.serial = 440000502;
  Host first;
  Start(first, taken);
  HostOptions o = Options(Model::kN2, 3);
  o.device.serial = 440000501;
  Host host;
  std::string error, notes;
  EXPECT_FALSE(host.Start(o, &error, &notes));
  EXPECT_NE(error.find("440000502"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(proto::UsbSocketPath(dir_.string(), 440000501)));
  const auto records = proto::ReadRecords(dir_.string());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].serial, 440000502u);
}

TEST_F(DeviceServer, APortInUseIsAnError) {
  HostOptions o = Options(Model::kN6, 1);
  // Hold a port on the device's own Ethernet address.
  UniqueFd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(EthernetAddress(DefaultSerial(Model::kN6)));
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(holder.get(), 1), 0);
  ASSERT_EQ(getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  o.port = ntohs(a.sin_port);
  Host host;
  std::string error, notes;
  EXPECT_FALSE(host.Start(o, &error, &notes));
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  EXPECT_TRUE(proto::ReadRecords(dir_.string()).empty());
  EXPECT_FALSE(fs::exists(proto::UsbSocketPath(dir_.string(), DefaultSerial(Model::kN6))));
}

// A pid that no process has: a child's, once it is reaped.
pid_t GonePid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

void Touch(const fs::path& path) { std::fclose(std::fopen(path.c_str(), "w")); }

// What a device killed mid-write leaves in the registry is swept at the
// next start; a live process's temporaries stay, and so does everything in
// a state directory the user chose.
TEST_F(DeviceServer, StaleTemporariesAreRemovedAtStart) {
  const std::string gone = std::to_string(GonePid());
  const fs::path state = dir_ / "state";
  fs::create_directories(state);
  const fs::path stale = dir_ / ("470000001.json.tmp" + gone);
  const std::vector<fs::path> kept = {dir_ / ("440000999.json.tmp" + std::to_string(getpid())),
                                      state / ("470000001.json.tmp" + gone)};
  Touch(stale);
  for (const auto& p : kept) Touch(p);
  HostOptions o = Options(Model::kN6, 2);
  o.state_dir = state.string();
  Host host;
  Start(host, o);
  EXPECT_FALSE(fs::exists(stale));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// The registry tells where each device is on the emulated LAN as it is now.
// An interface with no address has none of its loopback endpoints there;
// they come back as they were with the address.
TEST_F(DeviceServer, RecordsFollowTheDevicesLanAddresses) {
  FakeLan lan;
  const uint32_t net = 470500001, plain = 470000001;
  NetworkState n;
  n.ethernet_ip = Ip("192.168.1.207");
  lan.Set(net, n);
  n.wifi_ip = Ip("192.168.2.7");  // a model without WiFi has no WiFi address to tell
  lan.Set(plain, n);
  HostOptions o = Options(Model::kN6Net, 1);
  o.wrap = lan.Wrap();
  Host with_wifi, without;
  Start(with_wifi, o);
  o.device.model = Model::kN6;
  Start(without, o);
  auto record = [&](uint32_t serial) {
    proto::DeviceRecord r;
    EXPECT_TRUE(proto::ReadRecord(dir_.string(), serial, &r)) << serial;
    return r;
  };
  proto::DeviceRecord r = record(net);
  EXPECT_EQ(r.ethernet_lan_ip, "192.168.1.207");
  EXPECT_EQ(r.wifi_lan_ip, "");
  EXPECT_EQ(record(plain).wifi_lan_ip, "");

  n.ethernet_ip = 0;  // restarting
  n.wifi_ip = Ip("192.168.2.9");
  lan.Set(net, n);
  EXPECT_TRUE(Eventually([&] { return record(net).wifi_lan_ip == "192.168.2.9"; }));
  r = record(net);
  EXPECT_EQ(r.ethernet_lan_ip, "");
  EXPECT_EQ(r.ethernet_ip, "");
  EXPECT_EQ(r.ethernet_port, 0);
  EXPECT_EQ(r.ethernet_stream_port, 0);
  EXPECT_EQ(r.wifi_ip, with_wifi.records()[0].wifi_ip);
  EXPECT_EQ(r.wifi_port, with_wifi.records()[0].wifi_port);

  n.ethernet_ip = Ip("192.168.1.208");
  lan.Set(net, n);
  EXPECT_TRUE(Eventually([&] { return record(net).ethernet_lan_ip == "192.168.1.208"; }));
  r = record(net);
  EXPECT_EQ(r.ethernet_ip, with_wifi.records()[0].ethernet_ip);
  EXPECT_EQ(r.ethernet_port, with_wifi.records()[0].ethernet_port);
  EXPECT_EQ(r.ethernet_stream_port, with_wifi.records()[0].ethernet_stream_port);
}

// The Ethernet interface serves commands only while the port 502 setting is
// in force: otherwise connecting is refused and what was connected is closed.
// USB and WiFi go on.
TEST_F(DeviceServer, EthernetServesOnlyWhileItsPort502SettingIsInForce) {
  FakeLan lan;
  const uint32_t serial = 470500001;
  NetworkState on;
  on.ethernet_ip = Ip("192.168.1.3");
  on.wifi_ip = Ip("192.168.2.3");
  NetworkState off = on;
  off.ethernet_modbus = false;
  lan.Set(serial, off);  // so from power-up
  HostOptions o = Options(Model::kN6Net, 1);
  o.wrap = lan.Wrap();
  Host host;
  Start(host, o);
  const proto::DeviceRecord& r = host.records()[0];
  EXPECT_FALSE(ConnectTcp(r.ethernet_ip, r.ethernet_port));

  lan.Set(serial, on);
  UniqueFd eth;
  EXPECT_TRUE(Eventually([&] { return bool(eth = ConnectTcp(r.ethernet_ip, r.ethernet_port)); }));
  EXPECT_TRUE(AnswersSerial(eth.get(), serial));

  lan.Set(serial, off);
  EXPECT_TRUE(ClosedByDevice(eth.get()));
  EXPECT_FALSE(ConnectTcp(r.ethernet_ip, r.ethernet_port));
  const UniqueFd usb = ConnectUsb(r.usb_path);
  const UniqueFd wifi = ConnectTcp(r.wifi_ip, r.wifi_port);
  EXPECT_TRUE(AnswersSerial(usb.get(), serial));
  EXPECT_TRUE(AnswersSerial(wifi.get(), serial));

  lan.Set(serial, on);
  EXPECT_TRUE(Eventually([&] { return bool(eth = ConnectTcp(r.ethernet_ip, r.ethernet_port)); }));
  EXPECT_TRUE(AnswersSerial(eth.get(), serial));
}

// A device whose saves wait until the test lets them go, so that a test can
// keep one in progress for as long as it looks.
class HeldSaves : public Device {
 public:
  explicit HeldSaves(std::unique_ptr<Device> inner) : inner_(std::move(inner)) {}
  size_t Begin(const uint8_t* request, size_t size, uint8_t* reply, size_t cap,
               PendingSave* save) override {
    return inner_->Begin(request, size, reply, cap, save);
  }
  size_t Finish(const PendingSave& save, uint8_t* reply, size_t size, size_t cap) override {
    std::unique_lock<std::mutex> lock(mutex_);
    seqs_.push_back(save.seq);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    lock.unlock();
    return inner_->Finish(save, reply, size, cap);
  }
  size_t TakeStream(uint8_t* out, size_t cap) override { return inner_->TakeStream(out, cap); }
  DeviceClock::time_point NextStreamDue() override { return inner_->NextStreamDue(); }
  void SetStreamChannelLimit(double limit) override { inner_->SetStreamChannelLimit(limit); }
  bool ClaimStreamChannel(const uint8_t* t, size_t n) override {
    return inner_->ClaimStreamChannel(t, n);
  }
  NetworkState Network() override { return inner_->Network(); }
  const DeviceOptions& options() const override { return inner_->options(); }
  int device_type() const override { return inner_->device_type(); }

  void Hold(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  // Waits until n saves have begun; false when they do not.
  bool Begun(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, milliseconds(kPatienceMs), [&] { return seqs_.size() >= n; });
  }
  // The state numbers saved, in the order the saves were made.
  std::vector<uint64_t> Seqs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seqs_;
  }

 private:
  std::unique_ptr<Device> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<uint64_t> seqs_;
};

std::vector<uint8_t> WriteName(uint16_t tid, const std::string& name) {
  const proto::Register& r = R("DEVICE_NAME_DEFAULT");
  std::vector<uint8_t> bytes(2u * r.count, 0);
  std::memcpy(bytes.data(), name.data(), std::min(name.size(), bytes.size()));
  std::vector<uint8_t> req(proto::kMaxAdu);
  req.resize(
      proto::BuildWriteRequest(req.data(), req.size(), tid, 1, r.address, r.count, bytes.data()));
  return req;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The name a reply to a read of DEVICE_NAME_DEFAULT holds; empty for any other reply.
std::string NameIn(const std::vector<uint8_t>& reply) {
  const size_t n = 2u * R("DEVICE_NAME_DEFAULT").count;
  if (reply.size() != 9 + n || reply[7] != proto::kFnReadHolding) return {};
  return std::string(reinterpret_cast<const char*>(reply.data() + 9),
                     strnlen(reinterpret_cast<const char*>(reply.data() + 9), n));
}

std::vector<uint8_t> ReadName(uint16_t tid) {
  const proto::Register& r = R("DEVICE_NAME_DEFAULT");
  return ReadRequest(tid, r.address, r.count);
}

// The name the state file holds.
std::string SavedName(const fs::path& file) {
  std::ifstream in(file);
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) return "(no file)";
  return doc.at("settings").at("DEVICE_NAME_DEFAULT").get<std::string>();
}

// One device behind a server of its own, its saves held at will.
class DeviceSaves : public DeviceServer {
 protected:
  void Serve(ServerLimits limits = {}) {
    DeviceOptions o;
    o.state_file = state_.string();
    std::string message;
    std::unique_ptr<Device> d = Device::Create(o, &message);
    ASSERT_TRUE(d) << message;
    device_ = std::make_unique<HeldSaves>(std::move(d));
    server_ = std::make_unique<Server>(limits);
    std::string error;
    ASSERT_TRUE(server_->ListenUsb(usb_, device_.get(), &error)) << error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  void TearDown() override {
    if (device_) device_->Hold(false);
    server_.reset();
  }

  const fs::path state_ = dir_ / "device.json";
  const std::string usb_ = (dir_ / "usb").string();
  std::unique_ptr<HeldSaves> device_;
  std::unique_ptr<Server> server_;
};

// While one connection's save waits for the disk, the others are served; the
// writer's reply waits for its save, and its next request for that reply.
TEST_F(DeviceSaves, OtherConnectionsAreServedDuringASave) {
  Serve();
  const UniqueFd writer = ConnectUsb(usb_), reader = ConnectUsb(usb_);
  ASSERT_TRUE(writer && reader);
  device_->Hold(true);
  const auto both = Concat(WriteName(1, "held"), ReadName(2));
  ASSERT_EQ(send(writer.get(), both.data(), both.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(both.size()));
  ASSERT_TRUE(device_->Begun(1));

  EXPECT_TRUE(AnswersSerial(reader.get(), 470000001));
  EXPECT_EQ(NameIn(Exchange(reader.get(), ReadName(3))), "held");  // in force, not yet saved
  EXPECT_FALSE(Readable(writer.get(), 0));                         // its save is not made
  EXPECT_EQ(SavedName(state_), "(no file)");

  device_->Hold(false);
  const auto written = Exchange(writer.get(), {});
  ASSERT_EQ(written.size(), 12u);
  EXPECT_EQ(proto::Get16(written.data()), 1);
  EXPECT_EQ(written[7], proto::kFnWriteMultiple);
  const auto read = Exchange(writer.get(), {});
  EXPECT_EQ(proto::Get16(read.data()), 2);
  EXPECT_EQ(NameIn(read), "held");
  EXPECT_EQ(SavedName(state_), "held");
  EXPECT_EQ(device_->Seqs(), std::vector<uint64_t>{1});
}

// Writers on several connections, each pipelining its writes: every reply
// comes in its connection's order, the saves are made in the order the
// states were taken, and the file ends with the last one.
TEST_F(DeviceSaves, SavesOfRacingConnectionsKeepTheirOrder) {
  Serve();
  constexpr int kWriters = 4, kWrites = 20;
  std::vector<UniqueFd> fds;
  for (int i = 0; i < kWriters; ++i) fds.push_back(ConnectUsb(usb_));
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      const int fd = fds[i].get();
      std::vector<uint8_t> requests;
      for (int k = 0; k < kWrites; ++k)
        requests = Concat(requests, WriteName(static_cast<uint16_t>(k),
                                              "w" + std::to_string(i) + "-" + std::to_string(k)));
      ASSERT_EQ(send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(requests.size()));
      for (int k = 0; k < kWrites; ++k) {
        const auto reply = Exchange(fd, {});
        ASSERT_EQ(reply.size(), 12u) << i << " " << k;
        EXPECT_EQ(proto::Get16(reply.data()), k);
        EXPECT_EQ(reply[7], proto::kFnWriteMultiple);
      }
    });
  }
  for (auto& t : writers) t.join();
  const std::vector<uint64_t> seqs = device_->Seqs();
  EXPECT_EQ(seqs.size(), static_cast<size_t>(kWriters * kWrites));
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  const UniqueFd reader = ConnectUsb(usb_);
  const std::string last = NameIn(Exchange(reader.get(), ReadName(1)));
  ASSERT_NE(last.find('-'), std::string::npos) << last;
  EXPECT_EQ(last.substr(last.find('-')), "-" + std::to_string(kWrites - 1));
  EXPECT_EQ(SavedName(state_), last);
}

// A peer that leaves while its save is made is forgotten; the save is still
// made, and its place serves the next client.
TEST_F(DeviceSaves, APeerGoneDuringItsSaveIsForgotten) {
  ServerLimits limits;
  limits.max_connections = 1;
  Serve(limits);
  UniqueFd writer = ConnectUsb(usb_);
  device_->Hold(true);
  const auto write = WriteName(1, "left");
  ASSERT_EQ(send(writer.get(), write.data(), write.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(write.size()));
  ASSERT_TRUE(device_->Begun(1));
  writer.Reset();
  // Served only once the device has closed the writer's connection.
  UniqueFd next;
  EXPECT_TRUE(Eventually([&] {
    next = ConnectUsb(usb_);
    return next && AnswersSerial(next.get(), 470000001);
  }));
  device_->Hold(false);
  EXPECT_EQ(NameIn(Exchange(next.get(), ReadName(2))), "left");
  EXPECT_TRUE(Eventually([&] { return SavedName(state_) == "left"; }));
}

// Stop closes every connection at once, and the save in progress is made
// before it returns.
TEST_F(DeviceSaves, StopFinishesTheSaveInProgress) {
  Serve();
  const UniqueFd writer = ConnectUsb(usb_), other = ConnectUsb(usb_);
  device_->Hold(true);
  const auto write = WriteName(1, "stopped");
  ASSERT_EQ(send(writer.get(), write.data(), write.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(write.size()));
  ASSERT_TRUE(device_->Begun(1));
  std::thread stop([&] { server_->Stop(); });
  EXPECT_TRUE(ClosedByDevice(writer.get()));
  EXPECT_TRUE(ClosedByDevice(other.get()));
  EXPECT_FALSE(fs::exists(usb_));
  device_->Hold(false);
  stop.join();
  EXPECT_EQ(SavedName(state_), "stopped");
}

// Over a socket too, a setting that cannot be saved is refused with the
// device-failure exception, and LAST_ERR_DETAIL says why.
TEST_F(DeviceServer, ASettingThatCannotBeSavedIsRefusedOverASocket) {
  const fs::path sub = dir_ / "sub";
  fs::create_directories(sub);
  HostOptions o = Options(Model::kN6, 1);
  o.device.state_file = (sub / "device.json").string();
  Host host;
  Start(host, o);
  const UniqueFd fd = ConnectUsb(host.records()[0].usb_path);
  ASSERT_EQ(Exchange(fd.get(), WriteName(1, "saved")).size(), 12u);
  fs::remove_all(sub);  // nowhere to write now, whoever we run as

  const auto refused = Exchange(fd.get(), Concat(WriteName(2, "not saved"), ReadName(3)));
  ASSERT_EQ(refused.size(), 9u);
  EXPECT_EQ(proto::Get16(refused.data()), 2);
  EXPECT_EQ(refused[7], proto::kFnWriteMultiple | proto::kExceptionBit);
  EXPECT_EQ(refused[8], proto::kExDeviceFailure);
  EXPECT_EQ(NameIn(Exchange(fd.get(), {})), "not saved");  // in force all the same
  const proto::Register& detail = R("LAST_ERR_DETAIL");
  const auto why = Exchange(fd.get(), ReadRequest(4, detail.address, detail.count));
  ASSERT_EQ(why.size(), 9u + 2u * detail.count);
  EXPECT_EQ(proto::DecodeValue(detail.type, why.data() + 9),
            proto::RegisterMap::Builtin().ErrorNamed("QVDE_SETTINGS_NOT_SAVED")->code);
}

TEST(DeviceHost, SerialNumbersMustFitTheCApi) {
  HostOptions o;
  std::string error;
  o.device.serial = Host::kMaxSerial;
  EXPECT_TRUE(Host::Check(o, &error)) << error;
  o.device.serial = Host::kMaxSerial + 1u;
  EXPECT_FALSE(Host::Check(o, &error));
  EXPECT_NE(error.find("2147483648 is above 2147483647"), std::string::npos) << error;
  o.device.serial = 2147483600;
  o.count = 100;
  EXPECT_FALSE(Host::Check(o, &error));
  EXPECT_NE(error.find("2147483600 to 2147483699"), std::string::npos) << error;
  o.count = 48;
  EXPECT_TRUE(Host::Check(o, &error)) << error;
  o.limits.max_connections = 0;
  EXPECT_FALSE(Host::Check(o, &error));
}

TEST(DeviceHost, OneFixedInterfaceAddressIsOneDevices) {
  HostOptions o;
  std::string error;
  o.device.ethernet_ip = 0x7f010203;
  EXPECT_TRUE(Host::Check(o, &error)) << error;
  o.count = 2;
  EXPECT_FALSE(Host::Check(o, &error));
  EXPECT_EQ(error, "devices cannot share fixed interface addresses");
}

#ifdef QVD_DEVICE_EXE
// What a command printed on stdout and stderr, and its exit status.
struct Ran {
  std::string output;
  int status = -1;
};

Ran Shell(const std::string& command) {
  Ran r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(DeviceRun, RunsTheProgramAgainstAPrivateDevice) {
  const std::string exe = QVD_DEVICE_EXE;
  // The program sees its device's record, and its exit status comes back.
  EXPECT_EQ(Shell(exe + " run --model N2 --serial 440000077 -- sh -c "
                        "'test -f \"$QVD_DEVICE_DIR/440000077.json\" && exit 3'")
                .status,
            3);
  EXPECT_EQ(Shell(exe + " run -- sh -c 'kill -TERM $$'").status, 128 + SIGTERM);
  // qvd-device ignores SIGPIPE; the program gets it as usual (yes ends quietly).
  EXPECT_EQ(Shell(exe + " run -- sh -c 'yes | head -1'").output, "y\n");
  EXPECT_EQ(Shell(exe + " --model N7").status, 2);
  EXPECT_EQ(Shell(exe + " run --count 0 -- true").status, 2);
  EXPECT_EQ(Shell(exe + " run --fail-address 1 -- true").status, 2);
  EXPECT_EQ(Shell(exe + " run").status, 2);
}

TEST(DeviceRun, SaysWhyAProgramCannotRun) {
  const std::string exe = QVD_DEVICE_EXE;
  Ran r = Shell(exe + " run -- /nonexistent");
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.output, "qvd-device: cannot run /nonexistent: No such file or directory\n");
  r = Shell(exe + " run -- /");
  EXPECT_EQ(r.status, 126);
  EXPECT_EQ(r.output, "qvd-device: cannot run /: Permission denied\n");
}

TEST(DeviceRun, RefusesWhatItCannotServe) {
  const std::string exe = QVD_DEVICE_EXE;
  Ran r = Shell(exe + " run --serial 2147483648 -- true");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("serial number 2147483648 is above 2147483647"), std::string::npos)
      << r.output;
  r = Shell(exe + " run --serial 2147483600 --count 100 -- true");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("2147483600 to 2147483699 go above 2147483647"), std::string::npos)
      << r.output;
  r = Shell(exe + " run --bench / -- true");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, "qvd-device: / is a directory, not a bench file\n");
  EXPECT_EQ(Shell(exe + " run --max-connections 0 -- true").status, 2);
  EXPECT_EQ(Shell(exe + " run --idle-timeout -1 -- true").status, 2);
  EXPECT_EQ(
      Shell(exe + " run --idle-timeout 0.5 --frame-timeout 0 --max-connections 3 -- true").status,
      0);
}

// A value an option cannot take is named with what is wrong with it: no
// number at all, or outside the option's range.
TEST(DeviceRun, SaysWhatIsWrongWithAnOptionsValue) {
  const std::string exe = QVD_DEVICE_EXE;
  const struct {
    const char* options;
    const char* says;
  } cases[] = {
      {"--serial abc", "--serial: abc is not a whole number"},
      {"--serial 12x", "--serial: 12x is not a whole number"},
      {"--serial 0", "--serial: 0 is not in range 1 to 2147483647"},
      {"--serial 99999999999", "--serial: 99999999999 is not in range 1 to 2147483647"},
      {"--firmware 1.2.3", "--firmware: 1.2.3 is not a number"},
      {"--firmware 101", "--firmware: 101 is not in range 0 to 100"},
      {"--count 2.5", "--count: 2.5 is not a whole number"},
      {"--port 70000", "--port: 70000 is not in range 0 to 65535"},
      {"--latency ''", "--latency:  is not a whole number"},
      {"--idle-timeout soon", "--idle-timeout: soon is not a number"},
  };
  for (const auto& c : cases) {
    const Ran r = Shell(exe + " run " + c.options + " -- true");
    EXPECT_EQ(r.status, 2) << c.options;
    EXPECT_EQ(r.output, "qvd-device: " + std::string(c.says) +
                            "\nRun 'qvd-device run --help' for the options.\n")
        << c.options;
  }
  const Ran r = Shell(exe + " --firmware 1.2.3");
  EXPECT_EQ(r.output,
            "qvd-device: --firmware: 1.2.3 is not a number\nRun 'qvd-device --help' for the "
            "options.\n");
}

// --help says how to use each mode, and for the whole command the control
// commands, the environment and the exit statuses, under the headings that
// help2man turns into sections.
TEST(DeviceRun, HelpDescribesEachMode) {
  const std::string exe = QVD_DEVICE_EXE;
  for (const char* flag : {"--help", "-h"}) {
    const Ran r = Shell(exe + " " + flag);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.rfind("Usage: qvd-device [OPTIONS]\n", 0), 0u) << r.output;
    for (const char* part :
         {"\nOptions:\n", "\nControl commands:\n", "\n  unplug ", "\n  stall-stream MS ",
          "\n  trace on [FILE] ", "\n  status ", "\nEnvironment:\n", "\n  QVD_DEVICE_DIR ",
          "\n  XDG_RUNTIME_DIR ", "\n  XDG_STATE_HOME ", "\nExit status:\n", "\n  2  a bad option"})
      EXPECT_NE(r.output.find(part), std::string::npos) << part << " in\n" << r.output;
    const Ran run = Shell(exe + " run " + flag);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output.rfind("Usage: qvd-device run [OPTIONS] -- PROGRAM [ARGS...]\n", 0), 0u)
        << run.output;
    for (const char* part : {"--registry-dir", "\nEnvironment:\n", "\nExit status:\n"})
      EXPECT_NE(run.output.find(part), std::string::npos) << part << " in\n" << run.output;
    EXPECT_EQ(run.output.find("Control commands"), std::string::npos) << run.output;
  }
}

// Inputs are bounded: a bench that is no regular file, or too large, stops
// qvd-device at once with status 2 (no FIFO waits for a writer, no device
// is read into memory); --state never makes the directory it goes in.
TEST(DeviceRun, RefusesInputsItCannotUse) {
  const std::string exe = QVD_DEVICE_EXE;
  const TempDir temp("qvd-inputs-test");
  const std::string dir = temp.path().string();
  const std::string fifo = dir + "/fifo", twice = dir + "/twice.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  { std::ofstream(twice) << R"({"seed": 1, "seed": 2})"; }
  struct Case {
    std::string options;
    std::string says;
  } cases[] = {
      {"--bench /dev/zero",
       "cannot read bench file /dev/zero: not a regular file (a character device)"},
      {"--bench " + fifo, "cannot read bench file " + fifo + ": not a regular file (a FIFO)"},
      {"--bench " + twice, twice + ": duplicate key \"seed\""},
      {"--state " + dir + "/missing/s.json",
       "--state " + dir + "/missing/s.json: the directory " + dir + "/missing does not exist"},
      {"--count 2 --state " + dir + "/missing/states",
       "--state " + dir + "/missing/states: the directory " + dir + "/missing does not exist"},
  };
  for (const Case& c : cases) {
    const Ran r = Shell(exe + " run " + c.options + " -- true");
    EXPECT_EQ(r.status, 2) << c.options;
    EXPECT_EQ(r.output, "qvd-device: " + c.says + "\n") << c.options;
  }
  EXPECT_FALSE(fs::exists(dir + "/missing"));
  // {} is empty settings, not a damaged file: nothing is moved aside.
  const std::string empty = dir + "/empty.json";
  { std::ofstream(empty) << "{}"; }
  Ran r = Shell(exe + " run --state " + empty + " -- true");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output,
            "qvd-device: " + empty + ": empty power-up settings ({}); factory settings apply\n");
  std::ifstream left(empty);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(left), {}), "{}");
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().string().find(".damaged-"), std::string::npos) << e.path();
  // A bench is checked on the wiring of the model it is used with.
  const std::string drives = dir + "/drives.json";
  { std::ofstream(drives) << R"({"inputs": {"CIO2": {"level": 0}, "CIO3": {"level": 1}}})"; }
  r = Shell(exe + " run --bench " + drives + " -- true");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, "qvd-device: " + drives +
                          ": bench: CIO2 and CIO3 are both driven from outside, and a wire joins "
                          "them (the default wiring of the N6)\n");
  EXPECT_EQ(Shell(exe + " run --model N2 --bench " + drives + " -- true").status, 0);
  // What --state names may be new, a --count directory too.
  EXPECT_EQ(Shell(exe + " run --count 2 --state " + dir + "/states -- true").status, 0);
  EXPECT_TRUE(fs::is_directory(dir + "/states"));
}

// qvd-device in the foreground (an N2 on any port), its registry and
// default state directory in dir, the rest of its environment env; returns
// once it has said it is ready.
struct Foreground {
  pid_t pid = -1;
  UniqueFd output;      // the read end of its standard output
  std::string printed;  // what it printed until it was ready
};
void StartForeground(const fs::path& dir, std::vector<char*> env, Foreground* device) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  device->output = UniqueFd(out[0]);
  // Everything the child needs is made before fork.
  std::string registry = "QVD_DEVICE_DIR=" + dir.string();
  std::string state = "XDG_STATE_HOME=" + (dir / "state").string();
  env.push_back(registry.data());
  env.push_back(state.data());
  env.push_back(nullptr);
  const char* argv[] = {"qvd-device", "--model", "N2", "--port", "0", nullptr};
  device->pid = fork();
  if (device->pid == 0) {
    dup2(out[1], 1);
    execve(QVD_DEVICE_EXE, const_cast<char**>(argv), env.data());
    _exit(127);
  }
  close(out[1]);
  ASSERT_GT(device->pid, 0);
  while (device->printed.find("press Ctrl+C to stop\n") == std::string::npos) {
    char buf[512];
    ASSERT_TRUE(Readable(device->output.get(), kPatienceMs)) << device->printed;
    const ssize_t n = read(device->output.get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << device->printed;
    device->printed.append(buf, static_cast<size_t>(n));
  }
}

class DeviceForeground : public ::testing::TestWithParam<int> {};

// In the foreground the device says how to stop it, and stops on SIGINT and
// SIGTERM, removing what it registered.
TEST_P(DeviceForeground, StopsOnSignal) {
  const TempDir temp("qvd-foreground-test");
  const fs::path& dir = temp.path();
  // The default state directory is qvd-device's own: swept at start.
  const fs::path stale =
      dir / "state" / "qvd-device" / ("440000001.json.tmp" + std::to_string(GonePid()));
  fs::create_directories(stale.parent_path());
  Touch(stale);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QVD_DEVICE_DIR=", 15) != 0 &&
        std::strncmp(*e, "XDG_STATE_HOME=", 15) != 0)
      env.push_back(*e);
  Foreground device;
  StartForeground(dir, env, &device);
  if (HasFatalFailure()) return;
  const pid_t pid = device.pid;
  const std::string& printed = device.printed;
  EXPECT_NE(printed.find("qvd-device: N2 440000001 ready: usb "), std::string::npos) << printed;
  EXPECT_TRUE(fs::exists(dir / "440000001.usb"));
  EXPECT_FALSE(fs::exists(stale));
  kill(pid, GetParam());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(dir / "440000001.usb"));
  EXPECT_FALSE(fs::exists(dir / "440000001.json"));
}

INSTANTIATE_TEST_SUITE_P(Signals, DeviceForeground, ::testing::Values(SIGINT, SIGTERM));

// A script that keeps a core busy inside C, once never to be stopped.
const char* const kBusyInC =
    "while true do pcall(table.sort, setmetatable({}, {__len = function() return 0x7ffffffe end, "
    "__index = rawlen, __newindex = rawequal})) end";

// The program starts a script and ends: the run ends with it, and its
// status comes back.
TEST(DeviceRun, EndsWithTheProgramWhileAScriptRuns) {
  const TempDir temp("qvd-run-script-test");
  const fs::path program = temp.path() / "start_script.py";
  std::ofstream(program) << R"(import glob, json, os, socket, struct, sys
record = glob.glob(os.path.join(os.environ['QVD_DEVICE_DIR'], '*.json'))[0]
s = socket.socket(socket.AF_UNIX)
s.connect(json.load(open(record))['usb'])
def write(address, data):
    s.sendall(struct.pack('>HHHBBHHB', 1, 0, 7 + len(data), 1, 16, address, len(data) // 2,
                          len(data)) + data)
    reply = s.recv(260)
    if len(reply) < 8 or reply[7] & 0x80:
        sys.exit(1)
source = sys.argv[1].encode() + b'\0'
write(6002, struct.pack('>I', len(source)))
source += b'\0' * (len(source) % 2)
for at in range(0, len(source), 40):
    write(6004, source[at:at + 40])
write(6000, struct.pack('>I', 1))
sys.exit(3)
)";
  // timeout stands for a run that would never end.
  const Ran r = Shell("timeout -k 5 60 '" + std::string(QVD_DEVICE_EXE) +
                      "' run -- /usr/bin/python3 '" + program.string() + "' '" + kBusyInC + "'");
  EXPECT_EQ(r.status, 3) << r.output;
}

// SIGTERM ends a device whose script never sees its stop (its runner
// frozen): the script is killed, and the device exits as usual.
TEST(DeviceForegroundScript, StopsOnSignalWithAScriptThatIgnoresItsStop) {
  const TempDir temp("qvd-foreground-script-test");
  const fs::path& dir = temp.path();
  Foreground device;
  StartForeground(dir, {}, &device);
  if (HasFatalFailure()) return;
  const pid_t pid = device.pid;
  UniqueFd usb = ConnectUsb((dir / "440000001.usb").string());
  EXPECT_TRUE(StartScript(usb.get(), kBusyInC));
  std::vector<pid_t> runners;
  EXPECT_TRUE(Eventually([&] { return (runners = ScriptRunners(pid)).size() == 1; }));
  if (runners.size() == 1) kill(runners[0], SIGSTOP);
  kill(pid, SIGTERM);
  int status = 0;
  const bool ended = Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (runners.size() == 1) {
    EXPECT_TRUE(Eventually([&] { return kill(runners[0], 0) != 0; }));
  }
}
#endif

}  // namespace
}  // namespace qvd::device::testing
