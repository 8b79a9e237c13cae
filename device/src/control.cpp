/*
 * Runs both ends of a one-line request over Unix sockets: a server thread that answers peers, and
 * a command-line client that asks the endpoints in the registry directory. The client checks the
 * command with ParseControlCommand before it connects, asks one endpoint after another, and merges
 * the answers into its output and exit status. On the server, Start sets up the socket, the
 * eventfd and the handler before the thread exists, and Serve then polls them together with its
 * peers. The handler runs on that thread, so no other peer is served until it returns.
 */
#include "control.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "qvd/protocol/registry.h"

namespace qvd::device {

namespace {

constexpr char kPrefix[] = "control-";
constexpr char kSuffix[] = ".sock";
constexpr size_t kMaxLine = 4096;
constexpr uint64_t kMaxMilliseconds = 600000;  // ten minutes
constexpr uint64_t kMaxDrops = 1000000000;
constexpr int kUsageError = 2;
constexpr char kCommands[] =
    "unplug, replug, reboot, latency MS, drop N, stall-stream MS, edge LINE LEVEL, "
    "trace on [FILE], trace off, status [--json]";

// Takes digits alone, since stoull would also accept a sign or leading spaces; twelve digits at
// most keep it from overflowing and throwing. *value is written even when it exceeds max: "600001"
// against 600000 stores 600001 and returns false.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = std::stoull(text);
  return *value <= max;
}

// Keeps empty fields, so n separators give n + 1 strings: "ok\n" split at the line end gives "ok"
// and "". Even an empty line gives one string.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = line.find(sep, start)) != std::string::npos; start = end + 1)
    out.push_back(line.substr(start, end - start));
  out.push_back(line.substr(start));
  return out;
}

// Waits for fd to be ready for events; false on a timeout or an error.
bool Ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  // A hangup or an error alone also counts as ready; the caller's next send or recv then reports
  // it.
  return n == 1;
}

// The timeout bounds each wait, not the whole transfer. MSG_NOSIGNAL makes a peer that has closed
// show as a failed send rather than as SIGPIPE, which would end the process.
bool SendAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    if (!Ready(fd, POLLOUT, ControlServer::kPeerTimeoutMs)) return false;
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

}  // namespace

// A branch sets c->kind before it checks the arguments, so c holds a command only when the result
// is true. Plain "status" leaves c->text alone, so c should come in freshly made.
bool ParseControlCommand(const std::vector<std::string>& words, ControlCommand* c,
                         std::string* error) {
  if (words.empty()) {
    *error = std::string("no command given: one of ") + kCommands;
    return false;
  }
  const std::string& name = words[0];
  // Counts the words after the command's name. The check for no words at all comes first, or
  // size() - 1 would wrap around.
  auto arguments = [&](size_t min, size_t max, const char* usage) {
    if (words.size() - 1 >= min && words.size() - 1 <= max) return true;
    *error = "usage: " + std::string(usage);
    return false;
  };
  auto number = [&](const std::string& text, uint64_t max, const char* what) {
    if (ParseNumber(text, max, &c->number)) return true;
    *error = name + ": " + what + " must be a whole number from 0 to " + std::to_string(max) +
             ", not \"" + text + "\"";
    return false;
  };
  if (name == "status") {
    c->kind = ControlCommand::kStatus;
    if (words.size() == 2 && words[1] == "--json") {
      c->text = "json";
      return true;
    }
    return arguments(0, 0, "status [--json]");
  }
  if (name == "unplug" || name == "replug" || name == "reboot") {
    c->kind = name == "unplug"   ? ControlCommand::kUnplug
              : name == "replug" ? ControlCommand::kReplug
                                 : ControlCommand::kReboot;
    return arguments(0, 0, name.c_str());
  }
  if (name == "latency" || name == "stall-stream") {
    c->kind = name == "latency" ? ControlCommand::kLatency : ControlCommand::kStallStream;
    // The count is checked first because words[1] exists only once that has passed.
    return arguments(1, 1, name == "latency" ? "latency MS" : "stall-stream MS") &&
           number(words[1], kMaxMilliseconds, "MS");
  }
  if (name == "drop") {
    c->kind = ControlCommand::kDrop;
    return arguments(1, 1, "drop N") && number(words[1], kMaxDrops, "N");
  }
  if (name == "edge") {
    c->kind = ControlCommand::kEdge;
    if (!arguments(2, 2, "edge LINE LEVEL") || !number(words[2], 1, "LEVEL")) return false;
    c->text = words[1];
    if (!c->text.empty()) return true;
    *error = "edge: LINE must name a digital line, such as FIO3";
    return false;
  }
  if (name == "trace") {
    if (words.size() >= 2 && words[1] == "on") {
      c->kind = ControlCommand::kTraceOn;
      c->text = words.size() == 3 ? words[2] : std::string();
      // "on" is itself an argument, hence one to two: "trace on a b" has three and is refused.
      return arguments(1, 2, "trace on [FILE]");
    }
    if (words.size() >= 2 && words[1] == "off") {
      c->kind = ControlCommand::kTraceOff;
      return arguments(1, 1, "trace off");
    }
    *error = "usage: trace on [FILE] | trace off";
    return false;
  }
  *error = "unknown command \"" + name + "\": one of " + kCommands;
  return false;
}

bool ControlServer::Start(const std::string& dir, Handler handler, std::string* error) {
  static std::atomic<int> made{0};  // hosts of one process each have their own
  path_ = dir + "/" + kPrefix + std::to_string(getpid()) + "-" + std::to_string(made++) + kSuffix;
  // The message is built first: it needs path_ and errno, and the cleanup clears the one and may
  // change the other.
  auto fail = [&](const std::string& what) {
    *error = what + " " + path_ + ": " + std::strerror(errno);
    listener_.Reset();
    stop_.Reset();
    path_.clear();
    return false;
  };
  const sockaddr_un a = Address(path_);
  // Address cuts a long path short, and bind would then make a socket under another name. The
  // terminator needs a byte too, hence >=. No system call has failed here, so errno is set by hand
  // for fail.
  if (path_.size() >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    return fail("cannot make the control endpoint");
  }
  listener_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  stop_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!listener_ || !stop_) return fail("cannot make the control endpoint");
  // bind fails while a file of this name exists, even a socket that nobody listens on.
  unlink(path_.c_str());  // one left by a process of this pid that is gone
  if (bind(listener_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return fail("cannot bind the control endpoint");
  // Nobody can connect before listen, so the mode is in force before the first peer arrives.
  if (chmod(path_.c_str(), 0600) != 0 || listen(listener_.get(), 8) != 0) {
    unlink(path_.c_str());
    return fail("cannot listen on the control endpoint");
  }
  // Set before the thread starts, because Serve's thread reads it without a lock.
  handler_ = std::move(handler);
  try {
    thread_ = std::thread([this] { Serve(); });
  } catch (const std::system_error& e) {
    unlink(path_.c_str());
    *error = std::string("cannot start the control thread: ") + e.what();
    listener_.Reset();
    stop_.Reset();
    path_.clear();
    return false;
  }
  return true;
}

void ControlServer::Stop() {
  // Lets Stop run twice, or after a Start that failed, as the destructor may do.
  if (!thread_.joinable()) return;
  // An eventfd takes eight bytes. The write makes it readable, which ends Serve's poll even when
  // that has no timeout.
  const uint64_t one = 1;
  (void)!write(stop_.get(), &one, sizeof one);
  // The descriptors stay open until the thread has ended, since it still polls them.
  thread_.join();
  unlink(path_.c_str());
  listener_.Reset();
  stop_.Reset();
}

void ControlServer::Serve() {
  std::vector<Peer> peers;
  std::vector<pollfd> p;
  for (;;) {
    // Slot 0 is the stop event, slot 1 the listener and slot i + 2 peer i, so peers must not move
    // until their results are read. With kMaxPeers connected the listener is watched for nothing,
    // and new connections wait in its backlog.
    p.assign({{stop_.get(), POLLIN, 0},
              {listener_.get(), static_cast<short>(peers.size() < kMaxPeers ? POLLIN : 0), 0}});
    auto now = std::chrono::steady_clock::now();
    int timeout = -1;
    for (const Peer& peer : peers) {
      p.push_back({peer.fd.get(), static_cast<short>(peer.out.empty() ? POLLIN : POLLOUT), 0});
      // Rounded up, as 0.4 ms cut to 0 would make poll return at once, over and over, until the
      // deadline. The nearest deadline sets the timeout; with no peers it stays -1 and poll waits
      // without limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now).count();
      const int ms = left > 0 ? static_cast<int>(left) : 0;
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    if (poll(p.data(), p.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents) return;
    now = std::chrono::steady_clock::now();
    // Closes the gaps in place: of A, B and C with B finished, C moves to slot 1 and the resize
    // below drops the last slot. A peer past its deadline goes even if its step succeeded.
    size_t kept = 0;
    for (size_t i = 0; i < peers.size(); ++i) {
      if (!Step(peers[i], p[i + 2].revents) || now >= peers[i].deadline) continue;
      if (kept != i) peers[kept] = std::move(peers[i]);
      ++kept;
    }
    peers.resize(kept);
    // Comes last, because a new peer has no slot in p yet. One is accepted per pass; poll reports
    // at once if more are waiting.
    if (p[1].revents) Accept(&peers);
  }
}

void ControlServer::Accept(std::vector<Peer>* peers) {
  UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd) return;
  ucred peer{};
  socklen_t len = sizeof peer;
  // The file's mode already keeps others out; this holds should it not.
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid())
    return;
  Peer& p = peers->emplace_back();
  p.fd = std::move(fd);
  // Set once and not extended by traffic, so sending a byte at a time gains a peer nothing.
  p.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
}

// An empty peer.out means that the request is still being read, a filled one that the reply is
// being sent; Serve chooses POLLIN or POLLOUT by the same test.
bool ControlServer::Step(Peer& peer, short revents) {
  if (!revents) return true;
  if (peer.out.empty()) {
    char buffer[512];
    const ssize_t n = recv(peer.fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    peer.in.append(buffer, static_cast<size_t>(n));
    const size_t end = peer.in.find('\n');
    // Without a line end yet, the peer is kept until it has sent more than kMaxLine bytes, then
    // dropped without a reply.
    if (end == std::string::npos) return peer.in.size() <= kMaxLine;
    // Whatever follows the line end is discarded: a connection carries one request.
    peer.in.resize(end);
    peer.out = handler_(peer.in);
    // An empty reply would look like a request still being read, so the connection ends instead.
    if (peer.out.empty()) return false;
  }
  // Also reached straight after the reply is made, without waiting for POLLOUT. If the socket is
  // full, EAGAIN keeps the peer for the next pass.
  const ssize_t n =
      send(peer.fd.get(), peer.out.data() + peer.sent, peer.out.size() - peer.sent, MSG_NOSIGNAL);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  peer.sent += static_cast<size_t>(n);
  return peer.sent < peer.out.size();
}

int RunControl(const std::vector<std::string>& args) {
  auto usage = [](const std::string& message) {
    std::fprintf(stderr, "qvd-device control: %s\n", message.c_str());
    std::fprintf(stderr, "usage: qvd-device control [--serial N] COMMAND\n  COMMAND: %s\n",
                 kCommands);
    return kUsageError;
  };
  std::vector<std::string> words = args;
  std::string target = "all";
  if (!words.empty() && (words[0] == "--serial" || words[0].rfind("--serial=", 0) == 0)) {
    std::string value;
    if (words[0] == "--serial") {
      if (words.size() < 2) return usage("--serial needs a serial number");
      value = words[1];
      words.erase(words.begin(), words.begin() + 2);
    } else {
      value = words[0].substr(9);
      words.erase(words.begin());
    }
    uint64_t serial = 0;
    // Serials are 32-bit and not zero. Writing the parsed number back as text drops leading zeros,
    // so "007" asks for 7.
    if (!ParseNumber(value, 4294967295u, &serial) || serial == 0)
      return usage("--serial: not a serial number: \"" + value + "\"");
    target = std::to_string(serial);
  }
  if (!words.empty() && (words[0] == "--help" || words[0] == "-h")) {
    std::printf("usage: qvd-device control [--serial N] COMMAND\n  COMMAND: %s\n", kCommands);
    return 0;
  }
  ControlCommand command;
  std::string error;
  if (!ParseControlCommand(words, &command, &error)) return usage(error);
  // Tabs separate the request's fields and a line end closes it, so either one inside a word would
  // change what the endpoint reads.
  for (const std::string& w : words)
    if (w.find_first_of("\t\n") != std::string::npos) return usage("no tabs or line ends, please");
  // The endpoint's process may run elsewhere in the file system.
  if (command.kind == ControlCommand::kTraceOn && !command.text.empty())
    words[2] = std::filesystem::absolute(words[2]).string();

  const std::string dir = proto::RegistryDir();
  if (!proto::CheckRegistryDir(dir, &error)) {
    std::fprintf(stderr, "qvd-device control: %s\n", error.c_str());
    return 1;
  }
  // "latency 50" for every device becomes "all", "latency" and "50" with tabs between, then a line
  // end.
  std::string line = target;
  for (const std::string& w : words) line += "\t" + w;
  line += "\n";

  std::vector<std::string> endpoints;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // sizeof counts the terminator, so the suffix has sizeof kSuffix - 1 = 5 characters; the
      // size test keeps the subtraction from wrapping.
      if (name.rfind(kPrefix, 0) == 0 && name.size() > sizeof kSuffix &&
          name.compare(name.size() - (sizeof kSuffix - 1), sizeof kSuffix - 1, kSuffix) == 0)
        endpoints.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  // Every device's JSON status is a line of its own; together, one array.
  const bool json = command.kind == ControlCommand::kStatus && command.text == "json";
  std::vector<std::string> objects;
  int status = 0;
  bool reached = false;
  for (const std::string& path : endpoints) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un a = Address(path);
    if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
      continue;  // left by a process that is gone
    std::string reply;
    char buffer[4096];
    // Stays true only if the request went out in full and the reply ended with the endpoint
    // closing; a timeout or an error discards what has come.
    bool whole = SendAll(fd.get(), line);
    while (whole) {
      if (!Ready(fd.get(), POLLIN, ControlServer::kPeerTimeoutMs)) {
        whole = false;
        break;
      }
      const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) whole = false;
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
    std::vector<std::string> lines = Split(reply, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (!whole || lines.empty()) {
      std::fprintf(stderr, "qvd-device control: no answer from %s\n", path.c_str());
      status = 1;
      continue;
    }
    // The last line is the verdict and those before it are output. It is copied because pop_back
    // destroys it.
    const std::string last = lines.back();
    lines.pop_back();
    if (last == "absent") continue;
    // Set for a refusal too: the device was found, so the message that none is running must not
    // follow.
    reached = true;
    for (const std::string& l : lines)
      if (json)
        objects.push_back(l);
      else
        std::printf("%s\n", l.c_str());
    if (last.rfind("error: ", 0) == 0) {
      std::fprintf(stderr, "qvd-device control: %s\n", last.substr(7).c_str());
      status = 1;
    } else if (last != "ok") {
      std::fprintf(stderr, "qvd-device control: unexpected answer from %s\n", path.c_str());
      status = 1;
    }
  }
  if (json && reached) {
    std::printf("[");
    for (size_t i = 0; i < objects.size(); ++i)
      std::printf("%s\n%s", i ? "," : "", objects[i].c_str());
    std::printf("\n]\n");
  }
  if (!reached && status == 0) {
    std::fprintf(
        stderr, "qvd-device control: %s in %s\n",
        target == "all" ? "no device is running" : ("no device " + target + " is running").c_str(),
        dir.c_str());
    status = 1;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace qvd::device
