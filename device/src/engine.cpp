/*
 * Answers Modbus requests from a table of registers whose values are either plain bytes in store_
 * or handled by the subsystem that owns them. The constructor fixes the layout and the bindings,
 * which later calls only look up. A request enters through Begin, which takes mutex_, brings the
 * subsystems up to the present, has Plan check every register of an access and then moves the
 * bytes through ReadSlot and WriteSlot. Scripts reach the same path through ScriptAccess. Reboots
 * and saves that a request causes wait until its registers are done, and the disk write happens
 * outside mutex_, in Finish or at the end of ScriptAccess.
 */
#include "engine.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "model_table.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/values.h"
#include "subsystems/models.h"

namespace qvd::device {

namespace proto = ::qvd::proto;

// options_ is copied first because row_, map_ and lines_ are initialized from it. map_ is a
// reference, so the engine works on the caller's map or the built-in one itself, and
// PlaceRegisters can tell them apart by address.
Engine::Engine(const DeviceOptions& options, std::shared_ptr<const Bench> bench,
               std::string* message)
    : options_(options),
      row_(RowOf(options_.model)),
      map_(options_.map ? *options_.map : proto::RegisterMap::Builtin()),
      bench_(bench ? std::move(bench) : Bench::Default()),
      rng_(0),
      lines_(*bench_, options_.model) {
  if (!options_.clock) options_.clock = SteadyDeviceClock();
  start_ = options_.clock->Now();
  // The serial is settled before the addresses and the noise seed, which are all derived from it.
  if (options_.serial == 0) options_.serial = row_.default_serial;
  if (options_.ethernet_ip == 0 && row_.ethernet)
    options_.ethernet_ip = EthernetAddress(options_.serial);
  if (options_.wifi_ip == 0 && row_.wifi) options_.wifi_ip = WifiAddress(options_.serial);
  // Each device of a bench gets its own noise, and the same on every run.
  rng_ = Rng(bench_->seed() ^ (uint64_t{options_.serial} * 0x9E3779B97F4A7C15ull));

  // Looked up once, so that refusing a request needs no search by name. Only map_ is needed for
  // this, so it can run before the registers are placed.
  illegal_function_ = Code("QVDE_MB_ILLEGAL_FUNCTION");
  illegal_address_ = Code("QVDE_MB_ILLEGAL_ADDRESS");
  illegal_value_ = Code("QVDE_MB_ILLEGAL_VALUE");
  failure_ = Code("QVDE_MB_DEVICE_FAILURE");
  read_only_ = Code("QVDE_REGISTER_READ_ONLY");
  write_only_ = Code("QVDE_REGISTER_WRITE_ONLY");
  out_of_range_ = Code("QVDE_VALUE_OUT_OF_RANGE");
  not_saved_ = Code("QVDE_SETTINGS_NOT_SAVED");

  // The order matters: subsystem constructors look up registers, so the slots come first, and
  // binding needs the finished subsystems. Saved settings go over the factory values, and PowerUp
  // comes last so that current values start from the settings just loaded.
  PlaceRegisters();
  MakeSubsystems();
  BindRegisters();
  ResetToFactory();
  LoadState(message);
  PowerUp();
}

// All subsystems stop before the members are destroyed, as a thread of one may still use another.
// mutex_ is not held here, because a thread being joined may need it to finish.
Engine::~Engine() {
  for (auto& sub : subsystems_) sub->Shutdown();
}

void Engine::PlaceRegisters() {
  const uint32_t bit = row_.map_bit;
  // Aliases get no slot of their own; Reg leads their names to the slot at the same address.
  // Registers of other models are left out, so their addresses read as illegal.
  auto placed = [bit](const Register& r) { return !r.alias && (r.models & bit); };
  slots_.reserve(static_cast<size_t>(std::count_if(map_.All().begin(), map_.All().end(), placed)));
  size_t offset = 0;
  for (const Register& r : map_.All()) {
    if (!placed(r)) continue;
    // Only a register's start address is compared, so an address inside a longer register marks
    // nothing. Plan refuses a marked slot with the device failure code.
    const bool fail = std::find(options_.fail_addresses.begin(), options_.fail_addresses.end(),
                                r.address) != options_.fail_addresses.end();
    slots_.push_back({&r, static_cast<uint32_t>(offset), 0, fail});
    // Offsets count bytes, two per Modbus register, in map order rather than address order. Counts
    // of 2, 1 and 2 give offsets 0, 4 and 6 and a store of 10 bytes.
    offset += 2u * r.count;
  }
  // Sorting has to come before the index is made, since the index holds places in slots_. After
  // that slots_ must keep its order.
  std::sort(slots_.begin(), slots_.end(),
            [](const Slot& a, const Slot& b) { return a.reg->address < b.reg->address; });
  store_.assign(offset, 0);

  // Every request looks up each register it touches, so the lookup is a
  // table: start address -> slot + 1 (0: none).
  using Index = std::vector<uint16_t>;
  auto make_index = [this] {
    auto table = std::make_shared<Index>(0x10000, 0);
    // Only start addresses are entered: the first slot is stored as 1, and the second address of a
    // two-register value stays 0. That is how an access starting inside a value is refused.
    for (size_t i = 0; i < slots_.size(); ++i)
      (*table)[slots_[i].reg->address] = static_cast<uint16_t>(i + 1);
    return table;
  };
  // The cache below is keyed by model alone, so a custom map must not enter it: another engine of
  // that model would get places that do not fit its slots.
  if (&map_ != &proto::RegisterMap::Builtin()) {
    index_ = make_index();
    index_data_ = index_->data();
    return;
  }
  // Engines of one model lay out the built-in map alike: they share it.
  static std::mutex mu;
  static std::map<Model, std::shared_ptr<const Index>> by_model;
  // Guards the cache while several engines are built at once. The table itself is not changed once
  // made, so requests read it without this lock. Failing addresses differ between engines, but
  // they are kept in the slots, not here.
  std::lock_guard<std::mutex> lock(mu);
  auto& index = by_model[options_.model];
  if (!index) index = make_index();
  index_ = index;
  index_data_ = index_->data();
}

void Engine::MakeSubsystems() {
  const size_t n = SubsystemRows().size();
  // Sized before the first Peer call, which indexes both vectors by row. A subsystem may already
  // exist when its row comes up, built by the constructor of an earlier one; Peer then just
  // returns it.
  subsystems_.resize(n);
  building_.assign(n, false);
  for (const SubsystemRow& row : SubsystemRows()) Peer(row.owner);
  stream_ = &Peer<StreamSubsystem>("stream");
  watchdog_ = &Peer<WatchdogSubsystem>("watchdog");
  for (auto& sub : subsystems_)
    if (auto* i = dynamic_cast<LanInterface*>(sub.get())) lan_.push_back(i);
}

// Builds a subsystem on first use, so constructors can ask for one another in whatever order the
// table has. If A's constructor asks for B and B's asks for A, A's row is marked as building but
// still empty, and the second request throws instead of recursing without end.
Subsystem& Engine::Peer(std::string_view owner) {
  const std::vector<SubsystemRow>& rows = SubsystemRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (owner != rows[i].owner) continue;
    if (!subsystems_[i]) {
      // Two subsystems that need each other to be built cannot be.
      if (building_[i])
        throw std::logic_error("subsystem \"" + std::string(owner) + "\" needs itself");
      building_[i] = true;
      subsystems_[i] = rows[i].make(*this);
    }
    return *subsystems_[i];
  }
  throw std::logic_error("no subsystem \"" + std::string(owner) + "\"");
}

void Engine::BindRegisters() {
  // Every register of the map, whichever models have it: a misspelt owner
  // would otherwise pass on the models that lack the register.
  // Owner names are compared once per map: engines of the built-in map
  // share the result.
  using Owners = std::vector<uint8_t>;  // by place in map_.All(): row of SubsystemRows()
  auto make_owners = [this] {
    const std::vector<SubsystemRow>& rows = SubsystemRows();
    auto owners = std::make_shared<Owners>();
    owners->reserve(map_.All().size());
    for (const Register& r : map_.All()) {
      size_t i = 0;
      while (i < rows.size() && r.owner != rows[i].owner) ++i;
      if (i == rows.size())
        throw MapMismatch("register \"" + r.name + "\": owner \"" + r.owner +
                          "\" names no subsystem of the device");
      // A row number has to fit one byte, which holds for up to 256 subsystems.
      owners->push_back(static_cast<uint8_t>(i));
    }
    return std::shared_ptr<const Owners>(std::move(owners));
  };
  std::shared_ptr<const Owners> owners;
  if (&map_ != &proto::RegisterMap::Builtin()) {
    owners = make_owners();
  } else {
    static std::mutex mu;
    static std::shared_ptr<const Owners> builtin;
    std::lock_guard<std::mutex> lock(mu);
    if (!builtin) builtin = make_owners();
    owners = builtin;
  }
  // Slots point into the map's own array, so the distance from its first element is the register's
  // place in owners.
  const Register* first = map_.All().data();
  auto owner_of = [&](const Register& r) { return subsystems_[(*owners)[&r - first]].get(); };
  // Moves a function into its pool and returns its place plus one. Zero is left to mean that the
  // subsystem gave none.
  auto keep = [](auto& pool, auto& f) -> uint16_t {
    if (!f) return 0;
    pool.push_back(std::move(f));
    return static_cast<uint16_t>(pool.size());  // fewer than the slots, which fit 16 bits
  };
  std::map<std::pair<const Subsystem*, std::string_view>, uint16_t> shared;
  for (Slot& s : slots_) {
    Behaviour b;
    Subsystem* owner = owner_of(*s.reg);
    owner->Bind(*s.reg, b);
    // The slot keeps bound 0, which BoundOf turns into kPlain, so storage serves it. This comes
    // before the family test, so an empty behaviour never makes a shared record.
    if (!b.check_read && !b.check_write && !b.read && !b.write && !b.act) continue;
    uint16_t* same = nullptr;
    // The first marked register of a family makes the record, and later ones of the same owner
    // take its number and drop their own functions. The functions therefore must not depend on
    // which register of the family they were bound for.
    if (b.same_in_family) {
      same = &shared[{owner, s.reg->family}];
      if (*same) {
        s.bound = *same;
        continue;
      }
    }
    bound_.push_back({keep(pools_.check_read, b.check_read),
                      keep(pools_.check_write, b.check_write), keep(pools_.read, b.read),
                      keep(pools_.write, b.write), keep(pools_.act, b.act)});
    s.bound = static_cast<uint16_t>(bound_.size());
    if (same) *same = s.bound;
  }
  // Bindings are complete here. Slots and bounds hold indexes rather than pointers, so the vectors
  // may move.
  bound_.shrink_to_fit();
  pools_.check_read.shrink_to_fit();
  pools_.check_write.shrink_to_fit();
  pools_.read.shrink_to_fit();
  pools_.write.shrink_to_fit();
  pools_.act.shrink_to_fit();
}

// What the subsystem left empty is checked storage.
void Engine::ReadSlot(const Slot& s, uint8_t* out, size_t n) {
  if (const uint16_t f = BoundOf(s).read)
    pools_.read[f - 1](out, n);
  else if (s.reg->buffer)  // a buffer with no behaviour yet streams nothing
    std::memset(out, 0, n);
  else
    std::memcpy(out, store_.data() + s.offset, n);
}

// A subsystem's own write comes before everything else. Without one, bytes for a buffer are
// dropped, and a persistent register that cannot be read keeps only a digest, so its text never
// reaches store_ from here.
void Engine::WriteSlot(const Slot& s, const uint8_t* data, size_t n) {
  const Register& r = *s.reg;
  if (const uint16_t f = BoundOf(s).write)
    pools_.write[f - 1](data, n);
  else if (r.buffer)
    return;
  else if (r.persistent && !(r.access & proto::kReadable))
    StoreSecret(r, data, n);
  else
    std::memcpy(store_.data() + s.offset, data, n);
}

Tick Engine::TickAt(DeviceClock::time_point t) const {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - start_).count();
  // At 80 MHz, 1000 ns make 80 ticks. The division rounds down: 12 ns is still tick 0 and 13 ns is
  // tick 1. Times before the start count as 0.
  return ns > 0 ? ns * 2 / 25 : 0;  // 12.5 ns a tick
}

DeviceClock::time_point Engine::TimeAt(Tick tick) const {
  // Keeps tick * 25 + 1 from going past kNever. Ticks too far off, kNever among them, become the
  // latest time the clock can express. Below that, tick 1 gives 26 / 2 = 13 ns, which TickAt turns
  // back into 1.
  if (tick > (kNever - 1) / 25) return DeviceClock::time_point::max();
  // Rounded up, so that the tick has come at the time given.
  const auto ns = std::chrono::nanoseconds((tick * 25 + 1) / 2);
  return start_ + std::chrono::duration_cast<DeviceClock::time_point::duration>(ns);
}

// Goes straight to WriteSlot, without Plan's checks, the act function or the mark that a setting
// changed. The register must be one this model has, and at most two Modbus registers long to fit
// the four bytes.
void Engine::Poke(const Register& r, double v) {
  uint8_t bytes[4] = {};
  proto::EncodeValue(r.type, v, bytes);
  WriteSlot(*At(r.address), bytes, 2u * r.count);
}

std::shared_ptr<const DeviceClock> SteadyDeviceClock() {
  struct Steady : DeviceClock {
    time_point Now() const override { return std::chrono::steady_clock::now(); }
  };
  static const auto clock = std::make_shared<const Steady>();
  return clock;
}

// Steps through each watchdog deadline that has passed. With deadlines at ticks 400 and 800 and
// now at 1000, the subsystems are brought to 400, the watchdog fires, the same happens at 800, and
// then all go on to 1000. Fire has to move the deadline on, or the loop would not end.
void Engine::CatchUp(Tick now) {
  for (Tick t; (t = watchdog_->Due(now)) <= now;) {
    CatchUpAll(t);
    watchdog_->Fire();
  }
  CatchUpAll(now);
}

void Engine::CatchUpAll(Tick t) {
  // Set first, so that a subsystem asking for present() while it catches up sees the tick it is
  // being brought to.
  present_ = t;
  for (auto& sub : subsystems_) sub->CatchUp(t);
}

size_t Engine::TakeStream(uint8_t* out, size_t cap) {
  std::lock_guard<EngineMutex> lock(mutex_);
  CatchUp(TickAt(Now()));
  return stream_->Take(out, cap, present_);
}

DeviceClock::time_point Engine::NextStreamDue() {
  std::lock_guard<EngineMutex> lock(mutex_);
  CatchUp(TickAt(Now()));
  const Tick due = stream_->NextDue(present_);
  return due == kNever ? DeviceClock::time_point::max() : TimeAt(due);
}

NetworkState Engine::Network() {
  std::lock_guard<EngineMutex> lock(mutex_);
  CatchUp(TickAt(Now()));
  NetworkState n;
  for (LanInterface* i : lan_) i->Report(&n);
  return n;
}

NetLevels Engine::Levels() {
  static_assert(sizeof NetLevels::ain / sizeof(double) == Bench::kNumAin);
  std::lock_guard<EngineMutex> lock(mutex_);
  CatchUp(TickAt(Now()));
  NetLevels n;
  n.seconds = static_cast<double>(present_) / kTicksPerSecond;
  auto& dac = Peer<DacSubsystem>("dac");
  // The outputs are read once before the loop, so every input is computed from the same pair of
  // DAC values.
  const double outputs[Bench::kNumDac] = {dac.Output(0), dac.Output(1)};
  for (int i = 0; i < Bench::kNumAin; ++i) n.ain[i] = bench_->SignalAt(i, outputs, present_);
  n.dio = lines_.LevelsAt(present_);
  return n;
}

// Refusals fill error, which must not be null, and leave the line as it was. The name, the line's
// kind and the level are checked in that order, so the first problem is the one reported.
bool Engine::DriveLine(const std::string& line, int level, std::string* error) {
  // The names the bench uses: DIO0-22 and their aliases, as this model has them.
  const Register* r = Reg(line);
  if (!r || r->family != "DIO#") {
    *error = "\"" + line + "\" is not a digital line (FIO0-7, EIO0-7, CIO0-3, MIO0-2 or DIO0-22)";
    return false;
  }
  if (!(lines_.digital() >> r->index & 1u)) {
    *error = line + " is an analog input on the " + row_.name + ", not a digital line";
    return false;
  }
  if (level != 0 && level != 1) {
    *error = "the level must be 0 or 1, not " + std::to_string(level);
    return false;
  }
  std::lock_guard<EngineMutex> lock(mutex_);
  // Whatever watches the net has seen everything before the edge.
  CatchUp(TickAt(Now()));
  lines_.Drive(r->index, level, present_);
  return true;
}

void Engine::RebootNow() {
  std::lock_guard<EngineMutex> lock(mutex_);
  // Whatever was due before the reboot still happens with the old settings.
  CatchUp(TickAt(Now()));
  Reboot();
}

void Engine::PowerOff() {
  std::lock_guard<EngineMutex> lock(mutex_);
  for (auto& sub : subsystems_) sub->PowerOff();
}

uint64_t Engine::reboots() const { return reboots_.load(); }

// Takes the script's path rather than Begin, so looking at a register does not feed the watchdog.
// The cancel flag stays false, so the -1 for a cancelled access cannot come back.
int Engine::Peek(int address, int count, uint8_t* bytes) {
  const std::atomic<bool> never{false};
  return ScriptAccess(address, count, false, bytes, never);
}

void Engine::ReportStream(StreamReport* report, size_t max_recent) {
  std::lock_guard<EngineMutex> lock(mutex_);
  CatchUp(TickAt(Now()));
  stream_->Report(report, max_recent);
}

bool Engine::ClaimStreamChannel(const uint8_t* token, size_t size) {
  std::lock_guard<EngineMutex> lock(mutex_);
  return stream_->ClaimChannel(token, size);
}

void Engine::SetStreamChannelLimit(double samples_per_second) {
  std::lock_guard<EngineMutex> lock(mutex_);
  stream_->SetChannelLimit(samples_per_second);
}

// Returns the slot's register rather than the one found by name, so an alias gives the register
// that owns the storage. A name the map knows but this model lacks gives null.
const Register* Engine::Reg(const std::string& name) const {
  const Register* r = map_.Find(name);
  const Slot* s = r ? At(r->address) : nullptr;
  return s ? s->reg : nullptr;
}

void Engine::Missing(const std::string& name) const {
  throw MapMismatch(std::string("the ") + row_.name + " needs register \"" + name +
                    "\", which the register map does not give it");
}

const Register& Engine::Need(const std::string& name) const {
  if (const Register* r = Reg(name)) return *r;
  Missing(name);
}

bool Engine::Has(const std::string& name) const {
  if (!map_.Find(name)) Missing(name);
  return Reg(name) != nullptr;
}

// Needs a register of this model, such as Reg or Need returns, since the slot is not tested for
// null. Access is to the stored bytes directly, so no subsystem behaviour runs.
uint8_t* Engine::Bytes(const Register& r) { return store_.data() + At(r.address)->offset; }

double Engine::Value(const Register& r) { return proto::DecodeValue(r.type, Bytes(r)); }

void Engine::SetValue(const Register& r, double v) { proto::EncodeValue(r.type, v, Bytes(r)); }

// The rest of the field is zeroed, so no tail of a longer old text remains. Text that fills the
// field has no terminator: an 8-register field keeps 16 bytes of a 20-byte text.
void Engine::SetText(const Register& r, const std::string& text) {
  uint8_t* p = Bytes(r);
  const size_t n = 2u * r.count;
  std::memset(p, 0, n);
  std::memcpy(p, text.data(), std::min(n, text.size()));
}

// The text ends at the first zero byte, or at n if there is none, so padding does not change the
// digest: "abc" in a 16-byte field is digested as three characters. A later write replaces the
// earlier digest.
void Engine::StoreSecret(const Register& r, const uint8_t* data, size_t n) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, n));
  secrets_[r.name] = MakeSecret(
      std::string(reinterpret_cast<const char*>(data), end ? static_cast<size_t>(end - data) : n));
}

const Secret* Engine::FindSecret(const std::string& name) const {
  auto it = secrets_.find(name);
  return it == secrets_.end() ? nullptr : &it->second;
}

int Engine::Code(std::string_view name) const {
  const proto::ErrorInfo* e = map_.ErrorNamed(name);
  // A refusal the table does not name is a defect of the device: a plain failure.
  if (!e || e->sent_as <= 0) e = map_.ErrorForException(proto::kExDeviceFailure);
  return e ? e->code : 0;
}

size_t Engine::Refuse(const proto::Mbap& h, uint8_t function, int code, uint8_t* reply, size_t cap,
                      int frame_index) {
  // The reply carries only a standard exception number, which several codes can share, so the
  // exact code is kept here for last_refusal().
  last_refusal_ = code;
  const proto::ErrorInfo* e = map_.Error(code);
  const uint8_t wire =
      e && e->sent_as > 0 ? static_cast<uint8_t>(e->sent_as) : proto::kExDeviceFailure;
  return proto::BuildException(reply, cap, h, function, wire, frame_index);
}

void Engine::ResetToFactory() {
  for (const Slot& s : slots_) {
    uint8_t* p = store_.data() + s.offset;
    const size_t n = 2u * s.reg->count;
    std::memset(p, 0, n);
    if (s.reg->type == proto::kString || s.reg->type == proto::kByte)
      std::memcpy(p, s.reg->factory_text.data(), std::min(n, s.reg->factory_text.size()));
    else
      proto::EncodeValue(s.reg->type, s.reg->factory, p);
  }
  secrets_.clear();
  // Runs after the table's values are in place, so what a subsystem sets here wins over the map.
  for (auto& sub : subsystems_) sub->Factory();
}

// Leaves settings and secrets alone. Text and byte registers are only zeroed here, whereas
// ResetToFactory also copies in their factory text.
void Engine::ResetCurrent() {
  for (const Slot& s : slots_) {
    if (s.reg->persistent) continue;
    uint8_t* p = store_.data() + s.offset;
    std::memset(p, 0, 2u * s.reg->count);
    if (s.reg->type != proto::kString && s.reg->type != proto::kByte)
      proto::EncodeValue(s.reg->type, s.reg->factory, p);
  }
}

void Engine::PowerUp() {
  for (auto& sub : subsystems_) sub->PowerUp();
}

// Current values are cleared before PowerUp, which would otherwise have its work wiped out. The
// count rises last, so a server that sees the new number without the lock finds the reset done.
// The caller holds mutex_ already.
void Engine::Reboot() {
  ResetCurrent();
  PowerUp();
  ++reboots_;
}

// Only checks and lists the accesses, so a refusal here leaves every register of the range
// untouched. Data may be null for a read.
int Engine::Plan(int address, int count, bool write, const uint8_t* data,
                 std::vector<Access>* out) {
  out->clear();
  const uint8_t access = write ? proto::kWritable : proto::kReadable;
  auto check = [&](const Slot* s, const uint8_t* d, size_t n) -> int {
    const Register& r = *s->reg;
    if (s->fail) return failure_;
    if (!(r.access & access)) return write ? read_only_ : write_only_;
    if (write && r.has_range && r.type <= proto::kFloat32) {
      const double v = proto::DecodeValue(r.type, d);
      // Written as a negated "inside" test so that NaN is refused too: its comparisons are all
      // false.
      if (!(v >= r.min && v <= r.max)) return out_of_range_;
    }
    const Bound& b = BoundOf(*s);
    if (write) return b.check_write ? pools_.check_write[b.check_write - 1](d, n) : 0;
    return b.check_read ? pools_.check_read[b.check_read - 1](n) : 0;
  };

  const Slot* s = At(address);
  if (!s) return illegal_address_;
  if (s->reg->buffer) {
    // A buffer register moves the whole request through its one address.
    const size_t n = 2u * count;
    if (int code = check(s, data, n)) return code;
    out->push_back({s, n});
    return 0;
  }
  int a = address;
  int remaining = count;
  // Four registers over two 2-register floats give two accesses of 4 bytes. Asking for three is
  // refused, because the second float needs 2 and only 1 remains. A buffer met on the way is
  // refused as well, as it is served only as the start of an access. Running past the last address
  // ends in At returning null.
  while (remaining > 0) {
    s = At(a);
    if (!s || s->reg->buffer || s->reg->count > remaining) return illegal_address_;
    const size_t n = 2u * s->reg->count;
    if (int code = check(s, data, n)) return code;
    out->push_back({s, n});
    a += s->reg->count;
    remaining -= s->reg->count;
    if (data) data += n;
  }
  return 0;
}

int Engine::ReadRange(int address, int count, uint8_t* out) {
  // plan_ is one shared list, reused to avoid allocating for each request. Behaviours called from
  // the loop must not start another range access, which would overwrite the list being walked.
  if (int code = Plan(address, count, false, nullptr, &plan_)) return code;
  for (const Access& a : plan_) {
    ReadSlot(*a.slot, out, a.bytes);
    out += a.bytes;
  }
  return 0;
}

int Engine::WriteRange(int address, int count, const uint8_t* data) {
  if (int code = Plan(address, count, true, data, &plan_)) return code;
  for (const Access& a : plan_) {
    const Slot& s = *a.slot;
    // An act can still refuse here, after Plan has passed. Registers before it in the range are
    // then already written and stay so, and those after it are not touched.
    const uint16_t act = BoundOf(s).act;
    if (!act)
      WriteSlot(s, data, a.bytes);
    else if (int code = pools_.act[act - 1](data, a.bytes))
      return code;
    // Set register by register, so settings written before a later refusal are still saved.
    if (a.slot->reg->persistent) persist_touched_ = true;
    data += a.bytes;
  }
  return 0;
}

size_t Engine::HandleRead(const proto::Mbap& h, uint8_t fn, const uint8_t* pdu, size_t n,
                          uint8_t* reply, size_t cap) {
  if (n != 4) return Refuse(h, fn, illegal_value_, reply, cap);
  const int address = proto::Get16(pdu);
  const int count = proto::Get16(pdu + 2);
  // The reply needs its header, one byte for the byte count and two bytes per register. The limit
  // on count also keeps the local array below from overflowing.
  if (count == 0 || count > proto::kMaxReadCount || proto::kHeaderSize + 1 + 2u * count > cap)
    return Refuse(h, fn, illegal_value_, reply, cap);
  uint8_t data[2 * proto::kMaxReadCount];
  if (int code = ReadRange(address, count, data)) return Refuse(h, fn, code, reply, cap);
  return proto::BuildReadReply(reply, cap, h, fn, data, 2u * count);
}

size_t Engine::HandleWriteSingle(const proto::Mbap& h, const uint8_t* pdu, size_t n, uint8_t* reply,
                                 size_t cap) {
  const uint8_t fn = proto::kFnWriteSingle;
  if (n != 4 || cap < proto::kHeaderSize + 4) return Refuse(h, fn, illegal_value_, reply, cap);
  // Exactly one Modbus register is written, so Plan refuses this function on a value of two or
  // more, such as a float.
  if (int code = WriteRange(proto::Get16(pdu), 1, pdu + 2)) return Refuse(h, fn, code, reply, cap);
  // The reply echoes the request.
  std::memmove(reply + proto::kHeaderSize, pdu, 4);
  return proto::FinishReply(reply, cap, h, fn, 4);
}

size_t Engine::HandleWrite(const proto::Mbap& h, const uint8_t* pdu, size_t n, uint8_t* reply,
                           size_t cap) {
  const uint8_t fn = proto::kFnWriteMultiple;
  if (n < 5) return Refuse(h, fn, illegal_value_, reply, cap);
  const int address = proto::Get16(pdu);
  const int count = proto::Get16(pdu + 2);
  const size_t bytes = pdu[4];
  // The count, the byte count and the real length must agree: two registers mean a byte count of 4
  // and n of 9. Otherwise WriteRange could read past the request.
  if (count == 0 || count > proto::kMaxWriteCount || bytes != 2u * count || n != 5 + bytes ||
      cap < proto::kHeaderSize + 4)
    return Refuse(h, fn, illegal_value_, reply, cap);
  if (int code = WriteRange(address, count, pdu + 5)) return Refuse(h, fn, code, reply, cap);
  return proto::BuildWriteReply(reply, cap, h, static_cast<uint16_t>(address),
                                static_cast<uint16_t>(count));
}

size_t Engine::HandleFeedback(const proto::Mbap& h, const uint8_t* pdu, size_t n, uint8_t* reply,
                              size_t cap) {
  const uint8_t fn = proto::kFnFeedback;
  // Kept by the engine (under its lock): a frame array on the stack would be
  // initialized whole for every request.
  if (frames_.empty()) frames_.resize(proto::kMaxAdu / proto::kFeedbackHeadSize + 1);
  proto::FeedbackFrame* frames = frames_.data();
  const int num = proto::ParseFeedbackFrames(pdu, n, frames, frames_.size());
  if (num < 0) return Refuse(h, fn, illegal_value_, reply, cap);
  size_t total = 0;
  // The reply size is known before any frame runs, so a reply that would not fit is refused before
  // anything is written.
  for (int i = 0; i < num; ++i) total += proto::FeedbackReplyBytes(frames[i]);
  if (proto::kHeaderSize + total > cap) return Refuse(h, fn, illegal_value_, reply, cap);
  uint8_t* out = reply + proto::kHeaderSize;
  for (int i = 0; i < num; ++i) {
    const proto::FeedbackFrame& f = frames[i];
    const int code =
        f.write ? WriteRange(f.address, f.count, f.data) : ReadRange(f.address, f.count, out);
    // Frames run in order, and those before a refused one keep their effect. The exception carries
    // i, so the client knows where it stopped.
    if (code) return Refuse(h, fn, code, reply, cap, i);
    out += proto::FeedbackReplyBytes(f);
  }
  return proto::FinishReply(reply, cap, h, fn, total);
}

size_t Engine::Begin(const uint8_t* request, size_t size, uint8_t* reply, size_t cap,
                     PendingSave* save) {
  *save = {};
  // A result of 0 means there is no reply to send: without a full header there is nothing to
  // address one to. The upper limit also keeps the copy into req in bounds.
  if (!request || !reply || size < proto::kHeaderSize || size > proto::kMaxAdu) return 0;
  proto::Mbap h;
  proto::ParseMbap(request, size, &h);
  if (h.protocol != 0 || h.length < 2) return 0;
  cap = std::min(cap, proto::kMaxAdu);
  std::unique_lock<EngineMutex> lock(mutex_);
  // Requests see the device as it is now; each one is a command the
  // watchdog hears.
  CatchUp(TickAt(Now()));
  watchdog_->Command();
  // The caller may answer in the request's own buffer.
  uint8_t req[proto::kMaxAdu];
  std::memcpy(req, request, size);
  const uint8_t fn = req[7];
  // A length that disagrees with the header still gets a reply, as the header itself could be
  // read.
  if (proto::AduSize(h) != size) return Refuse(h, fn, illegal_value_, reply, cap);
  const uint8_t* pdu = req + proto::kHeaderSize;
  const size_t n = size - proto::kHeaderSize;
  size_t out = 0;
  // A behaviour that throws becomes a device failure reply, and the work after the switch still
  // runs.
  try {
    switch (fn) {
      case proto::kFnReadHolding:
      case proto::kFnReadInput: out = HandleRead(h, fn, pdu, n, reply, cap); break;
      case proto::kFnWriteSingle: out = HandleWriteSingle(h, pdu, n, reply, cap); break;
      case proto::kFnWriteMultiple: out = HandleWrite(h, pdu, n, reply, cap); break;
      case proto::kFnFeedback: out = HandleFeedback(h, pdu, n, reply, cap); break;
      default: out = Refuse(h, fn, illegal_function_, reply, cap); break;
    }
  } catch (const std::exception&) {
    out = Refuse(h, fn, failure_, reply, cap);
  }
  // Runs after refusals as well, because part of the request may have changed settings or asked
  // for a reboot.
  ApplyDeferred(save);
  return out;
}

// The flags are cleared as they are served, so each request is acted on once. The state is only
// captured here; the caller writes it after releasing mutex_.
void Engine::ApplyDeferred(PendingSave* save) {
  if (reboot_pending_) {
    reboot_pending_ = false;
    Reboot();
  }
  if (persist_touched_) {
    persist_touched_ = false;
    *save = StateToSave();
  }
}

int Engine::ScriptAccess(int address, int count, bool write, uint8_t* bytes,
                         const std::atomic<bool>& cancel) {
  PendingSave save;
  int code = 0;
  {
    std::lock_guard<EngineMutex> lock(mutex_);
    // Tested after the wait for the lock, so a script cancelled while waiting changes nothing.
    if (cancel) return -1;
    // Not a command the watchdog hears: only the host feeds it.
    CatchUp(TickAt(Now()));
    code = write ? WriteRange(address, count, bytes) : ReadRange(address, count, bytes);
    ApplyDeferred(&save);
  }
  // The lock is already released, so a slow disk holds up only this script. A seq of 0 means there
  // is nothing to save, and a refusal of the access itself is kept over a failed save.
  if (save.seq && !SaveState(save) && code == 0) code = not_saved_;
  return code;
}

// Replaces a success reply by an exception when the save fails. The new values stay in force in
// the running device; only the file lacks them.
size_t Engine::Finish(const PendingSave& save, uint8_t* reply, size_t size, size_t cap) {
  // A setting that is not saved is no success (an earlier refusal in the
  // request is kept, as it says more).
  if (SaveState(save) || size < proto::kHeaderSize || (reply[7] & proto::kExceptionBit))
    return size;
  proto::Mbap h;
  proto::ParseMbap(reply, size, &h);
  // Taken only after SaveState, because Refuse changes last_refusal_, which requests share.
  std::lock_guard<EngineMutex> lock(mutex_);
  return Refuse(h, reply[7], not_saved_, reply, std::min(cap, proto::kMaxAdu));
}

// For callers that do not split the two steps. Finish is needed only when Begin took a state to
// save, which a seq other than 0 shows.
size_t Device::Process(const uint8_t* request, size_t size, uint8_t* reply, size_t cap) {
  PendingSave save;
  const size_t out = Begin(request, size, reply, cap, &save);
  return save.seq ? Finish(save, reply, out, cap) : out;
}

// Device-level helpers.

namespace {
uint32_t LoopbackAddress(uint32_t second_octet, uint32_t serial) {
  // Keeps the third octet within 0 to 253 and the last within 1 to 254, so it is never 0 or 255.
  // Serial 1000 gives 1000 / 254 = 3 and remainder 238, so octets 3 and 239. Serials that differ
  // by a multiple of 64516 get the same address.
  const uint32_t idx = serial % 64516;  // 254 * 254
  return 127u << 24 | second_octet << 16 | (idx / 254) << 8 | (idx % 254 + 1);
}
}  // namespace

// A second octet of its own for each interface keeps one device's Ethernet and WiFi addresses
// apart.
uint32_t EthernetAddress(uint32_t serial) { return LoopbackAddress(1, serial); }
uint32_t WifiAddress(uint32_t serial) { return LoopbackAddress(2, serial); }

// Both expected failures give null with the reason in message, if the caller passed one. Other
// exceptions, such as the logic_error from Peer, go through to the caller.
std::unique_ptr<Device> Device::Create(const DeviceOptions& options, std::string* message) {
  try {
    return std::make_unique<Engine>(options, options.bench, message);
  } catch (const MapMismatch& e) {
    if (message) *message = std::string("register map: ") + e.what();
    return nullptr;
  } catch (const StateFileRefused& e) {
    if (message) *message = e.what();
    return nullptr;
  }
}

}  // namespace qvd::device
