// The register engine: a table of the model's registers, each bound once,
// when the engine is built, to the behaviour of the subsystem that owns it,
// behind one Modbus request handler.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lines.h"
#include "model_table.h"
#include "qvd/device/bench.h"
#include "qvd/device/device.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/register_map.h"
#include "secret.h"

namespace qvd::device {

// The engine's lock. Requests and a script's accesses each hold it for well
// under a microsecond, so a waiter spins a moment before it sleeps: a sleep
// and a wake-up would cost it many times the wait.
class EngineMutex {
 public:
  EngineMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~EngineMutex() { pthread_mutex_destroy(&m_); }
  EngineMutex(const EngineMutex&) = delete;
  EngineMutex& operator=(const EngineMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

using proto::Register;
class Engine;
class LanInterface;
class StreamSubsystem;
class WatchdogSubsystem;

// A state file that belongs to another device, or is no file: the device is
// not created.
struct StateFileRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A register map the device's subsystems cannot serve (a register whose
// owner names no subsystem, a register a subsystem needs missing);
// Device::Create says why.
struct MapMismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What one register does beyond the table's access and range checks. Its
// subsystem fills it once, when the engine is built; the engine gives what
// the subsystem leaves empty checked storage (reads return the stored bytes, writes
// store them). n is 2 * count bytes: the register's size, or for a buffer
// register whatever the request moves.
struct Behaviour {
  // A refusal as a result code of the map's error table (Engine::Code), or
  // 0. Checks see every register of a request before any of them is read or
  // written; n as for read.
  std::function<int(size_t n)> check_read;
  std::function<int(const uint8_t* data, size_t n)> check_write;
  std::function<void(uint8_t* out, size_t n)> read;
  std::function<void(const uint8_t* data, size_t n)> write;
  // In place of write, for a write that can still be refused once the
  // registers before it in the request are written (a stream start that
  // checks the settings written with it); 0 or the refusal's code.
  std::function<int(const uint8_t* data, size_t n)> act;
  // The subsystem binds alike every register of this one's family that it
  // marks so: the engine keeps one record for them all.
  bool same_in_family = false;
};

// One subsystem of the device (identity, analog inputs, ...); it owns the
// registers whose owner field names it. Subsystems are built after every
// register has its place, so constructors look up the registers they use
// (Engine::Need), the result codes they refuse with (Engine::Code) and the
// subsystems they use (Engine::Peer): a name the map lacks stops the
// device's creation. Without overrides a subsystem is checked storage.
class Subsystem {
 public:
  explicit Subsystem(Engine& engine) : engine_(engine) {}
  virtual ~Subsystem() = default;

  // Gives one of its registers, looked up when it was built, its
  // behaviour; called once per register of the map it owns.
  virtual void Bind(const Register&, Behaviour&) {}
  // Factory values the map does not give; runs before the state file loads.
  virtual void Factory() {}
  // Current values take on their power-up values (at start and reboot).
  virtual void PowerUp() {}
  // Does what has come due by `now`, in core ticks, the engine's present:
  // before each request, each look at the stream or the network, and
  // before the watchdog fires.
  virtual void CatchUp(Tick now) { (void)now; }
  // Power is gone (unplugged): what runs on its own stops.
  virtual void PowerOff() {}
  // Stops and joins what runs on threads of its own; the engine calls it
  // before it destroys any subsystem.
  virtual void Shutdown() {}

 protected:
  Engine& engine_;
};

// A row of the table of subsystems (subsystems/owners.cpp): the owner name its
// registers have in the map, and its factory.
struct SubsystemRow {
  const char* owner;
  std::unique_ptr<Subsystem> (*make)(Engine& e);
};
// In the order their lifecycle runs.
const std::vector<SubsystemRow>& SubsystemRows();

class Engine : public Device {
 public:
  // Creates the device from options.map (default: the built-in map);
  // message receives notes for the user. Throws MapMismatch for a map its
  // subsystems cannot serve.
  Engine(const DeviceOptions& options, std::shared_ptr<const Bench> bench, std::string* message);
  ~Engine() override;

  size_t Begin(const uint8_t* request, size_t size, uint8_t* reply, size_t cap,
               PendingSave* save) override;
  size_t Finish(const PendingSave& save, uint8_t* reply, size_t size, size_t cap) override;
  size_t TakeStream(uint8_t* out, size_t cap) override;
  DeviceClock::time_point NextStreamDue() override;
  bool ClaimStreamChannel(const uint8_t* token, size_t size) override;
  void SetStreamChannelLimit(double samples_per_second) override;
  NetworkState Network() override;
  NetLevels Levels() override;
  bool DriveLine(const std::string& line, int level, std::string* error) override;
  void RebootNow() override;
  void PowerOff() override;
  uint64_t reboots() const override;
  int Peek(int address, int count, uint8_t* bytes) override;
  void ReportStream(StreamReport* report, size_t max_recent) override;
  const DeviceOptions& options() const override { return options_; }
  int device_type() const override { return row_.device_type; }

  // For the subsystems.
  Model model() const { return options_.model; }
  const ModelRow& row() const { return row_; }
  uint32_t serial() const { return options_.serial; }
  const Bench& bench() const { return *bench_; }
  Rng& rng() { return rng_; }
  Lines& lines() { return lines_; }
  DeviceClock::time_point Now() const { return options_.clock->Now(); }
  DeviceClock::time_point start_time() const { return start_; }
  // Core ticks (80 MHz) since the device started, and back: the first
  // time_point at which the tick has come.
  Tick TickAt(DeviceClock::time_point t) const;
  DeviceClock::time_point TimeAt(Tick tick) const;
  // The device time of what is being done: the request's, or that of the
  // scan that writes its stream-out values.
  Tick present() const { return present_; }
  void SetPresent(Tick t) { present_ = t; }
  // Writes a value through the register's behaviour, as a request would.
  void Poke(const Register& r, double v);
  const proto::RegisterMap& map() const { return map_; }
  // The register of this name in this model's table, or null.
  const Register* Reg(const std::string& name) const;
  // The same, for a register a subsystem cannot do without: a map that lacks
  // it throws MapMismatch.
  const Register& Need(const std::string& name) const;
  // Whether this model has the register; a name the map does not know at
  // all throws MapMismatch, as for Need.
  bool Has(const std::string& name) const;
  uint8_t* Bytes(const Register& r);
  double Value(const Register& r);
  void SetValue(const Register& r, double v);
  void SetText(const Register& r, const std::string& text);
  // The result code the map's error table gives this name; refusals are
  // sent as their standard exception, with the code in LAST_ERR_DETAIL.
  int Code(std::string_view name) const;
  int last_refusal() const { return last_refusal_; }
  // Write-only power-up settings are kept as salted digests only.
  void StoreSecret(const Register& r, const uint8_t* data, size_t n);
  // The digest of a write-only setting; null when it was never written.
  const Secret* FindSecret(const std::string& name) const;
  // A register access of a script, served on a thread of the script's own:
  // the checks and behaviours of a request's, under the engine's lock,
  // taken for this access only. Not under the lock. Once cancel is set
  // (checked under the lock) nothing is done and -1 returned; else 0 or the
  // refusal's code.
  int ScriptAccess(int address, int count, bool write, uint8_t* bytes,
                   const std::atomic<bool>& cancel);
  // Runs f under the engine's lock, for a subsystem's own thread.
  void Locked(const std::function<void()>& f) {
    std::lock_guard<EngineMutex> lock(mutex_);
    f();
  }
  // The subsystem that owns the map's registers of this owner name, built
  // now if it is not yet; for subsystems that use one another.
  Subsystem& Peer(std::string_view owner);
  template <typename T>
  T& Peer(std::string_view owner) {
    if (auto* p = dynamic_cast<T*>(&Peer(owner))) return *p;
    throw std::logic_error("subsystem \"" + std::string(owner) + "\" is of another type");
  }
  // Reboots once the current request is answered.
  void RequestReboot() { reboot_pending_ = true; }
  // Reboots now, between requests (the watchdog).
  void Reboot();

  // Power-up settings (state_file.cpp), in a file of at most this size (a
  // few KiB in use).
  static constexpr size_t kMaxStateFileBytes = 1024 * 1024;
  std::string StateText() const;
  bool ApplyStateText(const std::string& text, std::vector<std::string>* problems);

 private:
  // A device has hundreds of slots, most of them plain storage, which the
  // engine serves itself: a slot is small. What a subsystem binds goes into
  // one pool per kind of function, and the slot's Bound holds the indexes
  // (+ 1; 0: none).
  struct Slot {
    const Register* reg;
    uint32_t offset;  // of its bytes in store_
    uint16_t bound;   // + 1 into bound_; 0: plain storage
    bool fail;
  };
  struct Bound {
    uint16_t check_read, check_write, read, write, act;
  };
  struct Pools {
    std::vector<std::function<int(size_t n)>> check_read;
    std::vector<std::function<int(const uint8_t* data, size_t n)>> check_write;
    std::vector<std::function<void(uint8_t* out, size_t n)>> read;
    std::vector<std::function<void(const uint8_t* data, size_t n)>> write;
    std::vector<std::function<int(const uint8_t* data, size_t n)>> act;
  };
  struct Access {
    const Slot* slot;
    size_t bytes;
  };

  // Every register a request touches is looked up here: inline.
  static constexpr Bound kPlain{};
  const Bound& BoundOf(const Slot& s) const { return s.bound ? bound_[s.bound - 1] : kPlain; }
  const Slot* At(int address) const {
    if (address < 0 || address > 0xFFFF) return nullptr;
    const uint16_t i = index_data_[address];
    return i ? &slots_[i - 1] : nullptr;
  }
  [[noreturn]] void Missing(const std::string& name) const;  // throws MapMismatch
  // The layout of slots_, store_ and index_, before any subsystem exists.
  void PlaceRegisters();
  void MakeSubsystems();
  // Binds each register to its owner's behaviour, storage where it gives none.
  void BindRegisters();
  // Resolves [address, address + count) to whole registers and checks each;
  // 0 or the result code of the first refusal.
  int Plan(int address, int count, bool write, const uint8_t* data, std::vector<Access>* out);
  void ReadSlot(const Slot& s, uint8_t* out, size_t n);
  void WriteSlot(const Slot& s, const uint8_t* data, size_t n);
  int ReadRange(int address, int count, uint8_t* out);
  int WriteRange(int address, int count, const uint8_t* data);
  // An exception reply for a refusal's result code; remembers the code.
  size_t Refuse(const proto::Mbap& h, uint8_t function, int code, uint8_t* reply, size_t cap,
                int frame_index = -1);
  size_t HandleRead(const proto::Mbap& h, uint8_t function, const uint8_t* pdu, size_t n,
                    uint8_t* reply, size_t cap);
  size_t HandleWriteSingle(const proto::Mbap& h, const uint8_t* pdu, size_t n, uint8_t* reply,
                           size_t cap);
  size_t HandleWrite(const proto::Mbap& h, const uint8_t* pdu, size_t n, uint8_t* reply,
                     size_t cap);
  size_t HandleFeedback(const proto::Mbap& h, const uint8_t* pdu, size_t n, uint8_t* reply,
                        size_t cap);
  // What a request leaves to do once its registers are done: a reboot it
  // asked for, and the state to save when it changed a power-up setting.
  void ApplyDeferred(PendingSave* save);
  void ResetToFactory();
  void ResetCurrent();  // every register that is not a power-up setting
  void PowerUp();
  // Brings the device up to now: every subsystem, and the watchdog fires
  // as of its time (the others brought up to that time first); under mutex_.
  void CatchUp(Tick now);
  void CatchUpAll(Tick t);
  // Saving runs outside mutex_, so that other connections need not wait
  // for the disk: the state is taken under mutex_ and numbered, and
  // save_mutex_ puts the writes in order.
  void LoadState(std::string* message);
  // Under mutex_; nothing when the state is on disk already.
  PendingSave StateToSave();
  bool SaveState(const PendingSave& save);  // false: not saved

  DeviceOptions options_;
  const ModelRow& row_;
  const proto::RegisterMap& map_;
  std::shared_ptr<const Bench> bench_;
  Rng rng_;
  Lines lines_;
  DeviceClock::time_point start_;
  Tick present_ = 0;
  // What the engine asks of subsystems beyond their lifecycle: the stream's
  // data, the network's state, when the watchdog fires.
  StreamSubsystem* stream_ = nullptr;
  std::vector<LanInterface*> lan_;
  WatchdogSubsystem* watchdog_ = nullptr;
  std::vector<Slot> slots_;  // by address
  std::vector<Bound> bound_;
  Pools pools_;
  std::shared_ptr<const std::vector<uint16_t>> index_;
  const uint16_t* index_data_ = nullptr;  // index_'s table
  std::vector<Access> plan_;
  std::vector<proto::FeedbackFrame> frames_;  // sized by the first feedback request
  std::vector<uint8_t> store_;
  std::vector<std::unique_ptr<Subsystem>> subsystems_;  // by row of SubsystemRows()
  std::vector<bool> building_;                          // by row: its factory runs
  std::map<std::string, Secret> secrets_;
  std::string queued_state_;  // under mutex_: the state last taken to save
  uint64_t queued_seq_ = 0;   // under mutex_: its number
  std::mutex save_mutex_;
  std::atomic<uint64_t> saved_seq_{0};  // the newest state on disk
  // Read by servers without mutex_, to see a reboot they must act on.
  std::atomic<uint64_t> reboots_{0};
  // The file could not be moved aside at start: it is never written.
  bool save_blocked_ = false;
  bool persist_touched_ = false;
  bool reboot_pending_ = false;
  int illegal_function_, illegal_address_, illegal_value_, failure_;
  int read_only_, write_only_, out_of_range_, not_saved_;
  int last_refusal_ = 0;
  EngineMutex mutex_;
};

}  // namespace qvd::device
