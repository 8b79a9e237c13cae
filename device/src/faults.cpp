/*
 * Opens a trace destination, checks what kind of file it is, and appends text lines to it under a
 * mutex. Open hands out a sink only after the header line has gone through Write, the same path
 * later lines take. The first failed write sets a flag that turns every later Write away.
 */
#include "faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "qvd/protocol/files.h"

namespace qvd::device {

namespace {

// "# qvd-device trace begun 2027-01-01T17:06:31.123456Z".
std::string Header() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[32], header[80];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  // Whole microseconds, padded to six digits: 5000000 ns prints as .005000.
  std::snprintf(header, sizeof header, "# qvd-device trace begun %s.%06ldZ", stamp,
                now.tv_nsec / 1000);
  return header;
}

}  // namespace

// Seconds counts from here on the steady clock, so setting the system time does not shift it.
TraceSink::TraceSink(UniqueFd fd, std::string path, bool label_devices)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      label_devices_(label_devices),
      start_(std::chrono::steady_clock::now()) {}

std::shared_ptr<TraceSink> TraceSink::Open(const std::string& path, Target target,
                                           std::string* error, bool label_devices) {
  const bool pipes = target == Target::kAlsoPipe;
  const std::string allowed =
      pipes ? "a regular file, a terminal or a pipe" : "a regular file or a terminal";
  auto refuse = [&](const std::string& why) {
    *error = "cannot trace to " + path + ": " + why;
    return nullptr;
  };
  // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting.
  UniqueFd fd(path == "-"
                  ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)
                  : open(path.c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
  struct stat st;
  if (!fd) {
    const int e = errno;
    // The errno is saved first because stat may overwrite it. ENXIO has other causes than a FIFO
    // without a reader, hence the look at the file type.
    if (e == ENXIO && stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
      return refuse(pipes ? "no process reads the FIFO" : "it is a FIFO, not " + allowed);
    return refuse(std::strerror(e));
  }
  if (fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
  // Judged by the open descriptor, not the path, which could name another file by now.
  if (!S_ISREG(st.st_mode) && !isatty(fd.get()) && !(pipes && S_ISFIFO(st.st_mode)))
    return refuse(std::string("it is ") + proto::FileKind(st.st_mode) + ", not " + allowed);
  // Lines are written whole, as before: only the open had to be prompt.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return refuse(std::strerror(errno));
  auto sink = std::shared_ptr<TraceSink>(new TraceSink(std::move(fd), path, label_devices));
  if (!sink->Write(Header())) return refuse("the header line could not be written");
  return sink;
}

double TraceSink::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

bool TraceSink::Write(const std::string& line) {
  // Checked before the lock, so a thread already waiting there may still try its line after
  // another's failure.
  if (failed()) return false;
  std::string text = line + "\n";
  std::lock_guard<std::mutex> lock(write_mutex_);
  size_t done = 0;
  while (done < text.size()) {
    // A short write goes on where it stopped: if 60 of 100 bytes were taken, the next call sends
    // 40 from offset 60.
    const ssize_t n = write(fd_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      // exchange returns the old value, so one thread alone prints the message.
      if (!failed_.exchange(true))
        std::fprintf(stderr, "qvd-device: cannot write the trace file %s: %s; tracing stopped\n",
                     path_ == "-" ? "(standard output)" : path_.c_str(), std::strerror(e));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace qvd::device
