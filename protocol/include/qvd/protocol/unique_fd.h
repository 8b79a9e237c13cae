// Owns one file descriptor, so that it is closed exactly once on every path.
// Both sides own sockets, so it lives where both reach it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qvd {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  // Closing keeps errno, so that an error path can still report the cause.
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      const int e = errno;
      close(fd_);
      errno = e;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace qvd
