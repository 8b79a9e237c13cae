// Lua raises its errors with longjmp, over any C++ frame in between: the
// functions Lua calls here hold no object with a destructor while they call
// anything that may raise.
#include "script_sandbox.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <lua.hpp>

namespace qvd::device {

namespace {

using Clock = std::chrono::steady_clock;

// The time limit counts the processor time the script's thread has had:
// a runner that waits for the processor (it runs at a low priority, on a
// busy machine) has not run, and its script has done nothing wrong.
std::chrono::nanoseconds ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}
using Outcome = ScriptSandbox::Outcome;

// The hook runs this often; the limits are checked to within it.
constexpr int kHookEvery = 1000;
// A script that runs this long without a call into the device gives the
// processor up: a request on a CPU it shares would otherwise wait for the
// scheduler's next tick (4 ms at 250 Hz), however low its priority.
constexpr std::chrono::microseconds kRunAtMost{250};
constexpr int kIntervals = 8;

enum class Fatal { kNone, kStop, kMemory, kInstructions, kWall };

struct State {
  ScriptHost* host;
  const ScriptLimits* limits;
  const std::atomic<bool>* stop;
  size_t used = 0;
  bool memory_hit = false;
  Fatal fatal = Fatal::kNone;
  // The slice since the last call into the device.
  uint64_t instructions = 0;
  uint64_t calls = 0;
  std::chrono::nanoseconds slice_start{};  // ThreadCpu() then
  Clock::time_point ran_since;             // the last call or yield
  struct Interval {
    int64_t period = 0;  // ms; 0: not configured
    int64_t due = 0;     // device ms
  } intervals[kIntervals];
};

State& Of(lua_State* L) { return **static_cast<State**>(lua_getextraspace(L)); }

void* Alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  State& s = *static_cast<State*>(ud);
  const size_t old = ptr ? osize : 0;  // without ptr, osize tells the kind of object
  if (nsize == 0) {
    std::free(ptr);
    s.used -= old;
    return nullptr;
  }
  if (nsize > old && s.used - old + nsize > s.limits->memory_bytes) {
    s.memory_hit = true;
    return nullptr;
  }
  void* p = std::realloc(ptr, nsize);
  if (p)
    s.used = s.used - old + nsize;
  else
    s.memory_hit = true;  // the process's own limit
  return p;
}

void Hook(lua_State* L, lua_Debug* ar);

// Also at every call: a C function that loops calling others (table.sort
// and concat calling C metamethods such as rawlen) runs no instruction, so
// only its calls can be stopped.
constexpr int kHookMask = LUA_MASKCOUNT | LUA_MASKCALL;

// Ends the script. pcall catches the error, but from now on every
// instruction raises it again, in every coroutine that runs, so the
// script unwinds to the top whatever it catches.
[[noreturn]] void Raise(lua_State* L) {
  lua_sethook(L, Hook, kHookMask, 1);
  lua_pushliteral(L, "script stopped");
  lua_error(L);
  std::abort();  // lua_error does not return
}

void Hook(lua_State* L, lua_Debug* ar) {
  State& s = Of(L);
  if (s.fatal == Fatal::kNone) {
    const bool count = ar->event == LUA_HOOKCOUNT;
    if (count) s.instructions += kHookEvery;
    if (s.stop->load(std::memory_order_relaxed))
      s.fatal = Fatal::kStop;
    else if (!count && ++s.calls % kHookEvery != 0)
      ;  // the clock is read at every kHookEvery-th call only
    else if (s.memory_hit)
      s.fatal = Fatal::kMemory;
    else if (s.instructions > s.limits->instructions)
      s.fatal = Fatal::kInstructions;
    else if (ThreadCpu() - s.slice_start > s.limits->wall)
      s.fatal = Fatal::kWall;
    else if (Clock::now() - s.ran_since > kRunAtMost) {
      sched_yield();
      s.ran_since = Clock::now();
    }
  }
  if (s.fatal != Fatal::kNone) Raise(L);
}

void NewSlice(State& s) {
  s.instructions = 0;
  s.slice_start = ThreadCpu();
  s.ran_since = Clock::now();
}

// Each call into the device (the VQ functions, print) begins here and
// starts a new slice; its time in the device counts for neither.
State& Enter(lua_State* L) {
  State& s = Of(L);
  if (s.fatal == Fatal::kNone && s.stop->load(std::memory_order_relaxed)) s.fatal = Fatal::kStop;
  if (s.fatal != Fatal::kNone) Raise(L);
  NewSlice(s);
  return s;
}

int CheckIndex(lua_State* L, int arg) {
  const lua_Integer n = luaL_checkinteger(L, arg);
  luaL_argcheck(L, n >= 0 && n < kIntervals, arg, "an interval is 0 to 7");
  return static_cast<int>(n);
}

int IntervalConfig(lua_State* L) {
  State& s = Enter(L);
  const int n = CheckIndex(L, 1);
  const lua_Integer ms = luaL_checkinteger(L, 2);
  luaL_argcheck(L, ms > 0, 2, "milliseconds above 0");
  s.intervals[n] = {ms, s.host->TickMs() + ms};
  NewSlice(s);
  return 0;
}

int CheckInterval(lua_State* L) {
  State& s = Enter(L);
  const int n = CheckIndex(L, 1);
  State::Interval& iv = s.intervals[n];
  if (iv.period == 0) return luaL_error(L, "interval %d is not configured", n);
  const int64_t now = s.host->TickMs();
  const bool due = now >= iv.due;
  if (due) {
    // Periods missed while the script was busy are not made up.
    iv.due += ((now - iv.due) / iv.period + 1) * iv.period;
  } else {
    s.host->Idle(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(iv.due - now),
                                                    std::chrono::milliseconds(1)));
  }
  NewSlice(s);
  lua_pushboolean(L, due);
  return 1;
}

int TickFn(lua_State* L) {
  State& s = Enter(L);
  lua_pushinteger(L, s.host->TickMs());
  return 1;
}

// The address and type arguments of the register functions.
void CheckRegister(lua_State* L, int* address, int* type) {
  const lua_Integer a = luaL_checkinteger(L, 1);
  luaL_argcheck(L, a >= 0 && a <= 0xFFFF, 1, "an address is 0 to 65535");
  const lua_Integer t = luaL_checkinteger(L, 2);
  luaL_argcheck(L, t >= 0 && t <= 3, 2, "a type is 0 (UINT16) to 3 (FLOAT32)");
  *address = static_cast<int>(a);
  *type = static_cast<int>(t);
}

int Refused(lua_State* L, State& s, int address, int code) {
  if (code < 0) {  // the script was stopped while it waited for the device
    s.fatal = Fatal::kStop;
    Raise(L);
  }
  return luaL_error(L, "register %d: %s (%d)", address, s.host->ErrorText(code), code);
}

int ReadAddress(lua_State* L) {
  State& s = Enter(L);
  int address, type;
  CheckRegister(L, &address, &type);
  double v = 0;
  const int code = s.host->Access(address, type, false, &v);
  NewSlice(s);
  if (code) return Refused(L, s, address, code);
  if (type == 3)
    lua_pushnumber(L, v);
  else
    lua_pushinteger(L, static_cast<lua_Integer>(v));
  return 1;
}

int WriteAddress(lua_State* L) {
  State& s = Enter(L);
  int address, type;
  CheckRegister(L, &address, &type);
  double v = luaL_checknumber(L, 3);
  const int code = s.host->Access(address, type, true, &v);
  NewSlice(s);
  if (code) return Refused(L, s, address, code);
  return 0;
}

// As the standard print, into the device's debug output.
int Print(lua_State* L) {
  State& s = Enter(L);
  const int n = lua_gettop(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (int i = 1; i <= n; ++i) {
    if (i > 1) luaL_addchar(&b, '\t');
    luaL_tolstring(L, i, nullptr);
    luaL_addvalue(&b);
  }
  luaL_addchar(&b, '\n');
  luaL_pushresult(&b);
  size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  s.host->Print(std::string_view(text, len));
  NewSlice(s);
  return 0;
}

// Text only: a binary chunk could make the virtual machine run bytes the
// script made up.
int Load(lua_State* L) {
  const int n = lua_gettop(L);
  if (n < 3) lua_settop(L, 3);  // an environment not given stays not given
  lua_pushliteral(L, "t");
  lua_replace(L, 3);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, n < 3 ? 3 : n, LUA_MULTRET);
  return lua_gettop(L);
}

// A finalizer runs with the hook off, where nothing could stop it.
int SetMetatable(lua_State* L) {
  if (lua_type(L, 2) == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    if (lua_rawget(L, 2) != LUA_TNIL) return luaL_error(L, "scripts cannot have finalizers (__gc)");
    lua_pop(L, 1);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// As string.rep, which would copy an empty string and separator n times in
// a loop of its own, out of any hook's reach: the result is empty at once.
int Rep(lua_State* L) {
  size_t l = 0, lsep = 0;
  luaL_checklstring(L, 1, &l);
  const lua_Integer n = luaL_checkinteger(L, 2);
  luaL_optlstring(L, 3, "", &lsep);
  if (n <= 0 || l + lsep == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// A new table with these fields of the table at index from.
void Pick(lua_State* L, int from, const char* const* names) {
  from = lua_absindex(L, from);
  lua_newtable(L);
  for (; *names; ++names) {
    lua_getfield(L, from, *names);
    lua_setfield(L, -2, *names);
  }
}

// What a script may use. Left out: io, os, package, require, dofile,
// loadfile, debug, collectgarbage, string.dump; and the library functions
// that can loop in C for as long as a script likes, where no hook can stop
// them: the pattern matchers (find, match, gmatch, gsub backtrack without
// bound) and table.insert, remove and move (which walk a length that __len
// may make up).
constexpr const char* kBase[] = {"assert",   "error",  "getmetatable", "ipairs",   "next",
                                 "pairs",    "pcall",  "rawequal",     "rawget",   "rawlen",
                                 "rawset",   "select", "tonumber",     "tostring", "type",
                                 "_VERSION", nullptr};
constexpr const char* kString[] = {"byte",   "char",     "format", "len",     "lower",
                                   "pack",   "packsize", "rep",    "reverse", "sub",
                                   "unpack", "upper",    nullptr};
constexpr const char* kTable[] = {"concat", "pack", "sort", "unpack", nullptr};
constexpr const char* kMath[] = {
    "abs",       "ceil", "cos",    "deg",        "exp",  "floor",      "fmod",
    "huge",      "log",  "max",    "maxinteger", "min",  "mininteger", "modf",
    "pi",        "rad",  "random", "randomseed", "sin",  "sqrt",       "tan",
    "tointeger", "type", "ult",    "acos",       "asin", "atan",       nullptr};
constexpr const char* kUtf8[] = {"char", "charpattern", "codepoint", "codes",
                                 "len",  "offset",      nullptr};
constexpr const char* kCoroutine[] = {"create", "isyieldable", "resume", "running",
                                      "status", "yield",       nullptr};

// An error raised from the hook leaves hooks off until a pcall catches it.
// Lua code that runs before (a message handler of xpcall) or without one
// (the close handlers that coroutine.close and a failing coroutine.wrap
// run) would run unstoppable. So xpcall calls its handler once pcall has
// caught the error, wrap does without close, and close is left out: a
// coroutine's pending close handlers run only if it ends on its own.
constexpr char kPrelude[] = R"(
local pcall, create, resume, error = pcall, coroutine.create, coroutine.resume, error
local pack, unpack, select = table.pack, table.unpack, select
xpcall = function(f, handler, ...)
  local r = pack(pcall(f, ...))
  if r[1] then return unpack(r, 1, r.n) end
  return false, select(2, pcall(handler, r[2]))
end
coroutine.wrap = function(f)
  local co = create(f)
  return function(...)
    local r = pack(resume(co, ...))
    if not r[1] then error(r[2], 0) end
    return unpack(r, 2, r.n)
  end
end
)";

// Runs protected: opening the libraries allocates, and may fail.
int OpenSandbox(lua_State* L) {
  luaL_requiref(L, LUA_GNAME, luaopen_base, 0);
  const int full = lua_gettop(L);
  luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 0);
  luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 0);
  luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 0);
  luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 0);
  luaL_requiref(L, LUA_COLIBNAME, luaopen_coroutine, 0);

  Pick(L, full, kBase);
  const int g = lua_gettop(L);
  lua_pushvalue(L, g);
  lua_setfield(L, g, LUA_GNAME);
  Pick(L, full + 1, kString);
  lua_getfield(L, -1, "rep");
  lua_pushcclosure(L, Rep, 1);
  lua_setfield(L, -2, "rep");
  // Methods of strings ("x"):rep(3) look in the same table.
  lua_pushliteral(L, "");
  lua_getmetatable(L, -1);
  lua_pushvalue(L, -3);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 2);
  lua_setfield(L, g, LUA_STRLIBNAME);
  Pick(L, full + 2, kTable);
  lua_setfield(L, g, LUA_TABLIBNAME);
  Pick(L, full + 3, kMath);
  lua_setfield(L, g, LUA_MATHLIBNAME);
  Pick(L, full + 4, kUtf8);
  lua_setfield(L, g, LUA_UTF8LIBNAME);
  Pick(L, full + 5, kCoroutine);
  lua_setfield(L, g, LUA_COLIBNAME);

  lua_pushcfunction(L, Print);
  lua_setfield(L, g, "print");
  lua_getfield(L, full, "load");
  lua_pushcclosure(L, Load, 1);
  lua_setfield(L, g, "load");
  lua_getfield(L, full, "setmetatable");
  lua_pushcclosure(L, SetMetatable, 1);
  lua_setfield(L, g, "setmetatable");

  static const luaL_Reg kVq[] = {
      {"IntervalConfig", IntervalConfig}, {"CheckInterval", CheckInterval}, {"Tick", TickFn},
      {"eReadAddress", ReadAddress},      {"eWriteAddress", WriteAddress},  {nullptr, nullptr}};
  luaL_newlib(L, kVq);
  lua_setfield(L, g, "VQ");

  // The script's chunk and load take their environment from here.
  lua_pushvalue(L, g);
  lua_rawseti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  if (luaL_loadbufferx(L, kPrelude, sizeof kPrelude - 1, "=sandbox", "t") != LUA_OK)
    return lua_error(L);
  lua_call(L, 0, 0);
  return 0;
}

std::string Line(const char* head, const std::string& text) {
  return std::string(head) + text + "\n";
}

// What ended the script, read without allocating in Lua: its memory may be
// spent, and nothing protects this.
Outcome Describe(lua_State* L, const State& s, int status) {
  char text[96];
  switch (s.fatal) {
    case Fatal::kStop: return {Outcome::kStopped, ""};
    case Fatal::kInstructions:
      std::snprintf(text, sizeof text, "%llu instructions without a call to the device",
                    static_cast<unsigned long long>(s.limits->instructions));
      return {Outcome::kLimit, Line("Script stopped: ", text)};
    case Fatal::kWall:
      std::snprintf(text, sizeof text, "%lld ms without a call to the device",
                    static_cast<long long>(s.limits->wall.count()));
      return {Outcome::kLimit, Line("Script stopped: ", text)};
    case Fatal::kMemory:
    case Fatal::kNone: break;
  }
  if (s.fatal == Fatal::kMemory || s.memory_hit) {
    std::snprintf(text, sizeof text, "memory limit of %zu bytes reached", s.limits->memory_bytes);
    return {Outcome::kLimit, Line("Script stopped: ", text)};
  }
  if (status == LUA_OK) return {Outcome::kFinished, ""};
  std::string message;
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t len = 0;
    const char* m = lua_tolstring(L, -1, &len);
    message.assign(m, len);
  } else if (lua_type(L, -1) == LUA_TNUMBER) {
    std::snprintf(text, sizeof text, "%.14g", lua_tonumber(L, -1));
    message = text;
  } else {
    message = std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
  }
  return {Outcome::kError, Line("Script error: ", message)};
}

}  // namespace

ScriptSandbox::ScriptSandbox(ScriptHost& host, const ScriptLimits& limits,
                             const std::atomic<bool>& stop)
    : host_(host), limits_(limits), stop_(stop) {}

Outcome ScriptSandbox::Run(std::string_view source) {
  State s;
  s.host = &host_;
  s.limits = &limits_;
  s.stop = &stop_;
  NewSlice(s);
  lua_State* L = lua_newstate(Alloc, &s);
  if (!L) {
    s.memory_hit = true;
    return Describe(nullptr, s, LUA_ERRMEM);
  }
  *static_cast<State**>(lua_getextraspace(L)) = &s;
  lua_pushcfunction(L, OpenSandbox);
  int status = lua_pcall(L, 0, 0, 0);
  if (status == LUA_OK) {
    // An uploaded script ends at its zero byte.
    source = source.substr(0, source.find('\0'));
    status = luaL_loadbufferx(L, source.data(), source.size(), "=script", "t");
  }
  if (status == LUA_OK) {
    lua_sethook(L, Hook, kHookMask, kHookEvery);
    NewSlice(s);
    status = lua_pcall(L, 0, 0, 0);
  }
  Outcome out = Describe(L, s, status);
  lua_close(L);
  return out;
}

}  // namespace qvd::device
