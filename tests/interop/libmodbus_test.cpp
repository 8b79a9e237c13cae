// libmodbus's TCP client against qvd-device over loopback: functions 3, 4, 6
// and 16 work as libmodbus expects them (it checks every reply, the write
// echoes too), and every refusal is a standard exception that libmodbus
// names (its EMBX* errno), with the precise reason in LAST_ERR_DETAIL.
#include <gtest/gtest.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "QuvaneM.h"

namespace {

constexpr uint32_t kSerial = 470007003;  // its own, so its loopback address meets no other test's
constexpr int kSerialNumber = 60028, kTestUint16 = 55110, kTestUint32 = 55120;
constexpr int kTestFloat32 = 55124;  // every access fails (--fail-address)
constexpr int kLastErrDetail = 55000, kUnmapped = 65000;
constexpr int kAinAllRange = 520, kAin0NegativeCh = 440, kEthernetDhcpEnable = 49110;
constexpr int kSystemReboot = 61998;

// qvd-device serving an N6 on a free port, in a directory of its own (the
// registry records and its power-up settings); stopped by its pid.
class QvdDevice {
 public:
  // Each early return leaves port_ at 0, which SetUp reports as a failure, since gtest's ASSERT
  // macros cannot be used in a constructor.
  QvdDevice() {
    char pattern[] = "/tmp/qvd-libmodbus-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    int out[2];
    if (pipe(out) != 0) return;
    const std::string serial = std::to_string(kSerial), fail = std::to_string(kTestFloat32);
    const std::string state = dir_ + "/state/power-up.json";
    // The device gets a state path inside this directory, so the directory is made before the
    // fork.
    if (mkdir((dir_ + "/state").c_str(), 0700) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies leaves no device behind
      // The child's standard output becomes the pipe, which is how the parent gets to see the
      // ready line.
      dup2(out[1], 1);
      close(out[0]);
      setenv("QVD_DEVICE_DIR", dir_.c_str(), 1);
      execl(QVD_DEVICE_EXE, QVD_DEVICE_EXE, "--model", "N6", "--serial", serial.c_str(), "--port",
            "0", "--state", state.c_str(), "--fail-address", fail.c_str(), nullptr);
      // Reached only when execl fails. _exit leaves out the exit handlers and the stdio buffers
      // that the child copied from the test process.
      _exit(127);
    }
    // The parent must give up its own write end. Otherwise a device that exits early would cause
    // no end of file, and the loop below would sit out its full timeout.
    close(out[1]);
    // Its ready line: "qvd-device: N6 <serial> ready: usb <path>, ethernet <ip>:<port>".
    std::string line;
    // Reading one byte at a time stops exactly at the newline. The 10 s limit starts anew for each
    // byte. A timeout, an error or end of file ends the loop with whatever has arrived, and an
    // incomplete line then fails the match below or is still good enough for it.
    pollfd p = {out[0], POLLIN, 0};
    char c;
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 &&
           read(out[0], &c, 1) == 1)
      line += c;
    close(out[0]);
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"( ready: .*ethernet (127\.[0-9.]+):([0-9]+))"))) {
      ip_ = m[1];
      port_ = std::stoi(m[2]);
    }
  }

  ~QvdDevice() {
    // The check matters beyond tidiness: pid_ is -1 when nothing was forked or fork failed, and
    // kill(-1, ...) would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure it no longer uses the directory that is removed
      // next.
      waitpid(pid_, nullptr, 0);
    }
    // With an error_code, remove_all reports a file system failure there instead of throwing out
    // of the destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::string& ip() const { return ip_; }
  int port() const { return port_; }  // 0 when it did not get ready

 private:
  std::string dir_, ip_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// All tests of the suite share one device process, while each test opens its own connection.
// Register values written by one test are therefore still there for the next, so a test should not
// count on power-up values.
class Libmodbus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { device_ = new QvdDevice(); }
  static void TearDownTestSuite() {
    delete device_;
    device_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(device_->port(), 0) << "qvd-device did not get ready";
    ctx_ = modbus_new_tcp(device_->ip().c_str(), device_->port());
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(modbus_set_slave(ctx_, 1), 0);
    ASSERT_EQ(modbus_connect(ctx_), 0) << modbus_strerror(errno);
  }

  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, so the context may never have been
    // created.
    if (!ctx_) return;
    modbus_close(ctx_);
    modbus_free(ctx_);
  }

  // Joins two registers, high word first: 0x1234 and 0x5678 give 0x12345678. The array starts at
  // zero, so a failed read is recorded as a test failure and the caller still gets a defined
  // value.
  uint32_t Read32(int address) {
    uint16_t r[2] = {};
    EXPECT_EQ(modbus_read_registers(ctx_, address, 2, r), 2) << modbus_strerror(errno);
    return uint32_t{r[0]} << 16 | r[1];
  }

  static QvdDevice* device_;
  modbus_t* ctx_ = nullptr;
};

QvdDevice* Libmodbus::device_ = nullptr;

TEST_F(Libmodbus, ReadsHoldingAndInputRegistersAlike) {
  uint16_t holding[12] = {}, input[12] = {};
  ASSERT_EQ(modbus_read_registers(ctx_, kSerialNumber, 2, holding), 2) << modbus_strerror(errno);
  // The serial number 470007003 is 0x1C03BCDB, so the registers hold 0x1C03 and then 0xBCDB.
  EXPECT_EQ(uint32_t{holding[0]} << 16 | holding[1], kSerial);
  ASSERT_EQ(modbus_read_input_registers(ctx_, kSerialNumber, 2, input), 2)
      << modbus_strerror(errno);
  EXPECT_EQ(input[0], holding[0]);
  EXPECT_EQ(input[1], holding[1]);
  // PRODUCT_ID through HARDWARE_INSTALLED.
  ASSERT_EQ(modbus_read_registers(ctx_, 60000, 12, holding), 12) << modbus_strerror(errno);
  ASSERT_EQ(modbus_read_input_registers(ctx_, 60000, 12, input), 12) << modbus_strerror(errno);
  EXPECT_EQ(std::vector<uint16_t>(input, input + 12), std::vector<uint16_t>(holding, holding + 12));
}

TEST_F(Libmodbus, WritesOneOrSeveralRegisters) {
  // libmodbus checks that the reply echoes the address and the value.
  ASSERT_EQ(modbus_write_register(ctx_, kTestUint16, 0xBEEF), 1) << modbus_strerror(errno);
  uint16_t v = 0;
  ASSERT_EQ(modbus_read_registers(ctx_, kTestUint16, 1, &v), 1);
  EXPECT_EQ(v, 0xBEEF);
  const uint16_t two[2] = {0x1234, 0x5678};
  // Both halves go in one request, because a 32-bit register cannot be written by halves: the
  // table in the next test expects a single write to this address to be refused.
  ASSERT_EQ(modbus_write_registers(ctx_, kTestUint32, 2, two), 2) << modbus_strerror(errno);
  EXPECT_EQ(Read32(kTestUint32), 0x12345678u);
}

TEST_F(Libmodbus, RefusalsAreStandardExceptionsWithTheReasonInLastErrDetail) {
  uint16_t regs[8] = {};
  uint8_t bits[8] = {};
  const uint16_t word[2] = {0, 1};
  // The requests capture the buffers above by reference and run only in the loop below, so those
  // buffers have to live as long as the table.
  const struct {
    const char* what;
    std::function<int()> request;
    int error;   // libmodbus's errno
    int detail;  // LAST_ERR_DETAIL
  } cases[] = {
      {"function 1", [&] { return modbus_read_bits(ctx_, 0, 8, bits); }, EMBXILFUN,
       QVDE_MB_ILLEGAL_FUNCTION},
      {"read of an unmapped address",
       [&] { return modbus_read_registers(ctx_, kUnmapped, 1, regs); }, EMBXILADD,
       QVDE_MB_ILLEGAL_ADDRESS},
      {"input read of an unmapped address",
       [&] { return modbus_read_input_registers(ctx_, kUnmapped, 1, regs); }, EMBXILADD,
       QVDE_MB_ILLEGAL_ADDRESS},
      {"read ending inside a register",
       [&] { return modbus_read_registers(ctx_, kSerialNumber, 1, regs); }, EMBXILADD,
       QVDE_MB_ILLEGAL_ADDRESS},
      {"write single into a 32-bit register",
       [&] { return modbus_write_register(ctx_, kTestUint32, 1); }, EMBXILADD,
       QVDE_MB_ILLEGAL_ADDRESS},
      {"write single into a read-only register",
       [&] { return modbus_write_register(ctx_, kEthernetDhcpEnable, 0); }, EMBXILADD,
       QVDE_REGISTER_READ_ONLY},
      {"read of a write-only register",
       [&] { return modbus_read_input_registers(ctx_, kAinAllRange, 2, regs); }, EMBXILADD,
       QVDE_REGISTER_WRITE_ONLY},
      {"read of no registers", [&] { return modbus_read_registers(ctx_, 0, 0, regs); }, EMBXILVAL,
       QVDE_MB_ILLEGAL_VALUE},
      {"value out of range", [&] { return modbus_write_register(ctx_, kAin0NegativeCh, 50); },
       EMBXILVAL, QVDE_VALUE_OUT_OF_RANGE},
      {"wrong reboot guard", [&] { return modbus_write_registers(ctx_, kSystemReboot, 2, word); },
       EMBXILVAL, QVDE_REBOOT_GUARD_INVALID},
      {"failing register", [&] { return modbus_read_registers(ctx_, kTestFloat32, 2, regs); },
       EMBXSFAIL, QVDE_MB_DEVICE_FAILURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that an error left by the previous case cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(c.request(), -1);
    // Copied at once, because the calls that follow may change errno.
    const int error = errno;
    EXPECT_EQ(error, c.error) << modbus_strerror(error);
    // libmodbus uses this text when a reply carries an exception code it does not know.
    EXPECT_STRNE(modbus_strerror(error), "Invalid exception code");
    // Must come straight after the refusal, since the next refused request replaces the detail.
    // The read itself has to succeed and leave the detail standing.
    EXPECT_EQ(Read32(kLastErrDetail), static_cast<uint32_t>(c.detail));
  }
}

}  // namespace
