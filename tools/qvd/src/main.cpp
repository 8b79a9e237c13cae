// qvd: the common device tasks from the shell, over the QuvaneM C API.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "commands.h"

namespace {

using namespace qvd_tool;

// GNU-style help, as help2man reads it: the usage lines first, then what
// the command does, its arguments and options, and the footer's sections.
class Help : public CLI::Formatter {
 public:
  // Keyed by the App's address, so the App has to stay in place until its help is printed. A
  // second call for the same App replaces the first text.
  void SetUsage(const CLI::App* app, std::string usage) { usage_[app] = std::move(usage); }
  // The whole text; the description itself is the line in the list of
  // commands.
  void SetText(const CLI::App* app, std::string text) { text_[app] = std::move(text); }
  // Puts the usage first, then the text, arguments, options, commands and footer. An App with no
  // entry falls back on CLI11's usage line and its own description, so a newly added subcommand
  // has help before its texts are written. The "\n" put before the text makes the blank line,
  // provided the usage string ends with a newline of its own.
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    // CLI11 uses this mode to print a subcommand inside its parent's help; the texts set here are
    // left out of it.
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    const auto u = usage_.find(app);
    std::string out = u != usage_.end() ? u->second : make_usage(app, name);
    const auto t = text_.find(app);
    out += "\n" + (t != text_.end() ? t->second : app->get_description() + "\n");
    out += make_positionals(app);
    out += make_groups(app, mode);
    out += make_subcommands(app, mode);
    out += make_footer(app);
    return out;
  }

 private:
  std::map<const CLI::App*, std::string> usage_, text_;
};

const char* const kDeviceUsage = "[--type TYPE] [--connection CONN] [--id ID]";

// Built at run time because the choices come from the same tables the parsers search, so help and
// parser cannot drift apart.
std::string DeviceHelp() {
  return "Device selection (the default opens any device):\n"
         "  --type TYPE        " +
         DeviceTypeChoices() +
         "; DEMO is the library's in-process\n"
         "                     emulated device, which needs no qvd-device\n"
         "  --connection CONN  " +
         ConnectionTypeChoices() +
         "; ANY tries USB, then Ethernet, then WiFi\n"
         "  --id ID            ANY, a serial number, an IPv4 address the device holds, or its "
         "name\n"
         "  TYPE and CONN are taken in any case, with or without their library prefix\n"
         "  (QVD_dtN6, QVD_ctUSB).\n";
}

const char* const kEnvironmentHelp =
    "Environment:\n"
    "  QVD_DEVICE_DIR     where devices are found: the directory in which qvd-device\n"
    "                     registers them (default $XDG_RUNTIME_DIR/qvd-devices, or\n"
    "                     /tmp/qvd-devices-UID without XDG_RUNTIME_DIR)\n";

const char* const kStatusCommon =
    "  0    success\n"
    "  1    the library or the device failed or refused; no device found\n"
    "  2    usage: a bad option or argument, an unknown register name, a value the\n"
    "       register cannot take, a file that cannot be used; found before anything\n"
    "       is sent to a device\n";
const char* const kStatusStream =
    "  3    qvd stream: the stream ended as asked, but the device skipped scans\n"
    "       (placeholders)\n";
const char* const kStatusStop =
    "  130  stopped by Ctrl+C (SIGINT), 143 by SIGTERM; what was read is written first\n";

// stream adds status 3, and stops adds 130 and 143. The common part is always there: list, info,
// read and write pass false twice, watch passes false and true, stream passes true twice.
std::string StatusHelp(bool stream, bool stops) {
  return std::string("Exit status:\n") + kStatusCommon + (stream ? kStatusStream : "") +
         (stops ? kStatusStop : "");
}

// Binds three options to the fields of s, which CLI11 fills while parsing, so s has to live at
// least that long. An option that is not given leaves its field at "ANY". option_text replaces the
// type note CLI11 would otherwise print after the option's name.
void AddSelection(CLI::App* app, Selection* s) {
  app->add_option("--type", s->type, "device type (default ANY)")->option_text("TYPE");
  app->add_option("--connection", s->connection, "connection type (default ANY)")
      ->option_text("CONN");
  app->add_option("--id", s->id, "identifier (default ANY)")->option_text("ID");
}

// Holds the options of each command in one place. The parser fills the part of the command that
// was chosen, and main passes that part on to its Run function; the rest keeps its defaults.
struct Commands {
  ListOptions list;
  InfoOptions info;
  ReadOptions read;
  WriteOptions write;
  WatchOptions watch;
  StreamOptions stream;
  ScriptOptions script;
};

std::string Version() { return std::string("qvd ") + QVD_TOOL_VERSION; }

}  // namespace

// Works in four steps: declare the commands and bind their options to c, set the help texts,
// parse, and run the command chosen. A parse error ends with kUsage before a command starts. After
// that the command's return value is the exit status, or the status carried by the Failure it
// throws.
int main(int argc, char** argv) {
  CLI::App app{"the common tasks of a device from the shell", "qvd"};
  auto help = std::make_shared<Help>();
  // Set before the subcommands are added, because CLI11 copies the parent's formatter and help
  // flag into a subcommand when it is created. Set later, each command's help would come out in
  // CLI11's default layout.
  app.formatter(help);
  app.get_formatter()->column_width(26);
  app.set_version_flag("--version", Version(), "print the version and exit");
  app.set_help_flag("-h,--help", "print this help and exit");
  // Demands exactly one command, so "qvd" alone is a parse error; the handler below words the
  // message.
  app.require_subcommand(1);
  app.failure_message(CLI::FailureMessage::simple);
  // The options below hold addresses inside c, so it must be neither moved nor destroyed before
  // parsing is over.
  Commands c;

  CLI::App* list = app.add_subcommand("list", "list the devices found");
  CLI::App* info = app.add_subcommand("info", "print the identity of a device");
  CLI::App* read = app.add_subcommand("read", "read registers");
  CLI::App* write = app.add_subcommand("write", "write registers");
  CLI::App* watch = app.add_subcommand("watch", "show registers live, redrawn in place");
  CLI::App* stream = app.add_subcommand("stream", "stream registers to standard output");
  CLI::App* script = app.add_subcommand("script", "device scripts: qvd script upload");
  CLI::App* upload = script->add_subcommand("upload", "upload a Lua script, run it, follow it");
  // Without this, "qvd script" would parse without error, match none of the tests at the end of
  // main and exit with no message.
  script->require_subcommand(1);
  for (CLI::App* sub : {list, info, read, write, watch, stream, script, upload})
    sub->group("Commands");

  // These lines are kept in variables because each is shown in its command's own help and again,
  // after "or:", in the help of qvd itself. They are plain text that nothing checks against the
  // options declared below, so a changed option needs its line changed too.
  const std::string usage_list = "qvd list [--type TYPE] [--connection CONN] [--json]";
  const std::string usage_info = std::string("qvd info ") + kDeviceUsage + " [--json]";
  const std::string usage_read = std::string("qvd read ") + kDeviceUsage + " [--json] NAME...";
  const std::string usage_write = std::string("qvd write ") + kDeviceUsage + " NAME=VALUE...";
  const std::string usage_watch =
      std::string("qvd watch ") + kDeviceUsage + " [--interval MS] [--count N] [--json] NAME...";
  const std::string usage_stream = std::string("qvd stream ") + kDeviceUsage +
                                   " --rate HZ [--scans N | --seconds S] [--format csv|binary]"
                                   " [--scans-per-read N] [--no-header] [--json] NAME...";
  const std::string usage_upload =
      std::string("qvd script upload ") + kDeviceUsage + " [--run [--follow]] FILE";
  help->SetUsage(
      &app, "Usage: " + usage_list + "\n  or:  " + usage_info + "\n  or:  " + usage_read +
                "\n  or:  " + usage_write + "\n  or:  " + usage_watch + "\n  or:  " + usage_stream +
                "\n  or:  " + usage_upload + "\n  or:  qvd COMMAND --help\n  or:  qvd --version\n");
  help->SetText(&app,
                "Reads, writes, watches and streams the registers of Quvane N-series\n"
                "data-acquisition devices by name, and uploads Lua scripts to them, through\n"
                "the QuvaneM library. Register names are the register map's (AIN0, DAC1,\n"
                "FIO3, SERIAL_NUMBER, ...). Messages go to standard error as \"qvd: ...\".\n");
  help->SetUsage(list, "Usage: " + usage_list + "\n");
  help->SetUsage(info, "Usage: " + usage_info + "\n");
  help->SetUsage(read, "Usage: " + usage_read + "\n");
  help->SetUsage(write, "Usage: " + usage_write + "\n");
  help->SetUsage(watch, "Usage: " + usage_watch + "\n");
  help->SetUsage(stream, "Usage: " + usage_stream + "\n");
  // upload is script's one subcommand, so script shows upload's usage line as its own.
  help->SetUsage(script, "Usage: " + usage_upload + "\n");
  help->SetUsage(upload, "Usage: " + usage_upload + "\n");

  // Passes true twice to StatusHelp, since the top-level help covers the statuses of all the
  // commands.
  app.footer("\n" + DeviceHelp() +
             "\n"
             "Each command's --help tells more: what it prints, its options, its JSON.\n"
             "\n" +
             kEnvironmentHelp + "\n" + StatusHelp(true, true) +
             "\n"
             "Examples:\n"
             "  qvd list                                     the devices found\n"
             "  qvd write DAC0=2.5                           DAC0 to 2.5 V\n"
             "  qvd read --json AIN0 AIN1                    two inputs, as JSON\n"
             "  qvd watch AIN0 FIO0                          two registers, live\n"
             "  qvd stream --rate 1000 --seconds 10 AIN0     ten seconds of scans, as CSV\n"
             "  qvd script upload --run --follow blink.lua   run a script, show its output\n"
             "  qvd-device run -- qvd info                   against an emulated device\n");

  // list
  help->SetText(list,
                "Lists every device connection the library finds: one line each with the\n"
                "device type, the connection type, the serial number, the IPv4 address (\"-\"\n"
                "over USB), the firmware version and the device's name, under a line of\n"
                "column titles. A device reachable over USB and Ethernet is listed twice.\n");
  // Bound here and not through AddSelection, because listing takes no --id. DEMO still gets
  // through the parser as text; RunList refuses it.
  list->add_option("--type", c.list.type, "only devices of TYPE (default ANY; not DEMO)")
      ->option_text("TYPE");
  list->add_option("--connection", c.list.connection, "only connections of CONN (default ANY)")
      ->option_text("CONN");
  list->add_flag("--json", c.list.json,
                 "print a JSON array of objects with the keys type, connection, serial, "
                 "address (null over USB), firmware and name");
  // The extra line follows the common statuses because an empty result counts as a failure for
  // this command.
  list->footer("\n" + DeviceHelp() + "\n" + kEnvironmentHelp + "\n" + StatusHelp(false, false) +
               "  Finding no device is status 1 (with --json, after printing []).\n");

  // info
  help->SetText(info,
                "Opens a device and prints what it is, one \"KEY: VALUE\" line each: type,\n"
                "connection, serial, address (\"IP port PORT\", or \"-\" over USB), max packet,\n"
                "name, product id, hardware version, firmware version, bootloader version and\n"
                "hardware installed (the options' bits, then their names).\n");
  AddSelection(info, &c.info.selection);
  info->add_flag("--json", c.info.json,
                 "print one JSON object with the keys type, connection, serial, address, port "
                 "(null over USB), max_packet_bytes, name, product_id, hardware_version, "
                 "firmware_version, bootloader_version and hardware_installed");
  info->footer("\n" + DeviceHelp() + "\n" + kEnvironmentHelp + "\n" + StatusHelp(false, false));

  // read
  help->SetText(read,
                "Reads the registers named and prints one \"NAME: VALUE\" line each, in the\n"
                "order given: integers in decimal, floats in the shortest form that reads\n"
                "back as the same float32, strings as they are. The numeric registers are\n"
                "read in one batch.\n");
  AddSelection(read, &c.read.selection);
  read->add_flag("--json", c.read.json, "print one JSON object: {\"NAME\": VALUE, ...}");
  // A required vector takes one name or more. The blank in option_text is deliberate: CLI11 prints
  // any text that is not empty in place of its own type and "REQUIRED" notes, and an empty one
  // would bring those back.
  read->add_option("NAME", c.read.names, "register names")->required()->option_text(" ");
  read->footer("\n" + DeviceHelp() + "\n" + kEnvironmentHelp + "\n" + StatusHelp(false, false));

  // write
  help->SetText(write,
                "Writes each VALUE to the register NAME, in the order given, and prints\n"
                "nothing. VALUE is a number (a whole one for an integer register, within its\n"
                "type's range), a constant the register map names for that register (such as\n"
                "STREAM_CLOCK_SOURCE=EXTERNAL), or the text of a string register (at most 50\n"
                "bytes). Every NAME=VALUE is checked before anything is written; the device\n"
                "then checks its own limits; a refusal names the register, and the writes\n"
                "before it stay done.\n");
  AddSelection(write, &c.write.selection);
  // Each argument is stored whole, as one string; the parser does not split it at the "=" sign.
  write->add_option("NAME=VALUE", c.write.assignments, "registers and their values")
      ->required()
      ->option_text(" ");
  write->footer("\n" + DeviceHelp() + "\n" + kEnvironmentHelp + "\n" + StatusHelp(false, false));

  // watch
  help->SetText(watch,
                "Reads the registers named every interval until Ctrl+C (or --count updates).\n"
                "On a terminal, one line each, \"NAME  VALUE\", redrawn in place with ANSI\n"
                "codes and cut to the terminal's width. Otherwise one line per update: the\n"
                "seconds since the first read (three decimals), then \" NAME=VALUE\" for each\n"
                "register. A read that fails after the first one is shown in place of the\n"
                "values (\"error: TEXT (code N)\") and the watch goes on: the library\n"
                "reconnects a device that comes back.\n");
  AddSelection(watch, &c.watch.selection);
  // Accepts 10 ms up to one hour (3600000 ms); anything outside is a parse error, found before a
  // device is opened.
  watch->add_option("--interval", c.watch.interval_ms, "milliseconds between updates (default 500)")
      ->option_text("MS")
      ->check(CLI::Range(10, 3600000));
  // Starts at 1 because 0 in WatchOptions stands for "until stopped": that is asked for by leaving
  // the option out, and "--count 0" is refused. The LL bounds make the check work in long long,
  // like the field; an int range could not hold 1LL << 62, which is 4611686018427387904.
  watch->add_option("--count", c.watch.count, "stop after N updates, with status 0")
      ->option_text("N")
      ->check(CLI::Range(1LL, 1LL << 62));
  watch->add_flag("--json", c.watch.json,
                  "one JSON object a line, never redrawn: {\"time\": SECONDS, \"values\": "
                  "{\"NAME\": VALUE, ...}}, or {\"time\": SECONDS, \"error\": TEXT}");
  watch->add_option("NAME", c.watch.names, "register names")->required()->option_text(" ");
  watch->footer("\n" + DeviceHelp() + "\n" + kEnvironmentHelp + "\n" + StatusHelp(false, true));

  // stream
  help->SetText(
      stream,
      "Streams the registers named (the scan list, in order) at HZ scans per\n"
      "second and writes the scans to standard output, until N scans or S seconds\n"
      "(the device's rate times S) are written, or until Ctrl+C. Ctrl+C stops the\n"
      "stream, writes and flushes every scan already read, and prints the summary.\n"
      "\n"
      "Formats:\n"
      "  csv     a line of the names joined by commas (unless --no-header), then one\n"
      "          line per scan: the values joined by commas, each in the shortest\n"
      "          form that reads back as the same double\n"
      "  binary  no header; per scan, each value as a little-endian IEEE 754\n"
      "          float64 (8 bytes) in scan-list order: 8 x NAMES bytes a scan;\n"
      "          refused when standard output is a terminal\n"
      "  A scan the device skipped (its buffer overflowed) is written in its place\n"
      "  with every value nan (csv) or NaN (binary), and counted.\n"
      "\n"
      "Standard error: first \"qvd: streaming NAMES at RATE Hz (asked HZ Hz), K scans\n"
      "per read\"; while it runs, when standard error is a terminal, a progress line\n"
      "(a bar when the end is known).\n"
      "\n"
      "Summary: at the end, on standard error, one \"qvd: KEY: VALUE\" line each:\n"
      "  ended              done, interrupted, \"device error: TEXT\" or \"output error: TEXT\"\n"
      "  scans written      N: the scans on standard output\n"
      "  placeholder scans  N: those of them that the device skipped\n"
      "  scan rate          \"R Hz (asked HZ Hz)\": R is the rate the device makes\n"
      "  received           \"X scans/s over T s\": as the library handed them over\n"
      "  device backlog     \"B at the end, M at most\": scans still in the device\n"
      "  library backlog    \"B at the end, M at most\": scans the library held, never\n"
      "                     written\n"
      "\n"
      "A stream that brings no scans for 10 s (or 4 reads' time, if longer) ends\n"
      "with a device error.\n");
  AddSelection(stream, &c.stream.selection);
  // Required, so the default rate of 0 is not used for a stream whose rate was simply forgotten.
  stream->add_option("--rate", c.stream.rate, "scans per second asked for")
      ->option_text("HZ")
      ->required();
  // Kept in a variable so that --seconds can exclude it. As with --count, 0 means "not given", so
  // the range begins at 1.
  CLI::Option* scans = stream->add_option("--scans", c.stream.scans, "stop after N scans")
                           ->option_text("N")
                           ->check(CLI::Range(1LL, 1LL << 62));
  // Giving both limits is a parse error, whichever comes first. Giving neither leaves both fields
  // at 0.
  stream->add_option("--seconds", c.stream.seconds, "stop after S seconds' worth of scans")
      ->option_text("S")
      ->excludes(scans);
  // Compared exactly as typed, so "CSV" in capitals is refused, unlike the device and connection
  // types, which ignore case.
  stream->add_option("--format", c.stream.format, "csv (default) or binary")
      ->option_text("csv|binary")
      ->check(CLI::IsMember({"csv", "binary"}));
  // 0 is reserved for "chosen from the rate", so the smallest number accepted is 1.
  stream
      ->add_option("--scans-per-read", c.stream.scans_per_read,
                   "scans the library hands over at a time (default: a twentieth of a "
                   "second's worth, at least 1)")
      ->option_text("N")
      ->check(CLI::Range(1, 1000000));
  // Needs a callback because the flag turns a field off: header starts true, and the flag's
  // presence makes it false. The number CLI11 passes in is not used.
  stream->add_flag(
      "--no-header", [&c](int64_t) { c.stream.header = false; }, "csv: no line of names");
  stream->add_flag("--json", c.stream.json,
                   "the summary as one JSON object on standard error, with the keys ended, "
                   "error (when there was one), scans_written, placeholder_scans, scan_rate_hz, "
                   "asked_rate_hz, scans_per_read, seconds, received_scans_per_second, "
                   "device_backlog and library_backlog ({\"end\": B, \"max\": M}); no start line");
  stream->add_option("NAME", c.stream.names, "register names")->required()->option_text(" ");
  stream->footer("\n" + DeviceHelp() + "\n" + kEnvironmentHelp + "\n" + StatusHelp(true, true));

  // script upload
  help->SetText(upload,
                "Uploads the Lua script in FILE (text of at most 32767 bytes) to the device\n"
                "through LUA_SOURCE_SIZE and LUA_SOURCE_WRITE. A script that runs goes on\n"
                "until --run starts the new one in its place. --follow turns on its debug\n"
                "output (LUA_DEBUG_ENABLE) and copies what it prints to standard output as it\n"
                "comes, until the script ends (status 0; status 1 when it ended with \"Script\n"
                "error:\" or \"Script stopped:\") or Ctrl+C, which leaves it running.\n");
  help->SetText(script, "Device scripts. qvd script upload --help tells more.\n");
  AddSelection(upload, &c.script.selection);
  // Kept in a variable so that --follow can name it as a condition: "--follow" without "--run" is
  // a parse error.
  CLI::Option* run = upload->add_flag("--run", c.script.run, "start the script (LUA_RUN)");
  upload->add_flag("--follow", c.script.follow, "with --run: follow the script's output")
      ->needs(run);
  upload->add_option("FILE", c.script.file, "the script")->required()->option_text(" ");
  upload->footer("\n" + DeviceHelp() + "\n" + kEnvironmentHelp + "\n" + StatusHelp(false, true));
  // Has no device section, since script itself takes no selection options; those belong to upload.
  script->footer("\n" + StatusHelp(false, true));

  // parse leaves by exception for help and version as well as for errors. CallForHelp and
  // CallForVersion both derive from ParseError, so their handlers have to come before it, or
  // asking for help would be reported as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Prints the help that Help builds on standard output and returns 0.
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Follows the chosen subcommands down to the deepest one reached. For "qvd script upload"
    // without a FILE, command ends as "qvd script upload" and last is upload, so the closing hint
    // points to the help that applies. If no command was recognised, they stay "qvd" and app.
    std::string command = "qvd";
    const CLI::App* last = &app;
    for (const CLI::App* sub = &app; sub != nullptr;) {
      const auto chosen = sub->get_subcommands();
      sub = chosen.empty() ? nullptr : chosen.front();
      if (sub) {
        command += " " + sub->get_name();
        last = sub;
      }
    }
    // CLI11 says "subcommand" and, for an unknown one, only that one is
    // required: name what was given and the choices.
    if (last->get_require_subcommand_min() > 0 && last->get_subcommands().empty()) {
      std::string choices;
      // The empty filter returns the subcommands declared, where the call without arguments above
      // returns those chosen. At the top level this gives "list, info, read, write, watch, stream,
      // script"; after "qvd script" it gives "upload".
      for (const CLI::App* sub : last->get_subcommands({}))
        choices += (choices.empty() ? "" : ", ") + sub->get_name();
      // Holds the arguments that matched nothing. "qvd foo" is reported as unknown command 'foo';
      // "qvd" alone, or "qvd --foo" with a leading dash, has no word to take for a command and
      // gets "a command is needed".
      const std::vector<std::string> rest = last->remaining();
      if (!rest.empty() && rest.front().rfind("-", 0) != 0)
        std::fprintf(stderr, "qvd: unknown command '%s' (choose from %s)\n", rest.front().c_str(),
                     choices.c_str());
      else
        std::fprintf(stderr, "qvd: a command is needed (choose from %s)\n", choices.c_str());
    } else {
      // Other errors, such as a missing NAME or a number out of range, keep CLI11's wording.
      std::fprintf(stderr, "qvd: %s\n", e.what());
    }
    std::fprintf(stderr, "Run '%s --help' for more.\n", command.c_str());
    // Returned directly, because app.exit would give CLI11's own error number and not the 2 the
    // help promises.
    return kUsage;
  }

  // Comes after parsing, so Ctrl+C has its ordinary effect until then, and before the command
  // starts, so that a stop during its work is recorded in the flag it can poll.
  InstallSignalHandlers();
  try {
    // At most one command has been parsed, so the order of these tests does not matter. script
    // needs no test of its own, since it cannot be parsed without upload.
    if (list->parsed()) return RunList(c.list);
    if (info->parsed()) return RunInfo(c.info);
    if (read->parsed()) return RunRead(c.read);
    if (write->parsed()) return RunWrite(c.write);
    if (watch->parsed()) return RunWatch(c.watch);
    if (stream->parsed()) return RunStream(c.stream);
    if (upload->parsed()) return RunScriptUpload(c.script);
  } catch (const Failure& f) {
    // Standard output may be buffered, so it is flushed first: when both streams go to the same
    // place, what the command printed comes before the message. A Device local to the command is
    // already closed here, as unwinding destroyed it before this handler began.
    std::fflush(stdout);
    std::fprintf(stderr, "qvd: %s\n", f.message.c_str());
    return f.status;
  } catch (const std::exception& e) {  // out of memory, mostly
    // Failure does not derive from std::exception, so this second handler is needed for what the
    // standard library and the JSON library throw; such an error ends with status 1.
    std::fflush(stdout);
    std::fprintf(stderr, "qvd: %s\n", e.what());
    return kFailed;
  }
  // Not reached as long as parsing demands a command, because one of the tests above then holds;
  // it gives main a definite status for a command added without a test.
  return kUsage;
}
