/*
 * Runs a forked process that answers each fixed-size request with the same reply bytes, and gives
 * the caller the client end of that exchange. StartEchoPeer records the socket path, port and pid
 * in the EchoPeer; ConnectUnix or ConnectTcp then yields a descriptor for PingPong, and
 * StopEchoPeer uses the same record to end the process and remove the socket. Both ends move whole
 * messages through ReadAll and WriteAll, so message sizes alone keep them in step.
 */
#include "echo_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace bench {

namespace {

// A stream socket may deliver a message in pieces, so this loops until size bytes are in. End of
// stream fails even after part of a message; errno counts only when read returned -1.
bool ReadAll(int fd, uint8_t* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buffer + got, size - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = write(fd, data + sent, size - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A thread per connection, blocking reads and writes: the plainest peer,
// whose cost is the socket's alone.
[[noreturn]] void Serve(int unix_listener, int tcp_listener) {
  // The kernel kills the peer once the thread that forked it ends, so a run that exits early
  // without StopEchoPeer leaves no process behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd fds[2] = {{unix_listener, POLLIN, 0}, {tcp_listener, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    for (const pollfd& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      const int fd = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (p.fd == tcp_listener) NoDelay(fd);
      // The thread takes its own copy of fd and closes it once the client hangs up, which makes
      // ReadAll return false.
      std::thread([fd] {
        uint8_t request[sizeof kRequest];
        while (ReadAll(fd, request, sizeof request) && WriteAll(fd, kReply, sizeof kReply)) {
        }
        close(fd);
      }).detach();
    }
  }
}

}  // namespace

bool StartEchoPeer(EchoPeer* peer, std::string* error) {
  char dir[] = "/tmp/qvd-bench-echo-XXXXXX";
  if (!mkdtemp(dir)) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  peer->unix_path = std::string(dir) + "/echo.sock";

  // Both listeners exist before the fork, so the client never races the peer.
  const int u = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::strncpy(ua.sun_path, peer->unix_path.c_str(), sizeof ua.sun_path - 1);
  const int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back.
  sockaddr_in ta{};
  ta.sin_family = AF_INET;
  ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof ta;
  if (u < 0 || t < 0 || bind(u, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0 ||
      listen(u, 8) != 0 || bind(t, reinterpret_cast<sockaddr*>(&ta), sizeof ta) != 0 ||
      listen(t, 8) != 0 || getsockname(t, reinterpret_cast<sockaddr*>(&ta), &len) != 0) {
    *error = std::string("echo peer listeners: ") + std::strerror(errno);
    return false;
  }
  peer->tcp_port = ntohs(ta.sin_port);

  peer->pid = fork();
  if (peer->pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  // Serve never returns, so the child cannot run on into the caller's code. The parent closes only
  // its own copies of the listeners.
  if (peer->pid == 0) Serve(u, t);
  close(u);
  close(t);
  return true;
}

void StopEchoPeer(EchoPeer* peer) {
  // The guard matters because kill with pid -1 would signal every process the caller may signal.
  if (peer->pid > 0) {
    kill(peer->pid, SIGTERM);
    waitpid(peer->pid, nullptr, 0);
    peer->pid = -1;
  }
  if (!peer->unix_path.empty()) {
    unlink(peer->unix_path.c_str());
    // rmdir takes only an empty directory, so the socket is unlinked first.
    rmdir(peer->unix_path.substr(0, peer->unix_path.rfind('/')).c_str());
  }
}

int ConnectUnix(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

int ConnectTcp(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    NoDelay(fd);
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// Checks the reply's length, not its content.
bool PingPong(int fd) {
  uint8_t reply[sizeof kReply];
  return WriteAll(fd, kRequest, sizeof kRequest) && ReadAll(fd, reply, sizeof reply);
}

}  // namespace bench
