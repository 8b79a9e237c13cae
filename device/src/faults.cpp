/*
 * Keeps a trace file that several devices can append to through one shared sink, with times
 * counted from when the sink was made.
 */
#include "faults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvd::device {

TraceSink::TraceSink(UniqueFd fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)), start_(std::chrono::steady_clock::now()) {}

std::shared_ptr<TraceSink> TraceSink::Open(const std::string& path, std::string* error) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) {
    *error = "cannot open the trace file " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<TraceSink>(new TraceSink(std::move(fd), path));
}

double TraceSink::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void TraceSink::Write(const std::string& line) {
  std::string text = line + "\n";
  size_t done = 0;
  // A write may take only part of the text, so the rest follows; a signal's interruption is
  // retried, any other failure drops what remains.
  while (done < text.size()) {
    const ssize_t n = write(fd_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace qvd::device
