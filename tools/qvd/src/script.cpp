// qvd script upload: a Lua script into the device, and what it prints.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands.h"

namespace qvd_tool {

namespace {

constexpr int kMaxSourceBytes = 32768;  // LUA_SOURCE_SIZE's limit, the zero byte included
constexpr long long kPollUs = 50000;

std::string ReadSource(const std::string& file) {
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) Usage("cannot read " + file + ": " + std::strerror(errno ? errno : ENOENT));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) Usage("cannot read " + file + ": " + std::strerror(errno ? errno : EIO));
  if (text.size() + 1 > kMaxSourceBytes)
    Usage(file + " is " + std::to_string(text.size()) + " bytes; a script takes at most " +
          std::to_string(kMaxSourceBytes - 1));
  // The device ends the text at the first zero byte.
  const size_t zero = text.find('\0');
  if (zero != std::string::npos)
    Usage(file + " holds a zero byte (at byte " + std::to_string(zero) + "); a script is text");
  return text;
}

void WriteValue(int h, const char* name, double value) {
  Check(QVD_eWriteName(h, name, value), std::string("cannot write ") + name);
}

double ReadValue(int h, const char* name) {
  double v = 0;
  Check(QVD_read_by_name(h, name, &v), std::string("cannot read ") + name);
  return v;
}

// What the script printed since the last call.
std::string TakeOutput(int h) {
  const int n = static_cast<int>(ReadValue(h, "LUA_DEBUG_NUM_BYTES"));
  if (n <= 0) return "";
  std::vector<char> bytes(n);
  int error_address = -2;
  Check(QVD_read_by_nameByteArray(h, "LUA_DEBUG_DATA", n, bytes.data(), &error_address),
        "cannot read LUA_DEBUG_DATA");
  return std::string(bytes.data(), n);
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

int RunScriptUpload(const ScriptOptions& o) {
  const std::string source = ReadSource(o.file);
  Device device(o.selection);
  const int h = device.handle();
  // The zero byte goes too: the device's text ends there.
  const int size = static_cast<int>(source.size()) + 1;
  WriteValue(h, "LUA_SOURCE_SIZE", size);
  int error_address = -2;
  Check(QVD_eWriteNameByteArray(h, "LUA_SOURCE_WRITE", size, source.c_str(), &error_address),
        "cannot write LUA_SOURCE_WRITE");
  std::fprintf(stderr, "qvd: uploaded %s (%d bytes)\n", o.file.c_str(), size);
  if (!o.run) return kOk;

  if (o.follow) {
    WriteValue(h, "LUA_DEBUG_ENABLE", 1);
    TakeOutput(h);  // what an earlier script left
  }
  WriteValue(h, "LUA_RUN", 1);
  std::fprintf(stderr, "qvd: the script runs\n");
  if (!o.follow) return kOk;

  // The line the device adds when a script fails or is stopped by a limit.
  std::string last_line, line;
  for (;;) {
    // LUA_RUN reads 0 once the script has ended and all it printed is in
    // the buffer: take that, then stop.
    const bool running = ReadValue(h, "LUA_RUN") != 0;
    const std::string output = TakeOutput(h);
    if (!output.empty()) {
      std::fwrite(output.data(), 1, output.size(), stdout);
      std::fflush(stdout);
      for (char c : output) {
        if (c == '\n') {
          last_line = line;
          line.clear();
        } else {
          line += c;
        }
      }
    }
    if (!running) break;
    if (!SleepUntil(QVD_GetHostTick() + kPollUs)) {
      std::fprintf(stderr, "qvd: stopped following; the script goes on running\n");
      return StopStatus();
    }
  }
  if (StartsWith(last_line, "Script error:") || StartsWith(last_line, "Script stopped:"))
    Fail("the script ended: " + last_line);
  std::fprintf(stderr, "qvd: the script ended\n");
  return kOk;
}

}  // namespace qvd_tool
