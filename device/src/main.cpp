// qvd-device: serves emulated N-series devices until SIGINT or SIGTERM, or
// (qvd-device run ... -- PROGRAM) for the length of one program run.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "control.h"
#include "model_table.h"
#include "panel.h"
#include "qvd/device/bench.h"
#include "qvd/device/host.h"
#include "qvd/protocol/files.h"
#include "qvd/protocol/register_map.h"
#include "qvd_version.h"

namespace {

using qvd::device::Host;
using qvd::device::HostOptions;
using qvd::device::Model;

// Kept apart from 1, which Foreground and Run return when the devices cannot start.
constexpr int kUsageError = 2;
// As a shell reports a program it cannot find, or cannot execute.
constexpr int kNotFound = 127;
// Run chooses between this and kNotFound by the errno that a failed exec reports.
constexpr int kCannotExecute = 126;
// At this limit Milliseconds yields 1e9, far inside the range of long long.
constexpr double kMaxTimeout = 1e6;  // seconds: some 11 days

// The cast comes before the division, so 1500 ms gives 1.5 and not 1.
double Seconds(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000; }
// A timeout asked for is never rounded down to none.
std::chrono::milliseconds Milliseconds(double seconds) {
  // 0.0004 s rounds to 0 ms and is raised to 1, because 0 means no limit to these options; a plain
  // 0 stays 0.
  const long long ms = std::llround(seconds * 1000);
  return std::chrono::milliseconds(seconds > 0 && ms == 0 ? 1 : ms);
}
std::string FormatSeconds(double seconds) {
  char text[32];
  // %g leaves out trailing zeros, so a default of 30 reads "30" in the help and not "30.000000".
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// What the command line asks for, filled in stages: ParseOptions sets most of it, PlaceState adds
// where settings are stored, and Foreground or Run adds the registry directory just before
// Host::Start.
struct Options {
  HostOptions host;
  std::string state;
  bool state_given = false;
  // Tells a port that was asked for from the default, even when both are 502; run mode replaces
  // only the default by any free port.
  bool port_given = false;
  std::string registry_dir;  // run mode: where to register instead of a private directory
  bool panel = false;        // --panel [PORT]: the front panel on 127.0.0.1:PORT (0: any)
  int panel_port = 0;
};

// Goes to standard error, since in run mode standard output belongs to the program.
void Error(const std::string& message) {
  std::fprintf(stderr, "qvd-device: %s\n", message.c_str());
}

// Prints one prefixed line for each newline in the notes: "a\nb\n" gives two. Each note must end
// in a newline, as text after the last one is not printed.
void PrintNotes(const std::string& notes) {
  size_t start = 0;
  for (size_t end; (end = notes.find('\n', start)) != std::string::npos; start = end + 1)
    Error(notes.substr(start, end - start));
}

// What --help prints around the options, in the sections help2man reads.
constexpr char kUsage[] =
    "Usage: qvd-device [OPTIONS]\n"
    "  or:  qvd-device run [OPTIONS] -- PROGRAM [ARGS...]\n"
    "  or:  qvd-device control [--serial N] COMMAND\n";
constexpr char kDescription[] =
    "Emulated N-series data-acquisition devices (N2, N6, N6-Net) on emulated USB (Unix\n"
    "sockets) and loopback TCP. Without a command, serves until SIGINT or SIGTERM;\n"
    "'run' serves only PROGRAM, for its run (see qvd-device run --help); 'control'\n"
    "acts on running devices (faults, trace).";
// The exit statuses listed here restate the constants above and the returns of Foreground and Run,
// so a change to those needs one here too.
constexpr char kFooter[] =
    "Control commands:\n"
    "  qvd-device control [--serial N] COMMAND acts on the device of serial number N,\n"
    "  or on every device running in $QVD_DEVICE_DIR.\n"
    "\n"
    "  unplug           the device powers off, gone from every transport, until replug\n"
    "  replug           it powers up again, with its power-up settings\n"
    "  reboot           as SYSTEM_REBOOT: gone for the reboot time, then back\n"
    "  latency MS       each reply waits MS milliseconds; 0 ends it\n"
    "  drop N           the next N requests are carried out, their replies never sent\n"
    "  stall-stream MS  the stream channel takes nothing for MS milliseconds\n"
    "  edge LINE LEVEL  drives a digital line (FIO3, DIO0, ...) to LEVEL 0 or 1 now\n"
    "  trace on [FILE]  starts the trace, appending to FILE or the last trace file\n"
    "  trace off        stops it\n"
    "  status           one line per device: presence, faults, trace\n"
    "\n"
    "Environment:\n"
    "  QVD_DEVICE_DIR   where devices are registered, for the library's discovery and\n"
    "                   for control (default $XDG_RUNTIME_DIR/qvd-devices, else\n"
    "                   /tmp/qvd-devices-UID); run sets it for PROGRAM\n"
    "  XDG_RUNTIME_DIR  see QVD_DEVICE_DIR\n"
    "  XDG_STATE_HOME   power-up settings without --state go in\n"
    "                   $XDG_STATE_HOME/qvd-device (default ~/.local/state/qvd-device)\n"
    "\n"
    "Exit status:\n"
    "  0  served until SIGINT or SIGTERM; control: done\n"
    "  1  the devices could not start (a state file it must not use, a registry\n"
    "     directory it cannot use, a port taken); control: no device found, or one\n"
    "     refused\n"
    "  2  a bad option, argument or input file (bench, --state directory)\n"
    "  run ends with PROGRAM's status: 126 when it cannot be executed, 127 when it\n"
    "  cannot be found, 128+N when signal N ended it";
constexpr char kRunUsage[] = "Usage: qvd-device run [OPTIONS] -- PROGRAM [ARGS...]\n";
constexpr char kRunDescription[] =
    "Starts devices that only PROGRAM sees (a private registry, any free port,\n"
    "power-up settings in memory unless --state), runs PROGRAM with your terminal,\n"
    "stops the devices and exits with PROGRAM's status. SIGINT and SIGTERM are passed\n"
    "on to PROGRAM.";
constexpr char kRunFooter[] =
    "Environment:\n"
    "  QVD_DEVICE_DIR   set for PROGRAM to the devices' registry (--registry-dir, or a\n"
    "                   private directory under $TMPDIR or /tmp)\n"
    "\n"
    "Exit status:\n"
    "  PROGRAM's status; 126 when it cannot be executed, 127 when it cannot be found,\n"
    "  128+N when signal N ended it; 1 when the devices could not start; 2 for a bad\n"
    "  option, argument or input file";

// The usage lines first, then what the command does, as help2man reads them.
class UsageFirst : public CLI::Formatter {
 public:
  explicit UsageFirst(const char* usage) : usage_(usage) {}
  // CLI11 prints the description before the usage. Putting the usage lines in front of the
  // description and leaving make_usage empty turns that order round. The usage text ends in a
  // newline, so the one added here makes a blank line.
  std::string make_description(const CLI::App* app) const override {
    return usage_ + "\n" + app->get_description() + "\n";
  }
  std::string make_usage(const CLI::App*, std::string) const override { return ""; }

 private:
  std::string usage_;
};

// A number from low to high. CLI11's Range calls text that is no number at
// all "not in range"; this says which of the two it is.
template <typename T>
CLI::Validator InRange(T low, T high, T shown_high) {
  // Uses the stream's default format, so a high end of 1e6 shows as "1e+06".
  auto text = [](T v) {
    std::ostringstream out;
    out << v;
    return out.str();
  };
  // shown_high is what the message names, which may be lower than what is accepted; --serial uses
  // this to leave the numbers between the two to a later check.
  const std::string range = text(low) + " to " + text(shown_high);
  // The lambda copies the bounds and the range text, because CLI11 calls it during the parse,
  // after this function has returned.
  return CLI::Validator(
      [=](std::string& given) -> std::string {
        const char* p = given.c_str();
        char* end = nullptr;
        // strtoll and strtod skip leading white space, and on empty text they stop at its end as
        // if all had been read. Without this test " 5" would pass, and empty text would pass as 0.
        const bool blank = given.empty() || std::isspace(static_cast<unsigned char>(given[0]));
        // The conversions set errno on failure but do not clear it on success, so an old ERANGE
        // would otherwise be taken for theirs.
        errno = 0;
        if constexpr (std::is_integral_v<T>) {
          // Parsed as long long and compared before CLI11 converts to the option's type, so 70000
          // for a port is refused by its value and not cut down first.
          const long long v = std::strtoll(p, &end, 10);
          if (blank || *end) return given + " is not a whole number";
          if (errno == ERANGE || v < static_cast<long long>(low) ||
              v > static_cast<long long>(high))
            return given + " is not in range " + range;
        } else {
          const double v = std::strtod(p, &end);
          if (blank || *end) return given + " is not a number";
          // Written as a negated "inside" test so that NaN, which strtod accepts as "nan", is
          // refused; comparisons with NaN are false, so "below or above" would let it through.
          if (errno == ERANGE || !(v >= low && v <= high))
            return given + " is not in range " + range;
        }
        // To CLI11 an empty string from a validator means that the value is accepted.
        return "";
      },
      range);
}
template <typename T>
CLI::Validator InRange(T low, T high) {
  return InRange(low, high, high);
}

// Parses the options; returns -1 to go on, else the exit status.
int ParseOptions(std::vector<std::string> args, bool run_mode, Options* o) {
  // The options are parsed into locals that start at the defaults, and are copied into *o after
  // the parse has succeeded. CLI11 leaves the variable of an option that is not given as it was.
  CLI::App app{run_mode ? kRunDescription : kDescription, "qvd-device"};
  app.formatter(std::make_shared<UsageFirst>(run_mode ? kRunUsage : kUsage));
  app.footer(run_mode ? kRunFooter : kFooter);
  app.set_version_flag("--version", "qvd-device " QVD_VERSION_TEXT);
  std::string model = "N6";
  uint32_t serial = 0;
  int count = 1, port = 502;
  double firmware = 1.0290;
  std::vector<int> fails;
  // This default and those of the timeouts and the reboot time are read from HostOptions, so the
  // help text states the values really in force.
  int max_connections = o->host.limits.max_connections;
  double idle_timeout = Seconds(o->host.limits.idle_timeout);
  double frame_timeout = Seconds(o->host.limits.frame_timeout);
  bool unlimited_stream_rate = false;
  int latency = 0, reboot_time = static_cast<int>(o->host.reboot_time.count());
  std::string bench_file;
  std::vector<std::string> models;
  std::string listed;
  for (const qvd::device::ModelRow& r : qvd::device::ModelRows()) {
    // Builds a list such as "A, B or C". The first row is known by the still empty vector and the
    // last by its address, so ModelRows must give the same container on each call.
    listed += models.empty() ? "" : &r == &qvd::device::ModelRows().back() ? " or " : ", ";
    listed += r.name;
    models.push_back(r.name);
  }
  app.add_option("--model", model, listed + " (default " + model + ")")
      ->check(CLI::IsMember(models));
  // The type is spelled out because 4294967295 does not fit an int.
  app.add_option("--serial", serial, "serial number (of the first device)")
      // Above the largest, Host::Check says why; beyond 32 bits the number
      // would not even fit.
      ->check(InRange<long long>(1, 4294967295, Host::kMaxSerial));
  app.add_option("--firmware", firmware, "firmware version (default 1.0290)")
      ->check(InRange(0.0, 100.0));
  app.add_option("--state", o->state,
                 "power-up settings file; with --count, a directory of <serial>.json");
  app.add_option("--bench", bench_file, "bench file: wiring and input signals");
  app.add_option("--count", count, "number of devices")->check(InRange(1, 256));
  app.add_option("--port", port, "TCP port of the network interfaces (0: any free)")
      ->check(InRange(0, 65535));
  app.add_option("--fail-address", fails, "fail every access to the register at ADDR")
      ->check(InRange(0, 65535));
  app.add_option("--max-connections", max_connections,
                 "connections each interface accepts at once (default " +
                     std::to_string(max_connections) + "); more are closed at once")
      ->check(InRange(1, 65536));
  app.add_option("--idle-timeout", idle_timeout,
                 "seconds a connection may go without traffic (default " +
                     FormatSeconds(idle_timeout) + "; 0: no limit)")
      ->check(InRange(0.0, kMaxTimeout));
  app.add_option("--frame-timeout", frame_timeout,
                 "seconds a request may take to arrive once begun (default " +
                     FormatSeconds(frame_timeout) + "; 0: no limit)")
      ->check(InRange(0.0, kMaxTimeout));
  app.add_flag("--unlimited-stream-rate", unlimited_stream_rate,
               "for benchmarks only: streams may go beyond the model's rate limit, so that "
               "the device itself can be measured");
  app.add_option("--latency", latency,
                 "milliseconds each reply of the command channels waits (default 0)")
      ->type_name("MS")
      ->check(InRange(0, 600000));
  app.add_option("--trace", o->host.trace_file,
                 "append a line per request on the command channels to FILE (-: standard "
                 "output)")
      ->type_name("FILE");
  app.add_option(
         "--reboot-time", reboot_time,
         "milliseconds a rebooting device is gone (default " + std::to_string(reboot_time) + ")")
      ->check(InRange(0, 600000));
  // Kept as text, since the option may stand without a port. The text is then empty, the port
  // stays 0, and the option's count shows that the panel is wanted.
  std::string panel_port;
  app.add_option("--panel", panel_port,
                 "serve the front panel, a web page, on 127.0.0.1:PORT (none or 0: any free "
                 "port); its address, with a token, ends the ready line")
      ->type_name("[PORT]")
      ->expected(0, 1);
  // Foreground mode has no such option: it registers in the directory that RegistryDir gives.
  if (run_mode)
    app.add_option("--registry-dir", o->registry_dir,
                   "register the devices in DIR (created if missing), where qvd-device "
                   "control finds them, instead of a private directory")
        ->type_name("DIR");
  // CLI11's parse takes a vector of arguments in reverse order, last argument first.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::Success& e) {  // --help or --version
    // Success derives from ParseError, so its handler has to come first. Here exit prints the help
    // or version text and returns 0.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    Error(e.what());
    std::fprintf(stderr, "Run 'qvd-device%s --help' for the options.\n", run_mode ? " run" : "");
    return kUsageError;
  }
  // IsMember has already limited the name to the table's rows. The model must be set before the
  // bench file is read further down, because the file is parsed for it.
  qvd::device::ParseModel(model, &o->host.device.model);
  o->host.device.serial = serial;
  o->host.count = count;
  o->host.device.firmware = firmware;
  o->host.port = port;
  o->host.limits.max_connections = max_connections;
  o->host.limits.idle_timeout = Milliseconds(idle_timeout);
  o->host.limits.frame_timeout = Milliseconds(frame_timeout);
  o->host.device.unlimited_stream_rate = unlimited_stream_rate;
  o->host.latency = std::chrono::milliseconds(latency);
  o->host.reboot_time = std::chrono::milliseconds(reboot_time);
  // The trace outlives a run's working directory changes.
  if (!o->host.trace_file.empty() && o->host.trace_file != "-")
    o->host.trace_file = std::filesystem::absolute(o->host.trace_file).string();
  o->port_given = app.count("--port") > 0;
  o->panel = app.count("--panel") > 0;
  if (!panel_port.empty()) {
    char* end = nullptr;
    const long p = std::strtol(panel_port.c_str(), &end, 10);
    // "80x" stops the conversion at the x, and text without digits leaves end at its start; both
    // are refused along with numbers outside the port range.
    if (*end || end == panel_port.c_str() || p < 0 || p > 65535) {
      Error("--panel: the port must be a number from 0 to 65535, not \"" + panel_port + "\"");
      return kUsageError;
    }
    o->panel_port = static_cast<int>(p);
  }
  o->state_given = app.count("--state") > 0;
  const auto& map = qvd::proto::RegisterMap::Builtin();
  for (int a : fails) {
    // The range check on the option admits any 16-bit address; this one also asks that a register
    // starts there, so a mistyped address ends the start instead of having no effect.
    if (!map.AtAddress(a)) {
      Error("--fail-address " + std::to_string(a) + ": no register starts at this address");
      return kUsageError;
    }
  }
  o->host.device.fail_addresses = fails;
  // Runs once the options above are in place. The bench and run mode's free port are filled in
  // after it, so it does not see them.
  if (std::string error; !Host::Check(o->host, &error)) {
    Error(error);
    return kUsageError;
  }
  if (!bench_file.empty()) {
    std::string error;
    o->host.device.bench = qvd::device::Bench::FromFile(bench_file, &error, o->host.device.model);
    if (!o->host.device.bench) {
      Error(error);
      return kUsageError;
    }
  }
  // Parallel runs must not meet on one port: a run's private registry
  // tells the program where its device listens.
  if (run_mode && !o->port_given) o->host.port = 0;
  // Not 0, because 0 is the status that --help and --version end with.
  return -1;
}

// Where power-up settings live: as asked, else per user in foreground mode,
// else (run mode) in memory only. Returns -1 to go on, else the exit status.
int PlaceState(Options* o, bool run_mode) {
  std::string dir;
  if (o->state_given) {
    // What --state names may be new, but the directory it goes in must be
    // there: a typo never makes directories (as root, anywhere).
    std::string given = o->state;
    while (given.size() > 1 && given.back() == '/') given.pop_back();
    // Trailing slashes have to be gone by now: the parent of "states/" would be "states" itself,
    // which may not exist yet. "states" has an empty parent, which stands for the working
    // directory.
    std::string parent = std::filesystem::path(given).parent_path().string();
    if (parent.empty()) parent = ".";
    struct stat st;
    // Stays empty when the parent is a directory; stat follows links, so a link to a directory
    // will do.
    std::string why;
    if (stat(parent.c_str(), &st) != 0)
      why = errno == ENOENT ? "does not exist" : std::strerror(errno);
    else if (!S_ISDIR(st.st_mode))
      why = "is not a directory";
    if (!why.empty()) {
      Error("--state " + o->state + ": the directory " + parent + " " + why);
      return kUsageError;
    }
    // A single device gets the path as its file, and nothing is created here; with more devices
    // the same path is a directory that holds one file for each.
    if (o->host.count == 1) {
      o->host.device.state_file = o->state;
      return -1;
    }
    dir = given;
    o->host.state_dir = dir;
    // Makes the last part of the path alone, open to its owner only. A directory left from an
    // earlier run gives EEXIST and is used again.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      Error("cannot create " + dir + ": " + std::strerror(errno));
      return 1;
    }
    return -1;
  }
  // With neither a state file nor a directory set, the settings stay in memory. The same happens
  // further down when both environment variables are missing or empty.
  if (run_mode) return -1;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && *xdg)
    dir = std::string(xdg) + "/qvd-device";
  else if (home && *home)
    dir = std::string(home) + "/.local/state/qvd-device";
  else
    return -1;
  o->host.state_dir = dir;
  // With an error_code create_directories reports failure here instead of throwing; a directory
  // that already exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    Error("cannot create " + dir + ": " + ec.message());
    return 1;
  }
  // Our own directory: what a device killed mid-save left in it goes. A
  // directory the user chose is left alone, as a file of theirs could match.
  qvd::proto::RemoveStaleTemporaries(dir);
  return -1;
}

void RaiseFileLimit() {
  // Every device holds up to six listeners (a command and a stream one per
  // interface) plus its connections.
  rlimit r;
  // 256 devices with six listeners each need 1536 descriptors, more than a soft limit of 1024
  // allows. A process may raise its soft limit to the hard one without privileges. A failure is
  // ignored and leaves the old limit. A program started by Run inherits the raised one.
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

sigset_t BlockSignals() {
  // Blocked before any thread starts, so that only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Lets Run learn of its program's end from the same sigwait that brings the other two signals;
  // Foreground passes over it.
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int Foreground(Options& o) {
  o.host.registry_dir = qvd::proto::RegistryDir();
  std::string error, notes;
  if (!qvd::proto::EnsureRegistryDir(o.host.registry_dir, &error)) {
    Error(error);
    return 1;
  }
  // Has to come before Host::Start, since threads inherit the mask of the thread that creates
  // them.
  const sigset_t signals = BlockSignals();
  Host host;
  const bool ok = host.Start(o.host, &error, &notes);
  // Notes are printed whether or not the start succeeded, and before the error, so that they can
  // help explain it.
  PrintNotes(notes);
  if (!ok) {
    Error(error);
    return 1;
  }
  // Built on the running host and declared after it, so it is also destroyed first.
  qvd::device::Panel panel(host);
  if (o.panel && !panel.Start(o.panel_port, &error)) {
    Error(error);
    host.Stop();
    return 1;
  }
  // The panel's address goes last, so that what reads the rest reads on.
  const std::string at = o.panel ? ", panel " + panel.url() : "";
  for (size_t i = 0; i < host.records().size(); ++i)
    std::printf("qvd-device: %s%s\n", host.ReadyLine(i).c_str(), at.c_str());
  std::printf("qvd-device: press Ctrl+C to stop\n");
  // Standard output to a pipe is fully buffered, so without this a script waiting for the ready
  // lines would not see them while the devices run.
  std::fflush(stdout);
  int sig = 0;
  // Ends at SIGINT or SIGTERM, or if sigwait itself fails.
  while (sigwait(&signals, &sig) == 0 && sig == SIGCHLD) {
  }
  panel.Stop();
  host.Stop();
  return 0;
}

// Serves the devices for one program's run and returns its exit status. The order is: registry
// directory, blocked signals, host and panel, fork, wait, stop, and last the removal of a private
// directory.
int Run(Options& o, const std::vector<std::string>& program) {
  const bool private_dir = o.registry_dir.empty();
  std::string dir = o.registry_dir;
  if (private_dir) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvd-run-XXXXXX";
    // mkdtemp replaces the X's in the string itself, so afterwards `pattern` holds the path of the
    // new directory, which only its owner can enter.
    if (!mkdtemp(pattern.data())) {
      Error("cannot create a private registry directory: " + std::string(std::strerror(errno)));
      return 1;
    }
    dir = pattern;
  } else if (std::string error; !qvd::proto::EnsureRegistryDir(dir, &error)) {
    Error(error);
    return 1;
  }
  o.host.registry_dir = dir;
  const sigset_t signals = BlockSignals();
  // Stays 1 on the paths where the devices, the panel or the fork fail.
  int status = 1;
  {
    // This block ends the life of the host and the panel before the registry directory is removed.
    Host host;
    std::string error, notes;
    bool ok = host.Start(o.host, &error, &notes);
    PrintNotes(notes);
    qvd::device::Panel panel(host);
    // The assignment inside the condition turns `ok` false when the panel fails, so that the
    // branch below reports its error; the host is already up by then and is stopped here.
    if (ok && o.panel && !(ok = panel.Start(o.panel_port, &error))) host.Stop();
    // Standard output is the program's.
    if (ok && o.panel) std::fprintf(stderr, "qvd-device: panel %s\n", panel.url().c_str());
    if (!ok) {
      Error(error);
    } else {
      // Everything the child needs is made before fork: other threads may
      // hold locks that the child would never see released.
      std::vector<char*> argv;
      // exec takes pointers to non-const char but does not write through them. They point into
      // `program`, which outlives the call.
      for (const std::string& a : program) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      const std::string dir_var = "QVD_DEVICE_DIR=" + dir;
      std::vector<char*> envp;
      // An inherited QVD_DEVICE_DIR is left out, because with two entries of one name the program
      // could find the old one. 15 is the length of the name with its equals sign.
      for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QVD_DEVICE_DIR=", 15) != 0) envp.push_back(*e);
      envp.push_back(const_cast<char*>(dir_var.c_str()));
      envp.push_back(nullptr);
      // A failed exec sends its errno back through a close-on-exec pipe;
      // end of file says the program runs.
      int report[2] = {-1, -1};
      // Without a pipe the program is still started. There is then no report to read, and a failed
      // exec shows as the child's own exit status, kNotFound.
      if (pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;
      qvd::UniqueFd report_in(report[0]), report_out(report[1]);
      // Sends out text still buffered here, so that it comes before the program's own output.
      std::fflush(nullptr);
      const pid_t child = fork();
      if (child == 0) {
        // The signal mask survives exec; left blocked, SIGINT and SIGTERM passed on to the program
        // would not reach it.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        signal(SIGPIPE, SIG_DFL);  // ignored here, which exec would pass on
        // Searches PATH as a shell does, and returns only when it has failed.
        execvpe(argv[0], argv.data(), envp.data());
        const int e = errno;
        (void)!write(report_out.get(), &e, sizeof e);
        // _exit skips the exit handlers and stream flushing, which belong to the parent and must
        // not run a second time in its copy.
        _exit(kNotFound);
      }
      // The parent's copy of the write end must be closed, or the read below would not reach end
      // of file once the program runs.
      report_out.Reset();
      int exec_error = 0;
      ssize_t got = 0;
      if (child > 0 && report_in) {
        do {
          // Blocks until exec has succeeded or failed: 0 bytes mean that the program runs, a whole
          // int is the errno of the failure.
          got = read(report_in.get(), &exec_error, sizeof exec_error);
        } while (got < 0 && errno == EINTR);
      }
      if (child < 0) {
        Error(std::string("cannot start the program: ") + std::strerror(errno));
      } else if (got == sizeof exec_error) {
        Error("cannot run " + program[0] + ": " + std::strerror(exec_error));
        // The child has given its report and is exiting; this collects it so that no zombie is
        // left while the devices stop.
        waitpid(child, nullptr, 0);
        // A missing file or path component gives 127; other errors, such as EACCES for a file
        // without execute permission, give 126.
        status = exec_error == ENOENT || exec_error == ENOTDIR ? kNotFound : kCannotExecute;
      } else {
        // Wait for the program; pass SIGINT and SIGTERM on to it.
        for (;;) {
          int sig = 0;
          if (sigwait(&signals, &sig) != 0) continue;
          if (sig != SIGCHLD) {
            // Passing the signal on does not end the wait. The devices stay up until the program
            // itself ends, so it can still use them while it shuts down.
            kill(child, sig);
            continue;
          }
          int ws = 0;
          // SIGCHLD also comes when the child is stopped or continued. WNOHANG then returns 0 and
          // the loop goes on waiting, where a blocking call would leave later signals unforwarded.
          const pid_t done = waitpid(child, &ws, WNOHANG);
          if (done == child) {
            // An exit with 3 gives 3, and an end by signal 9 gives 128 + 9 = 137.
            status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            break;
          }
        }
      }
    }
    panel.Stop();
    host.Stop();
  }
  // A directory given is the caller's: only the records and sockets go.
  std::error_code ec;
  // The error code keeps a failed removal from throwing; it is ignored, so the program's status is
  // returned all the same.
  if (private_dir) std::filesystem::remove_all(dir, ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (a trace piped to head, a client gone) is an
  // error to handle where it happens, never the end of every device here.
  signal(SIGPIPE, SIG_IGN);
  // Leaves out argv[0], so that args[0] is the command word if there is one.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "control")
    return qvd::device::RunControl(std::vector<std::string>(args.begin() + 1, args.end()));
  const bool run_mode = !args.empty() && args[0] == "run";
  std::vector<std::string> program;
  if (run_mode) {
    args.erase(args.begin());
    // The first "--" is the border: in "run --count 2 -- prog --help" the help flag is the
    // program's and is not looked at here.
    auto dashes = std::find(args.begin(), args.end(), "--");
    const bool help = std::find(args.begin(), dashes, "--help") != dashes ||
                      std::find(args.begin(), dashes, "-h") != dashes;
    // With help asked for, no program is required; the flag stays in the arguments and
    // ParseOptions prints the text.
    if (!help) {
      // Refuses both a missing "--" and one with nothing after it, so Run can rely on program[0].
      if (dashes == args.end() || dashes + 1 == args.end()) {
        Error("usage: qvd-device run [OPTIONS] -- PROGRAM [ARGS...]");
        return kUsageError;
      }
      // The program's words are copied before the erase, which destroys them in `args`.
      program.assign(dashes + 1, args.end());
      args.erase(dashes, args.end());
    }
  }
  Options o;
  // A status of 0 or more ends the process here, so --help returns before PlaceState can create a
  // directory.
  if (int status = ParseOptions(args, run_mode, &o); status >= 0) return status;
  if (int status = PlaceState(&o, run_mode); status >= 0) return status;
  // Done before the host opens its listeners, which count against the limit.
  RaiseFileLimit();
  return run_mode ? Run(o, program) : Foreground(o);
}
