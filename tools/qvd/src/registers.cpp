// qvd read, qvd write and qvd watch: register values by name.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"

namespace qvd_tool {

namespace {

std::vector<Register> ResolveAll(const std::vector<std::string>& names) {
  std::vector<Register> regs;
  for (const std::string& n : names) regs.push_back(Resolve(n));
  return regs;
}

nlohmann::ordered_json JsonValues(const std::vector<Register>& regs,
                                  const std::vector<Value>& values) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (size_t i = 0; i < regs.size(); i++) j[regs[i].name] = JsonValue(regs[i], values[i]);
  return j;
}

// The whole text as a finite number, or false.
bool ParseNumber(const std::string& text, double* out) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

struct TypeRange {
  int type;
  const char* name;
  double low, high;
};
const TypeRange kIntegerRanges[] = {{QVD_UINT16, "UINT16", 0, 65535},
                                    {QVD_UINT32, "UINT32", 0, 4294967295.0},
                                    {QVD_INT32, "INT32", -2147483648.0, 2147483647.0}};

// A value for r from the command line: a number, or one of the register's
// named constants; checked against what the register's type can hold (the
// device checks its own limits).
Value ParseValue(const Register& r, const std::string& text) {
  Value v;
  if (r.IsString()) {
    if (text.size() > QVD_STRING_MAX_SIZE)
      Usage("the value for " + r.name + " is " + std::to_string(text.size()) +
            " bytes; a string register holds at most " + std::to_string(QVD_STRING_MAX_SIZE));
    v.text = text;
    return v;
  }
  if (!ParseNumber(text, &v.number) &&
      QVD_LookupConstantValue(r.name.c_str(), text.c_str(), &v.number) != 0)
    Usage("bad value '" + text + "' for " + r.name + ": not a number");
  for (const TypeRange& t : kIntegerRanges) {
    if (t.type != r.type) continue;
    if (v.number != std::floor(v.number))
      Usage("bad value '" + text + "' for " + r.name + ": it takes a whole number");
    if (v.number < t.low || v.number > t.high)
      Usage("bad value '" + text + "' for " + r.name + ": out of the range of " + t.name + " (" +
            FormatDouble(t.low) + " to " + FormatDouble(t.high) + ")");
  }
  if (r.type == QVD_FLOAT32 && std::fabs(v.number) > FLT_MAX)
    Usage("bad value '" + text + "' for " + r.name + ": out of the range of FLOAT32");
  return v;
}

}  // namespace

int RunRead(const ReadOptions& o) {
  const std::vector<Register> regs = ResolveAll(o.names);
  Device device(o.selection);
  const std::vector<Value> values = ReadAll(device.handle(), regs);
  if (o.json) {
    PrintJson(JsonValues(regs, values));
  } else {
    for (size_t i = 0; i < regs.size(); i++)
      std::printf("%s: %s\n", regs[i].name.c_str(), FormatValue(regs[i], values[i]).c_str());
  }
  return kOk;
}

int RunWrite(const WriteOptions& o) {
  std::vector<Register> regs;
  std::vector<Value> values;
  for (const std::string& a : o.assignments) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) Usage("'" + a + "' is not NAME=VALUE");
    regs.push_back(Resolve(a.substr(0, eq)));
    values.push_back(ParseValue(regs.back(), a.substr(eq + 1)));
  }
  Device device(o.selection);
  // In the order given: each run of numeric registers in one batch.
  for (size_t i = 0; i < regs.size();) {
    if (regs[i].IsString()) {
      Check(QVD_eWriteNameString(device.handle(), regs[i].name.c_str(), values[i].text.c_str()),
            "cannot write " + regs[i].name);
      i++;
      continue;
    }
    std::vector<const char*> names;
    std::vector<double> numbers;
    size_t end = i;
    for (; end < regs.size() && !regs[end].IsString() && names.size() < 1024; end++) {
      names.push_back(regs[end].name.c_str());
      numbers.push_back(values[end].number);
    }
    int error_address = -2;
    const int err = QVD_multi_write_by_name(device.handle(), static_cast<int>(names.size()),
                                            names.data(), numbers.data(), &error_address);
    std::string what = "cannot write";
    for (size_t k = i; k < end; k++)
      if (regs[k].address == error_address) what += " " + regs[k].name;
    Check(err, IsError(err) ? what : "write");
    i = end;
  }
  return kOk;
}

int RunWatch(const WatchOptions& o) {
  const std::vector<Register> regs = ResolveAll(o.names);
  Device device(o.selection);
  const bool redraw = !o.json && isatty(STDOUT_FILENO);
  size_t width = 0;
  for (const Register& r : regs) width = std::max(width, r.name.size());

  const long long start = QVD_GetHostTick();
  const long long interval_us = static_cast<long long>(o.interval_ms) * 1000;
  std::vector<Value> values;
  for (long long update = 0; o.count == 0 || update < o.count; update++) {
    if (update > 0) {
      // On the interval's grid; an update that came late skips the times
      // it missed instead of running to catch up.
      long long next = start + update * interval_us;
      const long long now = QVD_GetHostTick();
      if (next < now) next = now + (interval_us - (now - start) % interval_us);
      if (!SleepUntil(next)) break;
    }
    if (StopRequested()) break;
    // The time the values were asked for: the first update's is 0.
    const double t = static_cast<double>(QVD_GetHostTick() - start) / 1e6;
    std::string failed;
    const int err = TryReadAll(device.handle(), regs, &values, &failed);
    // A register that cannot be read at all ends the watch; a device that
    // goes away is shown, and the library reconnects it.
    if (update == 0) Check(err, failed);
    const std::string error = IsError(err) ? failed + ": " + Describe(err) : "";
    if (o.json) {
      nlohmann::ordered_json j = {{"time", std::round(t * 1000) / 1000}};
      if (error.empty())
        j["values"] = JsonValues(regs, values);
      else
        j["error"] = error;
      PrintJson(j);
    } else if (redraw) {
      // A line wider than the terminal would wrap, and the cursor would
      // no longer go back to the first one.
      winsize size = {};
      const size_t columns =
          ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 0;
      if (update > 0) std::printf("\033[%zuA", regs.size());
      for (size_t i = 0; i < regs.size(); i++) {
        std::string line = regs[i].name + std::string(width - regs[i].name.size() + 2, ' ') +
                           (error.empty() ? FormatValue(regs[i], values[i]) : error);
        if (columns > 0 && line.size() > columns) line.resize(columns);
        std::printf("\r\033[2K%s\n", line.c_str());
      }
    } else {
      std::printf("%.3f", t);
      if (error.empty()) {
        for (size_t i = 0; i < regs.size(); i++)
          std::printf(" %s=%s", regs[i].name.c_str(), FormatValue(regs[i], values[i]).c_str());
      } else {
        std::printf(" error: %s", error.c_str());
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  return StopRequested() ? StopStatus() : kOk;
}

}  // namespace qvd_tool
