// Fault control of served devices, end to end over real sockets: reboots
// and unplugging take a device away and bring it back with its power-up
// settings, replies can be delayed or dropped, the stream stalled, and every
// request traced. The few waits here are for events, and the reboot time is
// short; no test asserts a duration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "device_socket_client.h"
#include "qvd/device/bench.h"
#include "qvd/device/host.h"
#include "qvd/protocol/registry.h"
#include "qvd/protocol/stream_frame.h"
#include "script_runners.h"

namespace qvd::device::testing {
namespace {

constexpr uint32_t kSerial = 470000001;  // the N6's default
constexpr double kGuard = 1380077396;

uint16_t Address(const char* name) {
  return static_cast<uint16_t>(proto::RegisterMap::Builtin().Find(name)->address);
}

std::vector<uint8_t> WriteRequest(uint16_t tid, const char* name, double value) {
  const proto::Register& r = *proto::RegisterMap::Builtin().Find(name);
  uint8_t data[4];
  proto::EncodeValue(r.type, value, data);
  std::vector<uint8_t> out(proto::kMaxAdu);
  out.resize(proto::BuildWriteRequest(out.data(), out.size(), tid, 1, Address(name),
                                      static_cast<uint16_t>(r.count), data));
  return out;
}

// The reply is a write's, not an exception.
bool Written(int fd, const char* name, double value) {
  const auto reply = Exchange(fd, WriteRequest(3, name, value));
  return reply.size() == 12 && !(reply[7] & proto::kExceptionBit);
}

double ReadFloat(int fd, const char* name) {
  const auto reply = Exchange(fd, ReadRequest(5, Address(name), 2));
  return reply.size() == 13 ? proto::DecodeValue(proto::kFloat32, reply.data() + 9) : -1;
}

uint16_t Tid(const std::vector<uint8_t>& reply) { return proto::Get16(reply.data()); }

// A status without the indented lines after each device's first: its faults.
std::string Faults(const std::string& status) {
  std::string out;
  size_t start = 0;
  for (size_t end; (end = status.find('\n', start)) != std::string::npos; start = end + 1)
    if (status.compare(start, 2, "  ") != 0) out += status.substr(start, end + 1 - start);
  return out + status.substr(start);
}

class DeviceFaults : public ::testing::Test {
 protected:
  void Start(HostOptions o = {}) {
    o.port = 0;
    o.registry_dir = dir_.string();
    o.reboot_time = milliseconds(100);
    std::string error, notes;
    ASSERT_TRUE(host_.Start(o, &error, &notes)) << error;
    usb_ = host_.records()[0].usb_path;
  }
  bool Registered() {
    proto::DeviceRecord r;
    return proto::ReadRecord(dir_.string(), kSerial, &r);
  }
  UniqueFd Ethernet() {
    const proto::DeviceRecord& r = host_.records()[0];
    return ConnectTcp(r.ethernet_ip, r.ethernet_port);
  }
  std::string Control(const std::string& line) { return host_.Control(line); }
  // Connects once the device is back; empty when it never comes.
  UniqueFd Back() {
    UniqueFd fd;
    Eventually([&] { return Registered() && (fd = ConnectUsb(usb_)); });
    return fd;
  }

  const TempDir temp_{"qvd-faults-test"};
  const fs::path& dir_ = temp_.path();
  Host host_;
  std::string usb_;
};

// A stream of AIN0 at this rate, on its own connection.
UniqueFd StartStream(int commands, const std::string& stream_path, double rate) {
  UniqueFd stream = ConnectUsb(stream_path);
  if (!stream || !PresentToken(stream.get(), ReadStreamToken(commands))) return {};
  if (!Written(commands, "STREAM_SCANRATE_HZ", rate) ||
      !Written(commands, "STREAM_NUM_ADDRESSES", 1) ||
      !Written(commands, "STREAM_SCANLIST_ADDRESS0", 0) || !Written(commands, "STREAM_ENABLE", 1))
    return {};
  return stream;
}

// Reads frames until the connection ends; the last status seen, and the
// scans skipped in all.
struct StreamEnd {
  bool ended = false;
  proto::StreamStatus last = proto::StreamStatus::kRunning;
  uint64_t skipped = 0;
};
StreamEnd ReadStream(int fd, bool until_skipped = false) {
  StreamEnd e;
  std::vector<uint8_t> in;
  for (;;) {
    if (!Readable(fd, kPatienceMs)) return e;
    uint8_t buf[65536];
    const ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k <= 0) {
      e.ended = true;
      return e;
    }
    in.insert(in.end(), buf, buf + k);
    size_t at = 0, size = 0;
    proto::StreamFrameHeader h;
    const uint8_t* payload = nullptr;
    while (proto::DecodeStreamFrame(in.data() + at, in.size() - at, &h, &payload, &size) ==
           proto::StreamDecode::kFrame) {
      e.last = h.status;
      e.skipped += h.skipped;
      at += size;
    }
    in.erase(in.begin(), in.begin() + static_cast<long>(at));
    if (until_skipped && e.skipped > 0) return e;
  }
}

enum class Cause { kRegister, kControl };

class DeviceReboot : public DeviceFaults, public ::testing::WithParamInterface<Cause> {};

// However it reboots, the device answers the rebooting request, drops every
// connection (a stream in progress gets its end first), is gone from
// discovery and its sockets, then comes back with its power-up settings.
TEST_P(DeviceReboot, DropsConnectionsIsGoneAndComesBackAsAtPowerUp) {
  Start();
  UniqueFd usb = ConnectUsb(usb_), ethernet = Ethernet();
  ASSERT_TRUE(usb && ethernet);
  ASSERT_TRUE(Written(usb.get(), "DAC0", 2.5));
  UniqueFd stream = StartStream(usb.get(), host_.records()[0].usb_stream_path, 1000);
  ASSERT_TRUE(stream);

  if (GetParam() == Cause::kRegister)
    EXPECT_TRUE(Written(ethernet.get(), "SYSTEM_REBOOT", kGuard));
  else
    EXPECT_EQ(Control("all\treboot"), "ok\n");

  EXPECT_TRUE(ClosedByDevice(usb.get()));
  EXPECT_TRUE(ClosedByDevice(ethernet.get()));
  const StreamEnd end = ReadStream(stream.get());
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.last, proto::StreamStatus::kReset);
  // Gone before it is back.
  EXPECT_FALSE(Registered());
  EXPECT_FALSE(ConnectUsb(usb_));
  EXPECT_EQ(host_.device(0).reboots(), 1u);

  UniqueFd again = Back();
  ASSERT_TRUE(again);
  EXPECT_TRUE(AnswersSerial(again.get(), kSerial));
  EXPECT_EQ(ReadFloat(again.get(), "DAC0"), 0.0);
  UniqueFd ethernet_again;
  EXPECT_TRUE(Eventually([&] { return bool(ethernet_again = Ethernet()); }));
  EXPECT_TRUE(AnswersSerial(ethernet_again.get(), kSerial));
}

INSTANTIATE_TEST_SUITE_P(Causes, DeviceReboot, ::testing::Values(Cause::kRegister, Cause::kControl),
                         [](const ::testing::TestParamInfo<Cause>& i) {
                           return i.param == Cause::kRegister ? "SystemReboot" : "Control";
                         });

// The watchdog's restart comes with nobody asking: the server sees the
// count grow and takes the device away all the same.
TEST_F(DeviceFaults, TheWatchdogsRestartTakesTheDeviceAway) {
  Start();
  UniqueFd usb = ConnectUsb(usb_);
  // Its settings are taken at power-up.
  for (const char* name :
       {"WATCHDOG_ENABLE_DEFAULT", "WATCHDOG_TIMEOUT_S_DEFAULT", "WATCHDOG_RESET_ENABLE_DEFAULT"})
    ASSERT_TRUE(Written(usb.get(), name, 1)) << name;
  EXPECT_EQ(Control("all\treboot"), "ok\n");
  EXPECT_TRUE(ClosedByDevice(usb.get()));
  UniqueFd again = Back();
  ASSERT_TRUE(again);
  EXPECT_TRUE(ClosedByDevice(again.get()));  // nobody feeds it
  EXPECT_GE(host_.device(0).reboots(), 2u);
}

TEST_F(DeviceFaults, AWrongGuardIsRefusedAndNothingDrops) {
  Start();
  UniqueFd usb = ConnectUsb(usb_);
  const auto reply = Exchange(usb.get(), WriteRequest(3, "SYSTEM_REBOOT", kGuard + 1));
  ASSERT_EQ(reply.size(), 9u);
  EXPECT_TRUE(reply[7] & proto::kExceptionBit);
  EXPECT_TRUE(AnswersSerial(usb.get(), kSerial));
  EXPECT_EQ(host_.device(0).reboots(), 0u);
}

TEST_F(DeviceFaults, UnpluggedItIsGoneUntilReplugged) {
  HostOptions o;
  std::string error;
  o.device.bench =
      Bench::FromJson(R"({"network_time_scale": 0.05})", &error);  // a restart in 75 ms
  ASSERT_TRUE(o.device.bench) << error;
  Start(o);
  UniqueFd usb = ConnectUsb(usb_), ethernet = Ethernet();
  ASSERT_TRUE(Written(usb.get(), "DAC0", 1.5));
  EXPECT_EQ(Control("all\tunplug"), "ok\n");
  EXPECT_TRUE(ClosedByDevice(usb.get()));
  EXPECT_TRUE(ClosedByDevice(ethernet.get()));
  EXPECT_FALSE(Registered());
  EXPECT_FALSE(ConnectUsb(usb_));
  EXPECT_FALSE(Ethernet());
  EXPECT_EQ(Faults(Control("all\tstatus")),
            "470000001: unplugged, latency 0 ms, drop 0, stall-stream off, "
            "trace off\nok\n");
  EXPECT_EQ(Control("all\tunplug"), "error: 470000001: it is unplugged already\n");

  EXPECT_EQ(Control(std::to_string(kSerial) + "\treplug"), "ok\n");
  EXPECT_TRUE(Registered());
  UniqueFd again = ConnectUsb(usb_);
  EXPECT_TRUE(AnswersSerial(again.get(), kSerial));
  EXPECT_EQ(ReadFloat(again.get(), "DAC0"), 0.0);  // powered up afresh
  // Its Ethernet serves again once the restart of power-up has given it its lease.
  UniqueFd ethernet_again;
  EXPECT_TRUE(Eventually([&] { return bool(ethernet_again = Ethernet()); }));
  EXPECT_TRUE(AnswersSerial(ethernet_again.get(), kSerial));
  EXPECT_EQ(Control("all\treplug"), "error: 470000001: it is not unplugged\n");
}

// Unplugged, the device has no power: its script ends, even one that
// never sees its stop (its runner frozen), and a replug does not bring it
// back unless LUA_RUN_DEFAULT says so.
TEST_F(DeviceFaults, UnpluggingEndsTheScript) {
  Start();
  UniqueFd usb = ConnectUsb(usb_);
  ASSERT_TRUE(StartScript(usb.get(), "while true do VQ.Tick() end"));
  std::vector<pid_t> runners;
  ASSERT_TRUE(Eventually([&] { return (runners = ScriptRunners()).size() == 1; }));
  ASSERT_EQ(kill(runners[0], SIGSTOP), 0);
  EXPECT_EQ(Control("all\tunplug"), "ok\n");
  EXPECT_EQ(ScriptRunners().size(), 0u);
  EXPECT_EQ(Control("all\treplug"), "ok\n");
  UniqueFd again = Back();
  const auto reply = Exchange(again.get(), ReadRequest(5, Address("LUA_RUN"), 2));
  ASSERT_EQ(reply.size(), 13u);
  EXPECT_EQ(proto::DecodeValue(proto::kUInt32, reply.data() + 9), 0);
  EXPECT_EQ(ScriptRunners().size(), 0u);
}

// Replies wait for the latency and keep their order; lowered, later
// replies still come after the ones held.
TEST_F(DeviceFaults, LatencyDelaysRepliesInOrder) {
  Start();
  UniqueFd usb = ConnectUsb(usb_);
  EXPECT_EQ(Control("all\tlatency\t300"), "ok\n");
  std::vector<uint8_t> both = ReadRequest(1, 60028, 2), second = ReadRequest(2, 60028, 2);
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_EQ(send(usb.get(), both.data(), both.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(both.size()));
  EXPECT_FALSE(Readable(usb.get(), 0));
  EXPECT_EQ(Control("all\tlatency\t0"), "ok\n");
  const auto third = ReadRequest(3, 60028, 2);
  ASSERT_EQ(send(usb.get(), third.data(), third.size(), MSG_NOSIGNAL), 12);
  for (uint16_t tid : {1, 2, 3}) {
    const auto reply = Exchange(usb.get(), {});
    ASSERT_EQ(reply.size(), 13u);
    EXPECT_EQ(Tid(reply), tid);
  }
  EXPECT_TRUE(AnswersSerial(usb.get(), kSerial));
}

TEST_F(DeviceFaults, DroppedRequestsAreCarriedOutUnanswered) {
  Start();
  UniqueFd usb = ConnectUsb(usb_);
  EXPECT_EQ(Control("all\tdrop\t2"), "ok\n");
  std::vector<uint8_t> requests = WriteRequest(1, "DAC0", 3.0);
  for (uint16_t tid : {2, 3}) {
    const auto r = ReadRequest(tid, 60028, 2);
    requests.insert(requests.end(), r.begin(), r.end());
  }
  ASSERT_EQ(send(usb.get(), requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  const auto reply = Exchange(usb.get(), {});
  ASSERT_EQ(reply.size(), 13u);
  EXPECT_EQ(Tid(reply), 3);
  EXPECT_EQ(ReadFloat(usb.get(), "DAC0"), 3.0);  // the dropped write was made
  EXPECT_EQ(Faults(Control("all\tstatus")),
            "470000001: present, latency 0 ms, drop 0, stall-stream off, "
            "trace off\nok\n");
}

// While stalled the server takes nothing, so the device's own buffer
// overflows and the stream says so in the scans it skipped.
TEST_F(DeviceFaults, AStalledStreamOverflowsTheDevicesBuffer) {
  Start();
  UniqueFd usb = ConnectUsb(usb_);
  UniqueFd stream = StartStream(usb.get(), host_.records()[0].usb_stream_path, 50000);
  ASSERT_TRUE(stream);
  EXPECT_EQ(Control("all\tstall-stream\t1000"), "ok\n");
  EXPECT_NE(Control("all\tstatus").find("stall-stream "), std::string::npos);
  const StreamEnd e = ReadStream(stream.get(), true);
  EXPECT_GT(e.skipped, 0u);
  EXPECT_FALSE(e.ended);
}

// Beyond its faults, status shows the device's endpoints, interfaces,
// connections, stream and script, as text and as JSON.
TEST_F(DeviceFaults, StatusShowsTheWholeDevice) {
  Start();
  const proto::DeviceRecord& r = host_.records()[0];
  UniqueFd usb = ConnectUsb(usb_);
  UniqueFd stream = StartStream(usb.get(), r.usb_stream_path, 1000);
  ASSERT_TRUE(stream);
  const std::string ethernet = r.ethernet_ip + ":" + std::to_string(r.ethernet_port);
  const std::string text = Control("all\tstatus");
  for (const std::string& line :
       {std::string("\n  model N6\n"),
        "\n  endpoints: usb " + usb_ + ", usb_stream " + r.usb_stream_path + ", ethernet " +
            ethernet + ", ethernet_stream ",
        std::string("\n  ethernet: powered, address 192.168.1."),
        std::string("\n  connections: usb 1, ethernet 0, wifi 0, stream 1\n"),
        std::string("\n  stream: running at 1000 scans/s, 1 samples a scan, "),
        std::string("\n  script: stopped, source 0 bytes\nok\n")})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;

  const std::string reply = Control("all\tstatus\t--json");
  ASSERT_EQ(reply.substr(reply.size() - 3), "ok\n");
  const nlohmann::json s = nlohmann::json::parse(reply.substr(0, reply.size() - 3));
  EXPECT_EQ(s["serial"], kSerial);
  EXPECT_EQ(s["model"], "N6");
  EXPECT_EQ(s["state"], "present");
  EXPECT_EQ(s["endpoints"]["ethernet"], ethernet);
  EXPECT_EQ(s["connections"]["usb"], 1);
  EXPECT_EQ(s["connections"]["stream"], 1);
  EXPECT_EQ(s["stream"]["state"], "running");
  EXPECT_EQ(s["stream"]["rate"], 1000.0);
  EXPECT_EQ(s["stream"]["scan_list"], nlohmann::json::array({"AIN0"}));
  EXPECT_TRUE(s["stream"].contains("backlog") && s["stream"].contains("skipped"));
  EXPECT_EQ(s["script"]["running"], false);
  EXPECT_EQ(s["faults"]["trace"], nullptr);

  EXPECT_EQ(Control("all\tunplug"), "ok\n");
  const std::string after = Control("all\tstatus\t--json");
  const nlohmann::json gone = nlohmann::json::parse(after.substr(0, after.find('\n')));
  EXPECT_EQ(gone["state"], "unplugged");
  EXPECT_EQ(gone["connections"]["usb"], 0);
}

// One line per request on the command channels, in the order answered,
// dropped replies included.
TEST_F(DeviceFaults, TheTraceHasALinePerRequestInOrder) {
  const std::string trace = (dir_ / "trace.log").string();
  HostOptions o;
  o.trace_file = trace;
  Start(o);
  UniqueFd usb = ConnectUsb(usb_), ethernet = Ethernet();
  EXPECT_TRUE(AnswersSerial(usb.get(), kSerial));
  EXPECT_TRUE(AnswersSerial(ethernet.get(), kSerial));
  EXPECT_EQ(Control("all\tdrop\t1"), "ok\n");
  const auto dropped = ReadRequest(9, 60028, 2);
  ASSERT_EQ(send(usb.get(), dropped.data(), dropped.size(), MSG_NOSIGNAL), 12);
  EXPECT_TRUE(AnswersSerial(usb.get(), kSerial));
  EXPECT_EQ(Control("all\ttrace\toff"), "ok\n");
  EXPECT_TRUE(AnswersSerial(usb.get(), kSerial));  // not traced

  std::ifstream in(trace);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("# qvd-device trace begun ", 0), 0u) << lines[0];
  lines.erase(lines.begin());
  const char* transports[] = {"usb", "ethernet", "usb", "usb"};
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find(transports[i]), std::string::npos) << lines[i];
  EXPECT_NE(lines[0], lines[2]);                 // the same request, but its reply was dropped
  EXPECT_EQ(Control("all\ttrace\ton"), "ok\n");  // resumes the same file
  EXPECT_NE(Control("all\tstatus").find("trace " + trace), std::string::npos);
}

// With several devices in the process, each line names its device; each
// trace begins with its header, so traces appended to one file stay apart.
TEST_F(DeviceFaults, TheTraceOfSeveralDevicesNamesEach) {
  const std::string trace = (dir_ / "trace.log").string();
  HostOptions o;
  o.trace_file = trace;
  o.count = 2;
  Start(o);
  UniqueFd first = ConnectUsb(usb_), second = ConnectUsb(host_.records()[1].usb_path);
  EXPECT_TRUE(AnswersSerial(first.get(), kSerial));
  EXPECT_TRUE(AnswersSerial(second.get(), kSerial + 1));
  EXPECT_EQ(Control("all\ttrace\toff"), "ok\n");
  EXPECT_EQ(Control("470000002\ttrace\ton"), "ok\n");
  EXPECT_TRUE(AnswersSerial(second.get(), kSerial + 1));

  std::ifstream in(trace);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);
  const std::regex header(
      "# qvd-device trace begun \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z");
  EXPECT_TRUE(std::regex_match(lines[0], header)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\d+\\.\\d{6} 470000001 usb read-holding "
                                                    "SERIAL_NUMBER@60028=470000001 -> ok")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("\\d+\\.\\d{6} 470000002 usb read-holding "
                                                    "SERIAL_NUMBER@60028=470000002 -> ok")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], header)) << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("\\d+\\.\\d{6} 470000002 usb .*"))) << lines[4];
}

// Turning a trace on never waits on its file (the open of a FIFO would
// wait for a reader, and the endpoint with it): what is not a regular file
// or a terminal is refused at once, whoever reads it.
TEST_F(DeviceFaults, ATraceGoesToAFileOrATerminal) {
  Start();
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string refused = "error: 470000001: cannot trace to " + fifo +
                              ": it is a FIFO, not a regular file or a terminal\n";
  EXPECT_EQ(Control("all\ttrace\ton\t" + fifo), refused);
  UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  EXPECT_EQ(Control("all\ttrace\ton\t" + fifo), refused);
  EXPECT_EQ(Control("all\ttrace\ton\t" + dir_.string()),
            "error: 470000001: cannot trace to " + dir_.string() + ": Is a directory\n");

  UniqueFd terminal(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal && grantpt(terminal.get()) == 0 && unlockpt(terminal.get()) == 0);
  const std::string tty = ptsname(terminal.get());
  EXPECT_EQ(Control("all\ttrace\ton\t" + tty), "ok\n");
  UniqueFd usb = ConnectUsb(usb_);
  EXPECT_TRUE(AnswersSerial(usb.get(), kSerial));
  std::string seen;
  while (seen.find("-> ok") == std::string::npos && Readable(terminal.get(), kPatienceMs)) {
    char buf[512];
    const ssize_t n = read(terminal.get(), buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(seen.find(" usb read-holding SERIAL_NUMBER@60028="), std::string::npos) << seen;
  EXPECT_EQ(Control("all\ttrace\toff"), "ok\n");
}

// Peers are served side by side: one that trickles its request (a byte
// now and then, each within the time a peer has) holds up no other.
TEST_F(DeviceFaults, ASlowControlPeerHoldsUpNoOne) {
  Start();
  UniqueFd slow = ConnectUsb(host_.control_path());
  ASSERT_TRUE(slow);
  ASSERT_EQ(send(slow.get(), "all\t", 4, MSG_NOSIGNAL), 4);
  UniqueFd quick = ConnectUsb(host_.control_path());
  const std::string request = "all\tstatus\n";
  ASSERT_EQ(send(quick.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string reply;
  for (int i = 0; i < 10 && reply.find("ok\n") == std::string::npos; ++i) {
    if (!Readable(quick.get(), 1000)) {
      send(slow.get(), "s", 1, MSG_NOSIGNAL);
      continue;
    }
    char buf[512];
    const ssize_t n = recv(quick.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(Faults(reply),
            "470000001: present, latency 0 ms, drop 0, stall-stream off, trace off\nok\n");
}

TEST_F(DeviceFaults, BadControlLinesAreRefused) {
  Start();
  for (const char* line : {"all\tlatency", "all\tlatency\tfast", "all\tdrop\t-1", "all\tfly",
                           "all\tedge\tFIO3\t2", "all\ttrace\tmaybe", "all"})
    EXPECT_EQ(Control(line).rfind("error: ", 0), 0u) << line;
  EXPECT_EQ(Control("12345\tstatus"), "absent\n");
}

// Runs a shell command line; its standard output and exit status.
std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int ws = pclose(p);
  *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return out;
}

// qvd-device control reaches the endpoint, which only its user may open.
TEST_F(DeviceFaults, QvdDeviceControlWorksEndToEnd) {
  Start();
  struct stat st {};
  ASSERT_EQ(stat(host_.control_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string control =
      "QVD_DEVICE_DIR='" + dir_.string() + "' '" + QVD_DEVICE_EXE + "' control ";
  int status = -1;
  EXPECT_EQ(Shell(control + "latency 20", &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Faults(Shell(control + "--serial 470000001 status", &status)),
            "470000001: present, latency 20 ms, drop 0, stall-stream off, trace off\n");
  EXPECT_EQ(status, 0);
  // As JSON: one array of every device found, whichever process hosts it.
  const nlohmann::json all = nlohmann::json::parse(Shell(control + "status --json", &status));
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["serial"], kSerial);
  EXPECT_EQ(all[0]["faults"]["latency_ms"], 20);
  Shell(control + "status --yaml 2>/dev/null", &status);
  EXPECT_EQ(status, 2);
  Shell(control + "--serial 470000002 status 2>/dev/null", &status);
  EXPECT_EQ(status, 1);
  Shell(control + "latency soon 2>/dev/null", &status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(Shell(control + "unplug", &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(Registered());
  EXPECT_EQ(Shell(control + "replug", &status), "");
  EXPECT_EQ(status, 0);
  UniqueFd usb = ConnectUsb(usb_);
  EXPECT_TRUE(AnswersSerial(usb.get(), kSerial));
}

// Should the file's mode let another user in, the endpoint still refuses
// them: it closes without a reply.
TEST_F(DeviceFaults, TheControlEndpointRefusesOtherUsers) {
  if (getuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  Start();
  const std::string path = host_.control_path();
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(path, fs::perms::all);
  // Made before fork: the child only makes system calls.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const char request[] = "all\tunplug\n";
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(11);
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) _exit(0);  // closed already
    char reply[64];
    _exit(recv(fd, reply, sizeof reply, 0) <= 0 ? 0 : 12);
  }
  ASSERT_GT(child, 0);
  int ws = 0;
  ASSERT_EQ(waitpid(child, &ws, 0), child);
  EXPECT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_TRUE(Registered());  // not unplugged
  EXPECT_EQ(Control("all\tstatus").rfind("470000001: present", 0), 0u);
}

// qvd-device --trace /dev/stdout | head -3: once the reader has gone, the
// next trace line fails; the device says so once on stderr and serves on,
// and a signal still stops it, removing what it registered.
TEST(DeviceFaultsTrace, AReaderThatGoesAwayStopsOnlyTheTrace) {
  const TempDir temp("qvd-trace-pipe-test");
  const fs::path& dir = temp.path();
  int out[2], err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  UniqueFd stdout_in(out[0]), stdout_out(out[1]), stderr_in(err[0]), stderr_out(err[1]);
  // Everything the child needs is made before fork.
  std::string registry = "QVD_DEVICE_DIR=" + dir.string();
  const std::string state = (dir / "state.json").string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QVD_DEVICE_DIR=", 15) != 0) env.push_back(*e);
  env.push_back(registry.data());
  env.push_back(nullptr);
  const char* argv[] = {"qvd-device",  "--port",  "0",           "--state",
                        state.c_str(), "--trace", "/dev/stdout", nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(QVD_DEVICE_EXE, const_cast<char**>(argv), env.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  stdout_out.Reset();
  stderr_out.Reset();
  // The trace's header, the ready lines and one trace line, as head -4
  // takes them.
  std::string printed;
  UniqueFd usb;
  auto lines = [&] { return std::count(printed.begin(), printed.end(), '\n'); };
  while (lines() < 4 && Readable(stdout_in.get(), kPatienceMs)) {
    char buf[512];
    const ssize_t n = read(stdout_in.get(), buf, sizeof buf);
    if (n <= 0) break;
    printed.append(buf, static_cast<size_t>(n));
    if (lines() == 3 && !usb) {
      usb = ConnectUsb((dir / "470000001.usb").string());
      EXPECT_TRUE(AnswersSerial(usb.get(), kSerial));
    }
  }
  ASSERT_EQ(lines(), 4) << printed;
  EXPECT_EQ(printed.rfind("# qvd-device trace begun ", 0), 0u) << printed;
  EXPECT_NE(printed.find(" usb read-holding SERIAL_NUMBER@60028="), std::string::npos) << printed;
  stdout_in.Reset();  // head is done
  EXPECT_TRUE(AnswersSerial(usb.get(), kSerial));
  EXPECT_TRUE(AnswersSerial(usb.get(), kSerial));
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string said;
  for (char buf[512]; Readable(stderr_in.get(), kPatienceMs);) {
    const ssize_t n = read(stderr_in.get(), buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(said,
            "qvd-device: cannot write the trace file /dev/stdout: Broken pipe; tracing stopped\n");
  EXPECT_FALSE(fs::exists(dir / "470000001.usb"));
  EXPECT_FALSE(fs::exists(dir / "470000001.json"));
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_NE(e.path().filename().string().rfind("control-", 0), 0u) << e.path();
}

// The run mode's options: devices registered where asked, faults on from
// the start, and the directory given left in place, empty of records.
TEST(DeviceFaultsRun, RunOptionsReachTheDevices) {
  const TempDir temp("qvd-faults-run-test");
  const std::string dir = (temp.path() / "devices").string();
  const std::string trace = (temp.path() / "trace.log").string();
  const std::string command = std::string("'") + QVD_DEVICE_EXE + "' run --registry-dir '" + dir +
                              "' --latency 7 --reboot-time 50 --trace '" + trace + "' -- '" +
                              QVD_DEVICE_EXE + "' control status";
  int status = -1;
  EXPECT_EQ(Faults(Shell(command, &status)),
            "470000001: present, latency 7 ms, drop 0, stall-stream off, trace " + trace + "\n");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(proto::ReadRecords(dir).empty());
  EXPECT_TRUE(fs::exists(trace));
}

}  // namespace
}  // namespace qvd::device::testing
