// What the device and its script runner (qvd-script-runner, a process of
// its own per script run) say to each other: one message per packet of a
// SOCK_SEQPACKET socket pair. The runner asks, the device answers; the
// device never writes unasked, so anything readable in the runner that is
// not an answer is the end of the socket: a stop.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qvd::device::channel {

// The runner's end of the socket pair, its only descriptor besides 0 to 2.
constexpr int kRunnerFd = 3;
// Print text longer than this goes by its length only: the debug buffer,
// which is no larger, drops it whole.
constexpr size_t kPrintMax = 4096;
// The largest packet either side sends: a start with the largest source.
constexpr size_t kPacketMax = 64 * 1024 + 64;

enum Kind : uint8_t {
  kStart = 'S',      // device: Start, then the source
  kPrint = 'P',      // runner: Print, then min(length, kPrintMax) bytes of text
  kTick = 'T',       // runner: Kind only; answer: int64_t ms
  kAccess = 'A',     // runner: Access; answer: AccessAnswer
  kErrorText = 'E',  // runner: ErrorTextAsk; answer: the text
  kOutcome = 'O',    // runner: Outcome, then the report as print text goes
};

struct Start {
  Kind kind = kStart;
  uint64_t memory_bytes = 0;
  uint64_t instructions = 0;
  int64_t wall_ms = 0;
};
struct Print {
  Kind kind = kPrint;
  uint64_t length = 0;
};
struct Access {
  Kind kind = kAccess;
  int32_t address = 0;
  int32_t type = 0;
  uint8_t write = 0;
  double value = 0;
};
struct AccessAnswer {
  int32_t code = 0;
  double value = 0;
};
struct ErrorTextAsk {
  Kind kind = kErrorText;
  int32_t code = 0;
};
struct Outcome {
  Kind kind = kOutcome;
  uint8_t outcome = 0;  // ScriptSandbox::Outcome::Kind
  uint64_t length = 0;
};

// One packet of head and tail; false once the peer has gone (or a signal
// came and stop says to give up).
template <typename Stop>
bool Send(int fd, const void* head, size_t n, const void* tail, size_t m, Stop stop) {
  iovec io[2] = {{const_cast<void*>(head), n}, {const_cast<void*>(tail), m}};
  msghdr msg{};
  msg.msg_iov = io;
  msg.msg_iovlen = m ? 2 : 1;
  for (;;) {
    if (sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR || stop()) return false;
  }
}

// One packet into buf; its size, or -1 at the end of the socket (or a
// packet too large for buf).
template <typename Stop>
ssize_t Receive(int fd, void* buf, size_t cap, Stop stop) {
  for (;;) {
    const ssize_t n = recv(fd, buf, cap, MSG_TRUNC);
    if (n > 0 && static_cast<size_t>(n) <= cap) return n;
    if (n > 0 || n == 0 || errno != EINTR || stop()) return -1;
  }
}

}  // namespace qvd::device::channel
