// The register engine: a table of the model's registers, each dispatched to
// the subsystem that owns it, behind one Modbus request handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench.h"
#include "qvd/device/device.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/register_map.h"
#include "secret.h"

namespace qvd::device {

using proto::Register;
class Engine;

// One model of the device (identity, analog inputs, ...). The defaults give
// checked storage: reads return the stored bytes, writes store them.
class Subsystem {
 public:
  explicit Subsystem(Engine& engine) : engine_(engine) {}
  virtual ~Subsystem() = default;

  // A refusal beyond the table's access and range checks, as a result code
  // of the map's error table (Engine::Code); 0 lets the access go ahead. Checks see every register
  // of a request before any of them is read or written.
  virtual int CheckRead(const Register&) { return 0; }
  virtual int CheckWrite(const Register&, const uint8_t* /*data*/, size_t /*n*/) { return 0; }
  // n is 2 * count bytes: the register's size, or for a buffer register
  // whatever the request moves.
  virtual void Read(const Register& r, uint8_t* out, size_t n);
  virtual void Write(const Register& r, const uint8_t* data, size_t n);
  // Factory values the map does not give; runs before the state file loads.
  virtual void Factory() {}
  // Current values take on their power-up values (at start and reboot).
  virtual void PowerUp() {}

 protected:
  Engine& engine_;
};

class Engine : public Device {
 public:
  // Creates the device; message receives notes for the user.
  Engine(const DeviceOptions& options, std::shared_ptr<const Bench> bench, std::string* message);
  ~Engine() override;

  size_t Process(const uint8_t* request, size_t size, uint8_t* reply, size_t cap) override;
  const DeviceOptions& options() const override { return options_; }
  int device_type() const override { return DeviceType(options_.model); }

  // For the models.
  Model model() const { return options_.model; }
  uint32_t serial() const { return options_.serial; }
  const Bench& bench() const { return *bench_; }
  Rng& rng() { return rng_; }
  double Seconds() const;  // since the device started
  // The register of this name in this model's table, or null.
  const Register* Reg(const std::string& name) const;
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
  // Reboots once the current request is answered.
  void RequestReboot() { reboot_pending_ = true; }
  Subsystem& Owner(const std::string& owner);

  // Power-up settings (state_file.cpp).
  std::string StateText() const;
  bool ApplyStateText(const std::string& text, std::string* error);

 private:
  struct Slot {
    const Register* reg;
    Subsystem* owner;
    size_t offset;  // of its bytes in store_
    bool fail;
  };
  struct Access {
    const Slot* slot;
    size_t bytes;
  };

  const Slot* At(int address) const;
  static std::shared_ptr<const std::vector<uint16_t>> SlotIndex(Model model,
                                                                const std::vector<Slot>& slots);
  // Resolves [address, address + count) to whole registers and checks each;
  // 0 or the exception code of the first refusal.
  int Plan(int address, int count, bool write, const uint8_t* data, std::vector<Access>* out);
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
  void ResetToFactory();
  void ResetCurrent();  // every register that is not a power-up setting
  void PowerUp();
  void Reboot();
  void LoadState(std::string* message);
  void SaveStateIfChanged();

  DeviceOptions options_;
  std::shared_ptr<const Bench> bench_;
  Rng rng_;
  std::chrono::steady_clock::time_point start_;
  std::vector<Slot> slots_;  // by address
  std::shared_ptr<const std::vector<uint16_t>> index_;
  std::vector<Access> plan_;
  std::vector<uint8_t> store_;
  std::map<std::string, std::unique_ptr<Subsystem>> subsystems_;
  std::map<std::string, Secret> secrets_;
  std::string saved_state_;  // text last written to (or read from) the state file
  bool persist_touched_ = false;
  bool reboot_pending_ = false;
  int illegal_function_, illegal_address_, illegal_value_, failure_;
  int read_only_, write_only_, out_of_range_;
  int last_refusal_ = 0;
  std::mutex mutex_;
};

}  // namespace qvd::device
