/*
 * Reads a file whole, replaces a file atomically, and removes temporaries left by processes that
 * have ended. A replacement goes to a sibling named path + ".tmp" + pid, is synced, and is then
 * renamed over the target, so a reader opening the path finds the old text or the new, not a
 * mixture. The pid in that name later tells RemoveStaleTemporaries whether the writer still runs.
 */
#include "qvd/protocol/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qvd::proto {

namespace {

constexpr const char kTmpMark[] = ".tmp";

// Signal 0 only probes. EPERM means a live process of another user, so ESRCH alone counts as gone.
// Zero and negative pids would address process groups.
bool ProcessGone(long pid) {
  return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// "a.json" gives ".", "/a.json" gives "/" and "/x/a.json" gives "/x".
std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* text, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (error) *error = "cannot open " + path + ": " + std::strerror(e);
    errno = e;
    return false;
  }
  text->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  // close may change errno, so the read's value is kept for the message and the caller.
  const int e = errno;
  close(fd);
  if (n < 0) {
    if (error) *error = "cannot read " + path + ": " + std::strerror(e);
    errno = e;
    return false;
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
  const std::string tmp = path + kTmpMark + std::to_string(getpid());
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(tmp.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Left by an earlier process that had our pid: ours to replace, and
    // unlinking a planted link removes only the link.
    unlink(tmp.c_str());
    fd = open(tmp.c_str(), flags, 0600);
  }
  auto fail = [&](bool created) {
    const int e = errno;
    if (fd >= 0) close(fd);
    if (created) unlink(tmp.c_str());
    if (error) *error = "cannot write " + path + ": " + std::strerror(e);
    errno = e;
    return false;
  };
  if (fd < 0) return fail(false);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return fail(true);
    }
    done += static_cast<size_t>(n);
  }
  // Sync before the rename, or a crash could leave the final name on incomplete data.
  if (fsync(fd) != 0) return fail(true);
  const int closed = close(fd);
  // Keeps fail from closing the descriptor a second time.
  fd = -1;
  if (closed != 0 || rename(tmp.c_str(), path.c_str()) != 0) return fail(true);
  // The rename itself lasts only once the directory is on disk.
  const int dfd = open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

void RemoveStaleTemporaries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const char* mark = std::strstr(e->d_name, kTmpMark);
    if (!mark || mark == e->d_name) continue;
    const char* digits = mark + sizeof kTmpMark - 1;
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    // "a.json.tmp123" yields pid 123; "a.json.tmp12x" is left alone.
    if (end == digits || *end != '\0' || !ProcessGone(pid)) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    // Only plain files of ours: never follow or remove what another user put there.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
      unlink(path.c_str());
  }
  closedir(d);
}

}  // namespace qvd::proto
