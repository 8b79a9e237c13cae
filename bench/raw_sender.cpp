// The floor a stream pump is measured against: one thread that sends the
// same bytes per second at the same sends per second over a Unix socket,
// sleeping until each send is due, to a reader in another process. Prints
// its CPU, % of one core, as JSON.
//
//   raw_sender --bytes-per-s B --sends-per-s N [--seconds S]
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  double bytes_per_s = 0, sends_per_s = 0, seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const double v = std::atof(argv[i + 1]);
    if (a == "--bytes-per-s")
      bytes_per_s = v;
    else if (a == "--sends-per-s")
      sends_per_s = v;
    else if (a == "--seconds")
      seconds = v;
  }
  if (!(bytes_per_s > 0) || !(sends_per_s > 0) || !(seconds > 0)) {
    std::fprintf(stderr, "raw_sender: --bytes-per-s and --sends-per-s must be above 0\n");
    return 2;
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
  const pid_t reader = fork();
  if (reader == 0) {
    close(fds[0]);
    std::vector<char> sink(1 << 20);
    while (read(fds[1], sink.data(), sink.size()) > 0) {
    }
    _exit(0);
  }
  close(fds[1]);
  const long sends = static_cast<long>(seconds * sends_per_s);
  std::vector<char> data(static_cast<size_t>(bytes_per_s / sends_per_s) + 1, 'x');
  const long step = static_cast<long>(1e9 / sends_per_s);
  timespec due{};
  clock_gettime(CLOCK_MONOTONIC, &due);
  const double cpu0 = ThreadCpu();
  for (long i = 0; i < sends; ++i) {
    due.tv_nsec += step;
    while (due.tv_nsec >= 1000000000) {
      due.tv_nsec -= 1000000000;
      ++due.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
    }
    for (size_t sent = 0; sent < data.size();) {
      const ssize_t k = send(fds[0], data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (k <= 0) return 1;
      sent += static_cast<size_t>(k);
    }
  }
  const double cpu = ThreadCpu() - cpu0;
  close(fds[0]);
  waitpid(reader, nullptr, 0);
  std::printf("{\"bytes_per_s\": %.0f, \"sends_per_s\": %.1f, \"sender_cpu\": %.4f}\n", bytes_per_s,
              sends_per_s, 100 * cpu / seconds);
  return 0;
}
