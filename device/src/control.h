// The control endpoint of a qvd-device process, and `qvd-device control`,
// which reaches it.
//
// One endpoint per process, not per device: a Unix socket
// <registry dir>/control-<pid>-<n>.sock that stays up while the process runs,
// so that a device that is unplugged or rebooting, and so has no discovery
// record, can still be found and replugged. The client asks every endpoint in
// the directory; each acts on its own devices (all, or the one serial number
// asked for) and answers "absent" when it has none of them. The socket file
// is mode 0600 in the user's own registry directory, and the endpoint refuses
// a peer of another user (SO_PEERCRED) all the same.
//
// The protocol is one request line, fields separated by tabs (so that a
// trace file's name may hold spaces): "all" or a serial number, then the
// command's words. The reply is lines: what the command prints (status),
// then "ok", "error: WHY" or "absent". The endpoint closes after the reply.
//
// Peers are served side by side on the endpoint's thread, so a slow or
// stuck one delays nobody: each has kPeerTimeoutMs in all to send its line
// and take the reply, and up to kMaxPeers are served at once (more wait to
// be accepted). A command never waits on a file (see TraceSink::Open).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qvd/protocol/unique_fd.h"

namespace qvd::device {

struct ControlCommand {
  enum Kind {
    kUnplug,
    kReplug,
    kReboot,
    kLatency,
    kDrop,
    kStallStream,
    kEdge,
    kTraceOn,
    kTraceOff,
    kStatus
  };
  Kind kind = kStatus;
  uint64_t number = 0;  // milliseconds, replies to drop, or a level
  std::string text;     // the line to drive, the trace file (empty: the last one), or
                        // "json" for a status as JSON
};

// words: the command and its arguments; false with a message for the user.
bool ParseControlCommand(const std::vector<std::string>& words, ControlCommand* command,
                         std::string* error);

class ControlServer {
 public:
  // Takes a request line, gives the reply's text.
  using Handler = std::function<std::string(const std::string& line)>;
  // How long a peer may take to send its line and take the reply, in all.
  static constexpr int kPeerTimeoutMs = 5000;
  static constexpr size_t kMaxPeers = 16;

  ControlServer() = default;
  ~ControlServer() { Stop(); }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens at a new endpoint in dir and serves on a thread of its own.
  bool Start(const std::string& dir, Handler handler, std::string* error);
  // Removes the socket file and waits for the request being served.
  void Stop();
  const std::string& path() const { return path_; }

 private:
  struct Peer {
    UniqueFd fd;
    std::string in, out;  // the request line as it comes, the reply once made
    size_t sent = 0;
    std::chrono::steady_clock::time_point deadline;
  };
  void Serve();
  void Accept(std::vector<Peer>* peers);
  // Reads or sends what the peer is ready for; false once it is done with.
  bool Step(Peer& peer, short revents);

  Handler handler_;
  std::string path_;
  UniqueFd listener_, stop_;
  std::thread thread_;
};

// `qvd-device control [--serial N] COMMAND ...` (args after "control");
// prints what it is told, returns the exit status: 0, 1 when a device cannot
// be reached or refuses, 2 for a bad command line.
int RunControl(const std::vector<std::string>& args);

}  // namespace qvd::device
