// Device scripts: upload and control, the sandbox's refusals and limits,
// the debug buffer, and the VQ library, on a clock the tests step. Scripts
// run in a process of their own, so the tests wait for what a script does
// by polling the registers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "device_test_client.h"
#include "script_runners.h"
#include "stepped_device.h"

namespace qvd::device::testing {
namespace {

// Read by the script's thread while the test steps it.
struct SteppedClock : DeviceClock {
  std::atomic<int64_t> ns{3600'000'000'000};
  time_point Now() const override { return time_point(std::chrono::nanoseconds(ns.load())); }
};

const char* const kRunaway = "Script stopped: 10000000 instructions without a call to the device";
const char* const kSlow = "Script stopped: 2000 ms without a call to the device";
const char* const kMemory = "Script stopped: memory limit of 1048576 bytes reached";

class Rig {
 public:
  explicit Rig(const std::string& state_file = "") : clock_(std::make_shared<SteppedClock>()) {
    DeviceOptions o;
    o.model = Model::kN6;
    o.state_file = state_file;
    d_ = MakeDevice(o, clock_);
    cl_ = std::make_unique<Client>(*d_);
  }

  Device& device() { return *d_; }
  Client& cl() { return *cl_; }
  void Step(int ms) { clock_->ns += int64_t{ms} * 1000000; }
  void Set(const char* name, double v) { ASSERT_EQ(cl_->Set(name, v), -1) << name; }

  // Writes the source with its zero byte, as a host does, in chunks.
  int Upload(const std::string& source) {
    std::string bytes = source + '\0';
    if (int ex = cl_->Set("LUA_SOURCE_SIZE", static_cast<double>(bytes.size())); ex >= 0) return ex;
    if (bytes.size() % 2) bytes += '\0';
    const int address = R("LUA_SOURCE_WRITE").address;
    for (size_t at = 0; at < bytes.size(); at += 200) {
      const std::string chunk = bytes.substr(at, 200);
      const int ex =
          cl_->Write(address, std::vector<uint8_t>(chunk.begin(), chunk.end())).exception;
      if (ex >= 0) return ex;
    }
    return -1;
  }
  void Start(const std::string& source) {
    ASSERT_EQ(Upload(source), -1);
    Set("LUA_DEBUG_ENABLE", 1);
    Set("LUA_RUN", 1);
  }
  bool Running() { return cl_->Get("LUA_RUN") == 1; }
  void WaitUntilEnded() {
    while (Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // What waits in the debug buffer, read as the host reads it: the count,
  // then that many bytes.
  std::string Debug() {
    const size_t n = static_cast<size_t>(cl_->Get("LUA_DEBUG_NUM_BYTES"));
    std::string out;
    const int address = R("LUA_DEBUG_DATA").address;
    for (size_t done = 0; done < n;) {
      const size_t k = std::min<size_t>(n - done, 2 * proto::kMaxReadCount);
      Reply r = cl_->Read(address, static_cast<int>((k + 1) / 2));
      out.append(r.data.begin(), r.data.begin() + k);
      done += k;
    }
    return out;
  }
  // The same, for a bounded time: what came by then.
  std::string OutputWithin(const std::string& text) {
    std::string out;
    Eventually([&] { return (out += Debug()).find(text) != std::string::npos; });
    return out;
  }
  // Debug output until it holds text.
  std::string WaitForOutput(const std::string& text) {
    std::string out;
    while (out.find(text) == std::string::npos) {
      out += Debug();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
  }

 private:
  std::shared_ptr<SteppedClock> clock_;
  std::unique_ptr<Device> d_;
  std::unique_ptr<Client> cl_;
};

TEST(DeviceScript, RunsThePrintedIntervalsOnTheDeviceClock) {
  Rig rig;
  rig.Start(
      "VQ.IntervalConfig(0, 1000)\nprint('ready')\n"
      "while true do\n  if VQ.CheckInterval(0) then\n    print(VQ.Tick())\n  end\nend\n");
  EXPECT_EQ(rig.WaitForOutput("ready\n"), "ready\n");
  EXPECT_TRUE(rig.Running());
  // Tick counts milliseconds of device time; a late check does not make up
  // the periods it missed.
  rig.Step(999);
  rig.Step(1);
  EXPECT_EQ(rig.WaitForOutput("\n"), "1000\n");
  rig.Step(2500);
  EXPECT_EQ(rig.WaitForOutput("\n"), "3500\n");
  rig.Step(500);
  EXPECT_EQ(rig.WaitForOutput("\n"), "4000\n");
  EXPECT_TRUE(rig.Running());
  rig.Set("LUA_RUN", 0);
  EXPECT_FALSE(rig.Running());
}

TEST(DeviceScript, EscapesAndBytecodeAreRefused) {
  struct Case {
    const char* source;
    const char* output;
  } cases[] = {
      {"os.exit(1)", "Script error: script:1: attempt to index a nil value (global 'os')\n"},
      {"io.open('/etc/passwd')",
       "Script error: script:1: attempt to index a nil value (global 'io')\n"},
      {"require('os')", "Script error: script:1: attempt to call a nil value (global 'require')\n"},
      {"dofile('/etc/passwd')",
       "Script error: script:1: attempt to call a nil value (global 'dofile')\n"},
      {"loadfile('/etc/passwd')",
       "Script error: script:1: attempt to call a nil value (global 'loadfile')\n"},
      {"package.loadlib('libc.so.6', 'system')",
       "Script error: script:1: attempt to index a nil value (global 'package')\n"},
      {"debug.getregistry()",
       "Script error: script:1: attempt to index a nil value (global 'debug')\n"},
      {"string.dump(print)",
       "Script error: script:1: attempt to call a nil value (field 'dump')\n"},
      {"('x'):gsub('x', 'y')",
       "Script error: script:1: attempt to call a nil value (method 'gsub')\n"},
      {"setmetatable({}, {__gc = function() while true do end end})",
       "Script error: script:1: scripts cannot have finalizers (__gc)\n"},
      // A binary chunk through load, with or without asking for one.
      {"print(load('\\27LuaT\\0\\25\\147\\r\\n\\26\\n', 'x', 'b'))",
       "nil\tattempt to load a binary chunk (mode is 't')\n"},
      {"print(load('\\27LuaT\\0\\25\\147\\r\\n\\26\\n'))",
       "nil\tattempt to load a binary chunk (mode is 't')\n"},
      // Text loads, into the same sandbox.
      {"print(load('return os')())", "nil\n"},
      // What stands in for the standard functions still does their work.
      {"print(xpcall(error, function(e) return 'handled ' .. e end, 'x', 0))",
       "false\thandled x\n"},
      {"print(xpcall(function(a, b) return a + b end, print, 1, 2))", "true\t3\n"},
      {"print(coroutine.wrap(function(a) coroutine.yield(a + 1) end)(1))", "2\n"},
      {"print(getmetatable(setmetatable({}, {__index = {v = 5}})).__index.v)", "5\n"},
      // An uploaded binary chunk.
      {"\x1bLuaT", "Script error: attempt to load a binary chunk (mode is 't')\n"},
  };
  Rig rig;
  for (const Case& c : cases) {
    rig.Start(c.source);
    rig.WaitUntilEnded();
    EXPECT_EQ(rig.Debug(), c.output) << c.source;
  }
}

TEST(DeviceScript, ErrorsEndTheScriptWithTheirMessage) {
  struct Case {
    const char* source;
    const char* output;
  } cases[] = {
      {"x = = 1", "Script error: script:1: unexpected symbol near '='\n"},
      {"print('a')\nlocal t = nil\nt.x = 1",
       "a\nScript error: script:3: attempt to index a nil value (local 't')\n"},
      {"error('boom')", "Script error: script:1: boom\n"},
      {"error({})", "Script error: (error object is a table value)\n"},
      {"VQ.CheckInterval(2)", "Script error: script:1: interval 2 is not configured\n"},
      {"VQ.eWriteAddress(60028, 1, 5)",
       "Script error: script:1: register 60028: The register is read-only (2610)\n"},
      {"VQ.eWriteAddress(1000, 3, 7)",
       "Script error: script:1: register 1000: The value is out of the register's range (2612)\n"},
      {"print(pcall(VQ.eReadAddress, 1, 0))",
       "false\tregister 1: The device has no register at this address (2602)\n"},
  };
  Rig rig;
  for (const Case& c : cases) {
    rig.Start(c.source);
    rig.WaitUntilEnded();
    EXPECT_EQ(rig.Debug(), c.output) << c.source;
    EXPECT_EQ(rig.cl().Get("LUA_RUN"), 0) << c.source;
  }
}

TEST(DeviceScript, RegisterAccessHasTheEffectOfAModbusAccess) {
  Rig rig;
  rig.Set("TEST_UINT16", 4321);
  rig.Start(
      "VQ.eWriteAddress(1000, 3, 2.5)\n"
      "VQ.eWriteAddress(55124, 3, -1.25)\n"
      "print(VQ.eReadAddress(55110, 0), VQ.eReadAddress(1000, 3))\n");
  rig.WaitUntilEnded();
  EXPECT_EQ(rig.Debug(), "4321\t2.5\n");
  EXPECT_EQ(rig.cl().Get("DAC0"), 2.5);
  EXPECT_EQ(rig.cl().Get("TEST_FLOAT32"), -1.25);
  // Power-up settings too.
  rig.Start("VQ.eWriteAddress(6022, 1, 1)");
  rig.WaitUntilEnded();
  EXPECT_EQ(rig.cl().Get("LUA_DEBUG_ENABLE_DEFAULT"), 1);
}

// Reads SERIAL_NUMBER on a thread of its own for as long as it lives, and
// counts the answers: requests go on while a script runs.
class Answering {
 public:
  explicit Answering(Device& d)
      : thread_([this, &d] {
          Client other(d);
          while (!ended_) (other.Get("SERIAL_NUMBER") == 470000001 ? answered_ : refused_)++;
        }) {
    // Reading before the script starts, however busy the machine: a script
    // that ends at once would otherwise leave it nothing to count.
    while (answered_ == 0 && refused_ == 0) std::this_thread::yield();
  }
  ~Answering() { End(); }
  void End() {
    ended_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_; }
  int refused() const { return refused_; }

 private:
  std::atomic<bool> ended_{false};
  std::atomic<int> answered_{0}, refused_{0};
  std::thread thread_;
};

// The limits stop each of these, while requests on another thread go on
// being answered.
TEST(DeviceScript, RunawaysAreStoppedWhileRequestsAreServed) {
  struct Case {
    const char* what;
    const char* source;
    std::vector<std::string> reports;
  } cases[] = {
      {"loop", "while true do end", {kRunaway, kSlow}},
      {"loop in pcall",
       "while true do pcall(function() while true do end end) end",
       {kRunaway, kSlow}},
      {"loop in xpcall with a looping handler",
       "while true do xpcall(function() while true do end end, function() while true do end end) "
       "end",
       {kRunaway, kSlow}},
      {"loop in a close handler of a failing coroutine",
       "local mt = {__close = function() end}\n"
       "while true do coroutine.wrap(function()\n"
       "  local x <close> = setmetatable({}, mt)\n"
       "  mt.__close = function() while true do end end\n"
       "  while true do end\n"
       "end)() end",
       {kRunaway, kSlow}},
      {"loop in coroutines",
       "while true do coroutine.resume(coroutine.create(function() while true do end end)) end",
       {kRunaway, kSlow}},
      {"memory", "local t = {} while true do t[#t + 1] = ('x'):rep(1000) .. #t end", {kMemory}},
      {"memory in pcall",
       "local t = {} while true do pcall(function() t[#t + 1] = ('x'):rep(1000) .. #t end) end",
       {kMemory}},
      {"one huge string", "local s = ('x'):rep(100000000)", {kMemory}},
      // Few instructions, each slow: the clock stops it.
      {"slow instructions",
       "local s = ('x'):rep(100000) while true do local u = s:upper() end",
       {kSlow}},
  };
  for (const Case& c : cases) {
    Rig rig;
    Answering reads(rig.device());
    rig.Start(c.source);
    rig.WaitUntilEnded();
    reads.End();
    const std::string out = rig.Debug();
    EXPECT_NE(std::find(c.reports.begin(), c.reports.end(), out.substr(0, out.size() - 1)),
              c.reports.end())
        << c.what << ": " << out;
    EXPECT_GT(reads.answered(), 0) << c.what;
    EXPECT_EQ(reads.refused(), 0) << c.what;
  }
}

TEST(DeviceScript, APrintFloodIsDroppedAndCountedAndStopsOnRequest) {
  Rig rig;
  Answering reads(rig.device());
  // 1000 lines into a buffer of 4096 bytes, nobody reading; then a signal
  // (TEST_FLOAT32), a wait for the go (TEST_UINT16), and lines for ever.
  rig.Start(
      "for i = 1, 1000 do print('flood') end\n"
      "VQ.eWriteAddress(55124, 3, 1)\n"
      "while VQ.eReadAddress(55110, 0) == 0 do end\n"
      "while true do print('flood') end\n");
  while (rig.cl().Get("TEST_FLOAT32") != 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string kept;
  for (int i = 0; i < 682; ++i) kept += "flood\n";
  EXPECT_EQ(rig.Debug(), kept);
  // Once there is room, what was dropped is counted, before any later output.
  EXPECT_EQ(rig.Debug(), "[1908 bytes dropped]\n");
  rig.Set("TEST_UINT16", 1);
  rig.WaitForOutput("flood\n");
  EXPECT_TRUE(rig.Running());
  rig.Set("LUA_RUN", 0);
  EXPECT_FALSE(rig.Running());
  // What is left (the last count of drops among it) drains, and nothing
  // more comes once the stop is answered.
  while (!rig.Debug().empty()) {
  }
  EXPECT_EQ(rig.cl().Get("LUA_DEBUG_NUM_BYTES"), 0);
  reads.End();
  EXPECT_GT(reads.answered(), 0);
  EXPECT_EQ(reads.refused(), 0);
}

TEST(DeviceScript, AnOddCountIsReadWithoutLosingTheByteAfterIt) {
  Rig rig;
  rig.Start("print('ab')\nwhile VQ.eReadAddress(55110, 0) == 0 do end\nprint('cd')\n");
  while (rig.cl().Get("LUA_DEBUG_NUM_BYTES") != 3)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rig.Set("TEST_UINT16", 1);
  rig.WaitUntilEnded();
  // Three bytes reported: the read of two registers takes those three.
  Reply r = rig.cl().Read(R("LUA_DEBUG_DATA").address, 2);
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), std::string("ab\n\0", 4));
  EXPECT_EQ(rig.Debug(), "cd\n");
}

// Functions that loop inside C, where no instruction is counted: once
// (before they were bounded) they kept their thread busy for ever, and a
// stop that read back 0 left them running.
TEST(DeviceScript, FunctionsThatLoopInCEndOrStop) {
  const char* const sort =
      "table.sort(setmetatable({}, {__len = function() return 0x7ffffffe end,\n"
      "                             __index = rawlen, __newindex = rawequal}))";
  struct Case {
    std::string source;
    const char* output;  // once it ends on its own; null: it runs until stopped
  } cases[] = {
      {"print(#string.rep('', math.maxinteger))", "0\n"},
      {"print(#string.rep('', math.maxinteger, ''))", "0\n"},
      {"print(#('x'):rep(3, ''), #(''):rep(3, ','))", "3\t2\n"},
      {std::string("print('go')\n") + sort, nullptr},
      {std::string("print('go')\nwhile true do pcall(table.sort, setmetatable({}, {__len = "
                   "function() return 0x7ffffffe end, __index = rawlen, __newindex = rawequal})) "
                   "end"),
       nullptr},
      {"print('go')\ntable.concat(setmetatable({}, {__len = function() return math.maxinteger "
       "end, __index = rawlen}), '', 1, 0)\nwhile true do end",
       nullptr},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.Start(c.source);
    if (c.output) {
      EXPECT_EQ(rig.OutputWithin(c.output), c.output) << c.source;
      EXPECT_TRUE(Eventually([&] { return !rig.Running(); })) << c.source;
    } else {
      EXPECT_EQ(rig.OutputWithin("go\n"), "go\n") << c.source;
      EXPECT_EQ(ScriptRunners().size(), 1u) << c.source;
      EXPECT_TRUE(rig.Running()) << c.source;
      rig.Set("LUA_RUN", 0);
      EXPECT_FALSE(rig.Running()) << c.source;
      EXPECT_EQ(rig.Debug(), "") << c.source;
    }
    // It has ended for real: its process is gone.
    EXPECT_EQ(ScriptRunners().size(), 0u) << c.source;
  }
}

// A script takes only what processor time requests leave: its runner runs
// at the lowest nice value from its start.
TEST(DeviceScript, TheRunnerRunsAtTheLowestPriority) {
  Rig rig;
  rig.Start("print('go') while true do VQ.Tick() end");
  EXPECT_EQ(rig.OutputWithin("go\n"), "go\n");
  const std::vector<pid_t> runners = ScriptRunners();
  ASSERT_EQ(runners.size(), 1u);
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(runners[0])), 19);
  EXPECT_EQ(errno, 0);
  rig.Set("LUA_RUN", 0);
}

// A runner that is frozen stands for a script that never sees its stop:
// whatever ends a script kills it after a short grace, and until then
// LUA_RUN reads 1.
TEST(DeviceScript, AScriptThatIgnoresItsStopIsKilled) {
  const double guard = *proto::RegisterMap::Builtin().ConstantValue("SYSTEM_REBOOT", "GUARD");
  const char* const ends[] = {"stop", "start", "reboot", "power off", "destruction"};
  for (const std::string end : ends) {
    auto rig = std::make_unique<Rig>();
    rig->Start("print('go') while true do VQ.Tick() end");
    EXPECT_EQ(rig->OutputWithin("go\n"), "go\n") << end;
    const std::vector<pid_t> runners = ScriptRunners();
    ASSERT_EQ(runners.size(), 1u) << end;
    ASSERT_EQ(kill(runners[0], SIGSTOP), 0);
    EXPECT_TRUE(rig->Running()) << end;
    if (end == "stop") rig->Set("LUA_RUN", 0);
    if (end == "start") rig->Set("LUA_RUN", 1);
    if (end == "reboot") rig->Set("SYSTEM_REBOOT", guard);
    if (end == "power off") rig->device().PowerOff();
    if (end == "destruction") rig.reset();
    if (rig) {
      EXPECT_EQ(rig->Running(), end == "start") << end;
    }
    std::vector<pid_t> after = ScriptRunners();
    EXPECT_EQ(std::count(after.begin(), after.end(), runners[0]), 0) << end;
    if (end == "start") {  // the new run's, once it is spawned
      EXPECT_TRUE(Eventually([&] { return (after = ScriptRunners()).size() == 1; })) << end;
    } else
      EXPECT_EQ(after.size(), 0u) << end;
  }
}

// The runner holds its socket and nothing else, has a processor-time
// limit, and a runner that dies says how.
TEST(DeviceScript, TheRunnerHoldsOnlyItsSocketAndSaysHowItDied) {
  struct Case {
    int signal;
    const char* output;
  } cases[] = {
      {SIGXCPU, "Script stopped: processor time limit reached without a call to the device\n"},
      {SIGKILL, "Script stopped: its process ended by signal 9\n"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.Start("print('go') while true do VQ.Tick() end");
    EXPECT_EQ(rig.OutputWithin("go\n"), "go\n");
    const std::vector<pid_t> runners = ScriptRunners();
    ASSERT_EQ(runners.size(), 1u);
    const std::string proc = "/proc/" + std::to_string(runners[0]);
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator(proc + "/fd")) fds.push_back(e.path().filename());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
    std::ifstream limits(proc + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max cpu time", 0) != 0) {
    }
    EXPECT_EQ(line.find("unlimited"), line.rfind("unlimited")) << line;  // the hard one only
    ASSERT_EQ(kill(runners[0], c.signal), 0);
    EXPECT_TRUE(Eventually([&] { return !rig.Running(); }));
    EXPECT_EQ(rig.OutputWithin("\n"), c.output);
  }
}

// However often it is started, a device runs one script: a start ends the
// run before it, even one busy in C.
TEST(DeviceScript, StartsNeverPileUp) {
  Rig rig;
  ASSERT_EQ(rig.Upload("while true do pcall(table.sort, setmetatable({}, {__len = function() "
                       "return 0x7ffffffe end, __index = rawlen, __newindex = rawequal})) end"),
            -1);
  for (int i = 0; i < 20; ++i) {
    rig.Set("LUA_RUN", 1);
    EXPECT_TRUE(rig.Running());
    EXPECT_LE(ScriptRunners().size(), 1u);
  }
  EXPECT_TRUE(Eventually([] { return ScriptRunners().size() == 1; }));
  rig.Set("LUA_RUN", 0);
  EXPECT_FALSE(rig.Running());
  EXPECT_EQ(ScriptRunners().size(), 0u);
}

TEST(DeviceScript, TheSourceIsCheckedAgainstItsSize) {
  Rig rig;
  const int address = R("LUA_SOURCE_WRITE").address;
  rig.Set("LUA_SOURCE_SIZE", 3);
  EXPECT_EQ(rig.cl().Set("LUA_RUN", 1), Ex(2651));  // nothing written yet
  EXPECT_EQ(rig.cl().Write(address, {'x', '=', '1', 0, 0, 0}).exception, Ex(2650));
  EXPECT_EQ(rig.cl().Write(address, {'x', '='}).exception, -1);
  EXPECT_EQ(rig.cl().Write(address, {'1', 0}).exception, -1);  // with its pad byte
  EXPECT_EQ(rig.cl().Write(address, {0, 0}).exception, Ex(2650));
  EXPECT_EQ(rig.cl().Set("LUA_RUN", 1), -1);
}

TEST(DeviceScript, ARebootStopsTheScriptAndStartsItAgainIfSoSet) {
  const double guard = *proto::RegisterMap::Builtin().ConstantValue("SYSTEM_REBOOT", "GUARD");
  for (int run_default : {0, 1}) {
    Rig rig;
    rig.Set("LUA_RUN_DEFAULT", run_default);
    rig.Start("print('up') while true do VQ.Tick() end");
    rig.WaitForOutput("up\n");
    rig.Set("SYSTEM_REBOOT", guard);
    EXPECT_EQ(rig.Running(), run_default == 1);
    // Debug output is off at power-up unless its default says otherwise.
    EXPECT_EQ(rig.cl().Get("LUA_DEBUG_ENABLE"), 0);
    EXPECT_EQ(rig.cl().Get("LUA_DEBUG_NUM_BYTES"), 0);
  }
  // The device is destroyed with its script running (run_default 1).
}

TEST(DeviceScript, TheDefaultsAreKeptWithThePowerUpSettings) {
  const std::string dir = ::testing::TempDir() + "script_state_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string state = dir + "/state.json";
  {
    Rig rig(state);
    rig.Set("LUA_DEBUG_ENABLE_DEFAULT", 1);
    rig.Set("LUA_RUN_DEFAULT", 1);
    EXPECT_EQ(rig.cl().Get("LUA_DEBUG_ENABLE"), 0);  // until the next power-up
  }
  Rig rig(state);
  EXPECT_EQ(rig.cl().Get("LUA_DEBUG_ENABLE_DEFAULT"), 1);
  EXPECT_EQ(rig.cl().Get("LUA_RUN_DEFAULT"), 1);
  EXPECT_EQ(rig.cl().Get("LUA_DEBUG_ENABLE"), 1);
  // A new device holds no script to start.
  EXPECT_EQ(rig.cl().Get("LUA_RUN"), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qvd::device::testing
