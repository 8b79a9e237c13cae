// What the qvd commands share: exit statuses, failures, device selection,
// register names and values, and the stop that Ctrl+C asks for.
#ifndef QVD_TOOL_COMMON_H
#define QVD_TOOL_COMMON_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QuvaneM.h"

namespace qvd_tool {

// Exit statuses; `qvd --help` lists them.
enum Status {
  kOk = 0,
  kFailed = 1,       // the library or the device failed or refused
  kUsage = 2,        // the command line is wrong; found before any device traffic
  kScansSkipped = 3  // a stream ended as asked, but the device skipped scans
};

// Thrown to end a command: main prints "qvd: MESSAGE" and exits with status.
struct Failure {
  int status;
  std::string message;
};
[[noreturn]] void Usage(const std::string& message);
[[noreturn]] void Fail(const std::string& message);

// "TEXT (code N)" for a library result code.
std::string Describe(int err);
bool IsError(int err);
// An error ends the command with kFailed ("qvd: WHAT: TEXT (code N)"); a
// warning is printed on stderr and the command goes on.
void Check(int err, const std::string& what);
void Warn(const std::string& message);

// Which device to open; texts as the user gave them.
struct Selection {
  std::string type = "ANY";
  std::string connection = "ANY";
  std::string id = "ANY";
};
int ParseDeviceType(const std::string& text);
int ParseConnectionType(const std::string& text);
std::string DeviceTypeName(int type);
std::string ConnectionTypeName(int type);
// The choices the parsers take, for the help texts: "ANY, N2, N6, ...".
std::string DeviceTypeChoices();
std::string ConnectionTypeChoices();
bool IsNetwork(int connection_type);
std::string IpText(int address);

// An open device, closed when it goes out of scope.
class Device {
 public:
  explicit Device(const Selection& selection);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  int handle() const { return handle_; }

 private:
  int handle_ = 0;
};

// A register by name, as the library's map knows it.
struct Register {
  std::string name;
  int address = 0;
  int type = 0;
  bool IsString() const { return type == QVD_STRING; }
  bool IsInteger() const { return type == QVD_UINT16 || type == QVD_UINT32 || type == QVD_INT32; }
};
// Looks a name up; an unknown name, or a byte buffer (which holds no single
// value), is a usage error.
Register Resolve(const std::string& name);

struct Value {
  double number = 0;
  std::string text;  // string registers
};

// Reads every register of regs on one device: the numeric ones in one
// batch, the strings one by one. Throws Failure naming the register that
// failed.
std::vector<Value> ReadAll(int handle, const std::vector<Register>& regs);
// Returns 0, or the error and in *failed the register it is about.
int TryReadAll(int handle, const std::vector<Register>& regs, std::vector<Value>* values,
               std::string* failed);

// A register's value as qvd prints it: integers in decimal, floats in the
// shortest text that reads back as the same float32, strings as they are.
std::string FormatValue(const Register& r, const Value& v);
nlohmann::ordered_json JsonValue(const Register& r, const Value& v);
// The shortest text that reads back as the same double.
std::string FormatDouble(double v);
// Prints j on stdout, one line; invalid UTF-8 in strings is replaced.
void PrintJson(const nlohmann::ordered_json& j);

// SIGINT and SIGTERM ask the running command to stop; SIGPIPE is ignored,
// so that a closed output is a write error.
void InstallSignalHandlers();
bool StopRequested();
int StopStatus();  // 128 + the signal's number
// Sleeps until the monotonic time deadline_us (QVD_GetHostTick); false when
// a stop was asked for first.
bool SleepUntil(long long deadline_us);

}  // namespace qvd_tool

#endif
