/*
 * Reads whole files under a size limit, replaces files in one step through a temporary beside
 * them, and clears away temporaries whose writer has died. The writer and the cleanup are tied
 * only by the temporary's name: target path, mark, then the writer's pid. Reading and writing
 * return false on failure, with the cause in errno and a message in error if the caller gave one.
 */
#include "qvd/protocol/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qvd::proto {

namespace {

// An array, not a pointer, so that sizeof less one gives the mark's length.
constexpr const char kTmpMark[] = ".tmp";

// Signal 0 sends nothing and only probes the pid. EPERM means the process exists under another
// user, so only ESRCH counts as gone. Zero and negative pids would address process groups.
bool ProcessGone(long pid) {
  return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
}

}  // namespace

// A larger unit is used only when it divides exactly: 3072 is "3 KiB", but 1536 stays "1536
// bytes".
std::string SizeText(size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

const char* FileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

bool ReadWholeFile(const std::string& path, size_t max_bytes, std::string* text, std::string* error,
                   FileOwner owner) {
  auto fail = [&](int e, const std::string& why) {
    if (error) *error = why;
    errno = e;
    return false;
  };
  // O_NONBLOCK: the open of a FIFO must not wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  // O_NOFOLLOW refuses a link only as the last part of the path; links among the directories are
  // still followed.
  if (owner == FileOwner::kOwn) flags |= O_NOFOLLOW;
  const int fd = open(path.c_str(), flags);
  if (fd < 0) return fail(errno, std::strerror(errno));
  struct stat st;
  std::string why;
  int e = 0;
  // The checks use the open descriptor, not the path, so the file checked is the one read even if
  // the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    e = errno;
    why = std::strerror(e);
  } else if (!S_ISREG(st.st_mode)) {
    e = EINVAL;
    why = std::string("not a regular file (") + FileKind(st.st_mode) + ")";
  } else if (owner == FileOwner::kOwn && st.st_uid != geteuid()) {
    e = EPERM;
    why = "owned by another user";
  } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    e = EFBIG;
    why = "larger than " + SizeText(max_bytes);
  }
  if (e) {
    close(fd);
    return fail(e, why);
  }
  // The file may grow while it is read: never past the limit.
  text->assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  for (;;) {
    // The buffer may reach one byte past the limit, which tells a full file from one too big. With
    // a limit of 10, ten bytes and then end of file pass; an eleventh byte ends the loop and gives
    // EFBIG below.
    if (got == text->size()) {
      if (got > max_bytes) break;
      text->resize(std::min(max_bytes + 1, got + 4096));
    }
    const ssize_t n = read(fd, text->data() + got, text->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e = errno;
      why = std::strerror(e);
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text->resize(got);
  if (!e && got > max_bytes) {
    e = EFBIG;
    why = "larger than " + SizeText(max_bytes);
  }
  if (e) {
    text->clear();
    return fail(e, why);
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error,
                         Durability durability) {
  const bool durable = durability == Durability::kDurable;
  // Being in the target's directory keeps the temporary on the same file system, which rename
  // needs.
  const std::string tmp = path + kTmpMark + std::to_string(getpid());
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(tmp.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Left by an earlier process that had our pid: ours to replace, and
    // unlinking a planted link removes only the link.
    unlink(tmp.c_str());
    fd = open(tmp.c_str(), flags, 0600);
  }
  // errno is saved first, since close and unlink may change it. created is false when the open
  // failed and there is no temporary of ours to remove.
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
      // A write that returns 0 sets no errno, so one is supplied for the message.
      if (n == 0) errno = EIO;
      return fail(true);
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (durable && fsync(fd) != 0) return fail(true);
  const int closed = close(fd);
  // Keeps fail from closing the number again, which another thread may hold by now.
  fd = -1;
  if (closed != 0 || rename(tmp.c_str(), path.c_str()) != 0) return fail(true);
  if (!durable) return true;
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
    // The pid must run to the end of the name: "7.json.tmp123" gives 123, while "x.tmp12a" and
    // "x.tmp" are left alone.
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
