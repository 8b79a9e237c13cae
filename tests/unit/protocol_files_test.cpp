// Discovery directory, records and atomic files: another user's files or
// links never steer a program, and nothing is written through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qvd/protocol/files.h"
#include "qvd/protocol/registry.h"

namespace qvd::proto {
namespace {

namespace fs = std::filesystem;

// Used only past the geteuid() checks, where the test runs as root, so a file given to this uid
// belongs to someone other than the process reading it.
constexpr uid_t kNobody = 65534;

// Gives each test a fresh directory that TearDown removes with all it holds. mkdtemp creates it
// with mode 0700, so root_ can itself serve as a registry directory.
class Dir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvd-files-test-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Follows links, and gives an empty string for a file that cannot be opened.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  // The serial number also decides the file name: Record(7) is written as 7.json. Nothing listens
  // at usb_path, as these tests only write and read the record.
  DeviceRecord Record(uint32_t serial) const {
    DeviceRecord r;
    r.serial = serial;
    r.device_type = 7;
    r.model = "N6";
    r.usb_path = root_ + "/x.usb";
    r.pid = getpid();
    return r;
  }

  std::string root_;
};

TEST_F(Dir, RegistryDirectoryMustBeOursAndClosed) {
  std::string error;
  const std::string dir = root_ + "/devices";
  ASSERT_TRUE(EnsureRegistryDir(dir, &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A directory that already exists with too open a mode is refused, not quietly tightened.
  chmod(dir.c_str(), 0777);
  EXPECT_FALSE(EnsureRegistryDir(dir, &error));
  EXPECT_NE(error.find("writable by others"), std::string::npos) << error;
  // With the mode closed again, the link is the only thing left to object to below.
  chmod(dir.c_str(), 0700);

  const std::string link = root_ + "/link";
  fs::create_directory_symlink(dir, link);
  EXPECT_FALSE(CheckRegistryDir(link, &error));
  EXPECT_NE(error.find("not a directory"), std::string::npos) << error;
  // What such a directory holds is no device.
  ASSERT_TRUE(WriteRecord(dir, Record(5), &error)) << error;
  EXPECT_EQ(ReadRecords(dir).size(), 1u);
  // The same directory gave one record under its real name, so the link alone makes this list
  // empty.
  EXPECT_TRUE(ReadRecords(link).empty());

  // Skipping comes last so that the checks above run for every user.
  if (geteuid() != 0) GTEST_SKIP() << "another user's directory needs root to make";
  // The mode stays 0700 and root can still read the directory, so only the owner can cause the
  // refusals.
  ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(EnsureRegistryDir(dir, &error));
  EXPECT_NE(error.find("owned by another user"), std::string::npos) << error;
  EXPECT_TRUE(ReadRecords(dir).empty());
}

TEST_F(Dir, RecordsThatAreLinksOrOthersAreNoDevices) {
  std::string error;
  ASSERT_TRUE(WriteRecord(root_, Record(7), &error)) << error;
  DeviceRecord r;
  ASSERT_TRUE(ReadRecord(root_, 7, &r));
  EXPECT_EQ(r.model, "N6");
  EXPECT_FALSE(ReadRecord(root_, 8, &r));

  // A link named as a record, to a record elsewhere.
  const std::string elsewhere = root_ + "/elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_TRUE(WriteRecord(elsewhere, Record(9), &error)) << error;
  // The target is a valid record and the link's name fits its serial number, so being a link is
  // the only reason to refuse it.
  fs::create_symlink(elsewhere + "/9.json", root_ + "/9.json");
  EXPECT_FALSE(ReadRecord(root_, 9, &r));
  ASSERT_EQ(ReadRecords(root_).size(), 1u);
  EXPECT_EQ(ReadRecords(root_)[0].serial, 7u);

  // A record nested past any format of ours is damaged, not a crash.
  Write(root_ + "/10.json", std::string(100000, '[') + std::string(100000, ']'));
  // The brackets balance, so depth is the trouble: a parser that recursed once for each of the
  // 100000 levels could run out of stack.
  EXPECT_FALSE(ReadRecord(root_, 10, &r));

  if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
  ASSERT_EQ(chown((root_ + "/7.json").c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(ReadRecord(root_, 7, &r));
  EXPECT_TRUE(ReadRecords(root_).empty());
}

TEST_F(Dir, AtomicWritesNeverGoThroughAPlantedLink) {
  const std::string victim = root_ + "/victim";
  Write(victim, "precious");
  const std::string path = root_ + "/state.json";
  // The temporary's name, taken in advance by a link to the victim.
  fs::create_symlink(victim, path + ".tmp" + std::to_string(getpid()));
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(path, "new", &error)) << error;
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(Read(victim), "precious");
  // Read follows links, so the contents alone would not show that path had become one.
  EXPECT_FALSE(fs::is_symlink(path));
  ASSERT_TRUE(WriteFileAtomically(path, "runtime", &error, Durability::kRuntime)) << error;
  EXPECT_EQ(Read(path), "runtime");
}

// Whatever the path names, the read ends at once: no FIFO waits for a
// writer, no device or oversized file is read into memory.
TEST_F(Dir, WholeFilesAreRegularAndBounded) {
  const std::string fifo = root_ + "/fifo", big = root_ + "/big", full = root_ + "/full";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // 101 and 100 bytes sit on either side of the limit of 100 passed below: the limit itself is
  // still accepted.
  Write(big, std::string(101, 'x'));
  Write(full, std::string(100, 'y'));
  struct Case {
    std::string path;
    int error;
    const char* says;
  } cases[] = {
      {fifo, EINVAL, "not a regular file (a FIFO)"},
      {"/dev/zero", EINVAL, "not a regular file (a character device)"},
      {root_, EINVAL, "not a regular file (a directory)"},
      {big, EFBIG, "larger than 100 bytes"},
      {root_ + "/none", ENOENT, "No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string text = "left", error;
    EXPECT_FALSE(ReadWholeFile(c.path, 100, &text, &error)) << c.path;
    // errno is part of the result, so no other system call belongs between the read and this
    // check.
    EXPECT_EQ(errno, c.error) << c.path;
    EXPECT_EQ(error, c.says) << c.path;
  }
  std::string text, error;
  ASSERT_TRUE(ReadWholeFile(full, 100, &text, &error)) << error;
  EXPECT_EQ(text, std::string(100, 'y'));
  EXPECT_EQ(SizeText(16 * 1024 * 1024), "16 MiB");
  EXPECT_EQ(SizeText(64 * 1024), "64 KiB");
}

TEST_F(Dir, StaleTemporariesOfGoneProcessesAreRemoved) {
  const pid_t child = fork();
  // _exit skips the exit handlers and stdio buffers the child inherited from the test program.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped, an exited child remains as a zombie and keeps its pid in use.
  waitpid(child, nullptr, 0);  // gone: its pid names no process now
  const std::string gone = root_ + "/s.json.tmp" + std::to_string(child);
  const std::string ours = root_ + "/s.json.tmp" + std::to_string(getpid());
  // Contains .tmp, but letters follow it instead of a pid.
  const std::string other = root_ + "/notes.tmpfile";
  const std::string link = root_ + "/l.json.tmp" + std::to_string(child);
  for (const std::string& p : {gone, ours, other}) Write(p, "x");
  fs::create_symlink(other, link);
  RemoveStaleTemporaries(root_);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_symlink(link));  // not a file of ours: left alone
}

}  // namespace
}  // namespace qvd::proto
