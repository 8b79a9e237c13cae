/*
 * Carries a command from text to device and back: type names are looked up in two tables, a handle
 * is opened and owned, registers are resolved and read in bulk, and values come out as text or
 * JSON. Most errors travel as a thrown Failure, while TryReadAll hands its code back so that a
 * caller can go on; warnings go to stderr and the work continues. The stop flag is set by a signal
 * handler and polled, so InstallSignalHandlers has to run before StopRequested can report a stop.
 */
#include "common.h"

#include <signal.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace qvd_tool {

void Usage(const std::string& message) { throw Failure{kUsage, message}; }
void Fail(const std::string& message) { throw Failure{kFailed, message}; }

std::string Describe(int err) {
  char text[QVD_MAX_NAME_SIZE] = "";
  QVD_ErrorToString(err, text);
  return std::string(text) + " (code " + std::to_string(err) + ")";
}

// Codes 200 to 399 are warnings; 199, 400 and negative codes are errors.
bool IsError(int err) { return err != 0 && !(err >= 200 && err < 400); }

void Warn(const std::string& message) {
  std::fprintf(stderr, "qvd: warning: %s\n", message.c_str());
}

void Check(int err, const std::string& what) {
  if (IsError(err)) Fail(what + ": " + Describe(err));
  if (err != 0) Warn(what + ": " + Describe(err));
}

namespace {

struct Named {
  const char* name;
  int number;
};
// What the tool takes and prints; the library's constants name the numbers.
const Named kDeviceTypes[] = {{"ANY", QVD_dtANY},
                              {"N2", QVD_dtN2},
                              {"N6", QVD_dtN6},
                              {"NSERIES", QVD_dtNSERIES},
                              {"DEMO", QVD_dtDEMO}};
const Named kConnectionTypes[] = {{"ANY", QVD_ctANY},
                                  {"USB", QVD_ctUSB},
                                  {"TCP", QVD_ctTCP},
                                  {"Ethernet", QVD_ctETHERNET},
                                  {"WiFi", QVD_ctWIFI}};

// Ignores case and drops the library prefix, which has to be six characters long: "qvd_dtn6"
// becomes "n6" and matches N6. A bare "QVD_dt" is not longer than six, so it stays whole and the
// error quotes it. Relies on Usage throwing, as nothing is returned after the loop.
template <size_t N>
int Parse(const Named (&table)[N], std::string text, const char* prefix, const char* what,
          const std::string& choices) {
  if (text.size() > 6 && strncasecmp(text.c_str(), prefix, 6) == 0) text = text.substr(6);
  for (const Named& n : table)
    if (strcasecmp(text.c_str(), n.name) == 0) return n.number;
  Usage("unknown " + std::string(what) + " '" + text + "' (choose from " + choices + ")");
}

// A number that is not in the table comes back in decimal.
template <size_t N>
std::string NameOf(const Named (&table)[N], int number) {
  for (const Named& n : table)
    if (n.number == number) return n.name;
  return std::to_string(number);
}

template <size_t N>
std::string Choices(const Named (&table)[N]) {
  std::string out;
  for (const Named& n : table) out += (out.empty() ? "" : ", ") + std::string(n.name);
  return out;
}

}  // namespace

int ParseDeviceType(const std::string& text) {
  return Parse(kDeviceTypes, text, "QVD_dt", "device type", DeviceTypeChoices());
}
int ParseConnectionType(const std::string& text) {
  return Parse(kConnectionTypes, text, "QVD_ct", "connection type", ConnectionTypeChoices());
}
std::string DeviceTypeName(int type) { return NameOf(kDeviceTypes, type); }
std::string ConnectionTypeName(int type) { return NameOf(kConnectionTypes, type); }
std::string DeviceTypeChoices() { return Choices(kDeviceTypes); }
std::string ConnectionTypeChoices() { return Choices(kConnectionTypes); }
bool IsNetwork(int connection_type) {
  return connection_type == QVD_ctTCP || connection_type == QVD_ctETHERNET ||
         connection_type == QVD_ctWIFI;
}

std::string IpText(int address) {
  char text[QVD_IPv4_STRING_SIZE] = "";
  QVD_NumberToIP(static_cast<unsigned>(address), text);
  return text;
}

// Both texts are parsed before QVD_Open, so a wrong type is a usage error with no device touched.
// When opening fails, the throw leaves the constructor and ~Device does not run, so there is no
// close for a failed open.
Device::Device(const Selection& s) {
  const int type = ParseDeviceType(s.type);
  const int connection = ParseConnectionType(s.connection);
  const std::string id = s.id.empty() ? "ANY" : s.id;
  const int err = QVD_Open(type, connection, id.c_str(), &handle_);
  if (err == QVDE_DEVICE_NOT_FOUND)
    Fail("no device found (type " + DeviceTypeName(type) + ", connection " +
         ConnectionTypeName(connection) + ", id " + id + ")");
  Check(err, "cannot open the device");
}

Device::~Device() { QVD_Close(handle_); }

Register Resolve(const std::string& name) {
  Register r{name, 0, 0};
  if (QVD_NameToAddress(name.c_str(), &r.address, &r.type) != 0)
    Usage("unknown register name '" + name + "'");
  if (r.type == QVD_BYTE) Usage(name + " is a byte buffer, not a register with one value");
  return r;
}

// Reads the numeric registers in batches, then the strings one at a time, and puts each result at
// its register's own index. The first error ends the call at once, with the numbers of earlier
// batches left in values; a warning is remembered and reading goes on.
int TryReadAll(int handle, const std::vector<Register>& regs, std::vector<Value>* values,
               std::string* failed) {
  values->assign(regs.size(), Value{});
  // Points into the strings of regs, which must stay unchanged during the call.
  std::vector<const char*> names;
  // Maps batch position to index in regs: for AIN0, DEVICE_NAME_DEFAULT, AIN1 it holds 0 and 2, so
  // the second number goes to values[2].
  std::vector<size_t> where;
  for (size_t i = 0; i < regs.size(); i++) {
    if (regs[i].IsString()) continue;
    names.push_back(regs[i].name.c_str());
    where.push_back(i);
  }
  int worst = 0;
  // The library takes up to 1024 frames a call.
  for (size_t start = 0; start < names.size(); start += 1024) {
    const int count = static_cast<int>(std::min<size_t>(1024, names.size() - start));
    std::vector<double> numbers(count);
    int error_address = -2;
    const int err =
        QVD_multi_read_by_name(handle, count, &names[start], numbers.data(), &error_address);
    if (IsError(err)) {
      *failed = "cannot read";
      // The library reports an address, not a name. If it matches none in this batch, the message
      // stays "cannot read" without a name.
      for (size_t k = start; k < start + count; k++)
        if (regs[where[k]].address == error_address) *failed += " " + regs[where[k]].name;
      return err;
    }
    if (err != 0) worst = err;
    for (int k = 0; k < count; k++) (*values)[where[start + k]].number = numbers[k];
  }
  for (size_t i = 0; i < regs.size(); i++) {
    if (!regs[i].IsString()) continue;
    char text[QVD_STRING_MAX_SIZE + 1] = "";
    const int err = QVD_eReadNameString(handle, regs[i].name.c_str(), text);
    if (IsError(err)) {
      *failed = "cannot read " + regs[i].name;
      return err;
    }
    if (err != 0) worst = err;
    (*values)[i].text = text;
  }
  if (worst != 0) *failed = "read";
  return worst;
}

std::vector<Value> ReadAll(int handle, const std::vector<Register>& regs) {
  std::vector<Value> values;
  std::string failed;
  Check(TryReadAll(handle, regs, &values, &failed), failed);
  return values;
}

namespace {
// 64 characters hold any long long (at most 20) and any shortest-form double (at most 24), so the
// conversion cannot run out of room. T matters: a float 0.1 gives "0.1", but widened to double it
// gives 0.10000000149011612.
template <typename T>
std::string Shortest(T v) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, v);
  return std::string(text, result.ptr);
}
}  // namespace

std::string FormatDouble(double v) {
  // One spelling for NaN, whatever its sign bit.
  if (std::isnan(v)) return "nan";
  return Shortest(v);
}

std::string FormatValue(const Register& r, const Value& v) {
  if (r.IsString()) return v.text;
  // Goes through long long because the double form may pick an exponent: 100000 would print as
  // 1e+05.
  if (r.IsInteger()) return Shortest(static_cast<long long>(std::llround(v.number)));
  if (r.type == QVD_FLOAT32) return Shortest(static_cast<float>(v.number));
  return FormatDouble(v.number);
}

nlohmann::ordered_json JsonValue(const Register& r, const Value& v) {
  if (r.IsString()) return v.text;
  if (r.IsInteger()) return static_cast<long long>(std::llround(v.number));
  // Through the float's shortest text, so that JSON shows 2.5, not the
  // double nearest the float.
  if (r.type == QVD_FLOAT32) return std::strtod(FormatValue(r, v).c_str(), nullptr);
  return v.number;
}

void PrintJson(const nlohmann::ordered_json& j) {
  std::printf("%s\n",
              j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

namespace {
volatile sig_atomic_t g_stop_signal = 0;
void OnStopSignal(int signal) { g_stop_signal = signal; }
}  // namespace

void InstallSignalHandlers() {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Restarted, so that the library's own waits go on undisturbed; the
  // commands look at the flag between steps.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return g_stop_signal != 0; }
// Meaningful once StopRequested is true: SIGINT (2) gives 130, SIGTERM (15) gives 143.
int StopStatus() { return 128 + g_stop_signal; }

bool SleepUntil(long long deadline_us) {
  // In short steps: the signal may be delivered to one of the library's
  // threads, which leaves this sleep alone.
  const long long kStepUs = 20000;
  for (;;) {
    // Tested before the time, so a stop wins even when the deadline has already passed.
    if (StopRequested()) return false;
    // Recomputed each round, so a nanosleep cut short by a signal does no harm: 50 ms are slept as
    // about 20, 20 and 10.
    const long long left = deadline_us - QVD_GetHostTick();
    if (left <= 0) return true;
    const long long step = std::min(left, kStepUs);
    timespec ts = {static_cast<time_t>(step / 1000000), static_cast<long>(step % 1000000) * 1000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace qvd_tool
