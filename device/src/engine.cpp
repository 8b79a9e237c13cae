#include "engine.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "models/models.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/values.h"

namespace qvd::device {

namespace proto = ::qvd::proto;

void Subsystem::Read(const Register& r, uint8_t* out, size_t n) {
  if (r.buffer) {
    std::memset(out, 0, n);  // a buffer with no behaviour yet streams nothing
    return;
  }
  std::memcpy(out, engine_.Bytes(r), n);
}

void Subsystem::Write(const Register& r, const uint8_t* data, size_t n) {
  if (r.buffer) return;
  if (r.persistent && !(r.access & proto::kReadable)) {
    engine_.StoreSecret(r, data, n);
    return;
  }
  std::memcpy(engine_.Bytes(r), data, n);
}

namespace {

uint32_t ModelBit(Model m) {
  switch (m) {
    case Model::kN2: return proto::kModelN2;
    case Model::kN6: return proto::kModelN6;
    case Model::kN6Net: return proto::kModelN6Net;
  }
  return 0;
}

}  // namespace

Engine::Engine(const DeviceOptions& options, std::shared_ptr<const Bench> bench,
               std::string* message)
    : options_(options),
      bench_(bench ? std::move(bench) : Bench::Default()),
      rng_(0),
      start_(std::chrono::steady_clock::now()) {
  if (options_.serial == 0) options_.serial = DefaultSerial(options_.model);
  if (options_.ethernet_ip == 0 && HasEthernet(options_.model))
    options_.ethernet_ip = EthernetAddress(options_.serial);
  if (options_.wifi_ip == 0 && HasWifi(options_.model))
    options_.wifi_ip = WifiAddress(options_.serial);
  // Each device of a bench gets its own noise, and the same on every run.
  rng_ = Rng(bench_->seed() ^ (uint64_t{options_.serial} * 0x9E3779B97F4A7C15ull));

  subsystems_["identity"] = MakeIdentity(*this);
  subsystems_["ain"] = MakeAin(*this);
  subsystems_["dac"] = MakeDac(*this);
  subsystems_["dio"] = MakeDio(*this);
  subsystems_["power"] = MakePower(*this);
  subsystems_["ethernet"] = MakeEthernet(*this);
  subsystems_["wifi"] = MakeWifi(*this);
  subsystems_["calibration"] = MakeCalibration(*this);
  subsystems_["system"] = MakeSystem(*this);
  // The other owners (watchdog, stream, stream_out, dio_ef, onewire, uart,
  // script) get checked storage from Owner() until they gain behaviour.
  const auto& map = proto::RegisterMap::Builtin();
  const uint32_t bit = ModelBit(options_.model);
  size_t offset = 0;
  for (const Register& r : map.All()) {
    if (r.alias || !(r.models & bit)) continue;
    const bool fail = std::find(options_.fail_addresses.begin(), options_.fail_addresses.end(),
                                r.address) != options_.fail_addresses.end();
    slots_.push_back({&r, &Owner(r.owner), offset, fail});
    offset += 2u * r.count;
  }
  std::sort(slots_.begin(), slots_.end(),
            [](const Slot& a, const Slot& b) { return a.reg->address < b.reg->address; });
  index_ = SlotIndex(options_.model, slots_);
  store_.assign(offset, 0);

  illegal_function_ = Code("QVDE_MB_ILLEGAL_FUNCTION");
  illegal_address_ = Code("QVDE_MB_ILLEGAL_ADDRESS");
  illegal_value_ = Code("QVDE_MB_ILLEGAL_VALUE");
  failure_ = Code("QVDE_MB_DEVICE_FAILURE");
  read_only_ = Code("QVDE_REGISTER_READ_ONLY");
  write_only_ = Code("QVDE_REGISTER_WRITE_ONLY");
  out_of_range_ = Code("QVDE_VALUE_OUT_OF_RANGE");

  ResetToFactory();
  LoadState(message);
  PowerUp();
}

Engine::~Engine() = default;

Subsystem& Engine::Owner(const std::string& owner) {
  auto it = subsystems_.find(owner);
  if (it == subsystems_.end())
    it = subsystems_.emplace(owner, std::make_unique<Subsystem>(*this)).first;
  return *it->second;
}

double Engine::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

// Every request looks up each register it touches, so the lookup is a table:
// start address -> slot + 1 (0: none). Engines of one model share it.
std::shared_ptr<const std::vector<uint16_t>> Engine::SlotIndex(Model model,
                                                               const std::vector<Slot>& slots) {
  static std::mutex mu;
  static std::map<Model, std::shared_ptr<const std::vector<uint16_t>>> by_model;
  std::lock_guard<std::mutex> lock(mu);
  auto& index = by_model[model];
  if (!index) {
    auto table = std::make_shared<std::vector<uint16_t>>(0x10000, 0);
    for (size_t i = 0; i < slots.size(); ++i)
      (*table)[slots[i].reg->address] = static_cast<uint16_t>(i + 1);
    index = std::move(table);
  }
  return index;
}

const Engine::Slot* Engine::At(int address) const {
  if (address < 0 || address > 0xFFFF) return nullptr;
  const uint16_t i = (*index_)[address];
  return i ? &slots_[i - 1] : nullptr;
}

const Register* Engine::Reg(const std::string& name) const {
  const Register* r = proto::RegisterMap::Builtin().Find(name);
  const Slot* s = r ? At(r->address) : nullptr;
  return s ? s->reg : nullptr;
}

uint8_t* Engine::Bytes(const Register& r) { return store_.data() + At(r.address)->offset; }

double Engine::Value(const Register& r) { return proto::DecodeValue(r.type, Bytes(r)); }

void Engine::SetValue(const Register& r, double v) { proto::EncodeValue(r.type, v, Bytes(r)); }

void Engine::SetText(const Register& r, const std::string& text) {
  uint8_t* p = Bytes(r);
  const size_t n = 2u * r.count;
  std::memset(p, 0, n);
  std::memcpy(p, text.data(), std::min(n, text.size()));
}

void Engine::StoreSecret(const Register& r, const uint8_t* data, size_t n) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, n));
  secrets_[r.name] = MakeSecret(
      std::string(reinterpret_cast<const char*>(data), end ? static_cast<size_t>(end - data) : n));
}

int Engine::Code(std::string_view name) const {
  const proto::ErrorInfo* e = proto::RegisterMap::Builtin().ErrorNamed(name);
  // A refusal the table does not name is a defect of the device: a plain failure.
  if (!e || e->sent_as <= 0)
    e = proto::RegisterMap::Builtin().ErrorForException(proto::kExDeviceFailure);
  return e ? e->code : 0;
}

size_t Engine::Refuse(const proto::Mbap& h, uint8_t function, int code, uint8_t* reply, size_t cap,
                      int frame_index) {
  last_refusal_ = code;
  const proto::ErrorInfo* e = proto::RegisterMap::Builtin().Error(code);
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
  for (auto& [name, sub] : subsystems_) sub->Factory();
}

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
  for (auto& [name, sub] : subsystems_) sub->PowerUp();
}

void Engine::Reboot() {
  ResetCurrent();
  PowerUp();
}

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
      if (!(v >= r.min && v <= r.max)) return out_of_range_;
    }
    return write ? s->owner->CheckWrite(r, d, n) : s->owner->CheckRead(r);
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
  if (int code = Plan(address, count, false, nullptr, &plan_)) return code;
  for (const Access& a : plan_) {
    a.slot->owner->Read(*a.slot->reg, out, a.bytes);
    out += a.bytes;
  }
  return 0;
}

int Engine::WriteRange(int address, int count, const uint8_t* data) {
  if (int code = Plan(address, count, true, data, &plan_)) return code;
  for (const Access& a : plan_) {
    a.slot->owner->Write(*a.slot->reg, data, a.bytes);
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
  proto::FeedbackFrame frames[proto::kMaxAdu / proto::kFeedbackHeadSize + 1];
  const int num = proto::ParseFeedbackFrames(pdu, n, frames, sizeof frames / sizeof frames[0]);
  if (num < 0) return Refuse(h, fn, illegal_value_, reply, cap);
  size_t total = 0;
  for (int i = 0; i < num; ++i) total += proto::FeedbackReplyBytes(frames[i]);
  if (proto::kHeaderSize + total > cap) return Refuse(h, fn, illegal_value_, reply, cap);
  uint8_t* out = reply + proto::kHeaderSize;
  for (int i = 0; i < num; ++i) {
    const proto::FeedbackFrame& f = frames[i];
    const int code =
        f.write ? WriteRange(f.address, f.count, f.data) : ReadRange(f.address, f.count, out);
    if (code) return Refuse(h, fn, code, reply, cap, i);
    out += proto::FeedbackReplyBytes(f);
  }
  return proto::FinishReply(reply, cap, h, fn, total);
}

size_t Engine::Process(const uint8_t* request, size_t size, uint8_t* reply, size_t cap) {
  if (!request || !reply || size < proto::kHeaderSize || size > proto::kMaxAdu) return 0;
  proto::Mbap h;
  proto::ParseMbap(request, size, &h);
  if (h.protocol != 0 || h.length < 2) return 0;
  cap = std::min(cap, proto::kMaxAdu);
  std::lock_guard<std::mutex> lock(mutex_);
  // The caller may answer in the request's own buffer.
  uint8_t req[proto::kMaxAdu];
  std::memcpy(req, request, size);
  const uint8_t fn = req[7];
  if (proto::AduSize(h) != size) return Refuse(h, fn, illegal_value_, reply, cap);
  const uint8_t* pdu = req + proto::kHeaderSize;
  const size_t n = size - proto::kHeaderSize;
  size_t out = 0;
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
  if (reboot_pending_) {
    reboot_pending_ = false;
    Reboot();
  }
  if (persist_touched_) {
    persist_touched_ = false;
    SaveStateIfChanged();
  }
  return out;
}

// Device-level helpers.

uint32_t DefaultSerial(Model model) {
  switch (model) {
    case Model::kN2: return 440000001;
    case Model::kN6: return 470000001;
    case Model::kN6Net: return 470500001;
  }
  return 0;
}

bool ParseModel(const std::string& text, Model* model) {
  if (text == "N2")
    *model = Model::kN2;
  else if (text == "N6")
    *model = Model::kN6;
  else if (text == "N6-Net")
    *model = Model::kN6Net;
  else
    return false;
  return true;
}

const char* ModelName(Model model) {
  switch (model) {
    case Model::kN2: return "N2";
    case Model::kN6: return "N6";
    case Model::kN6Net: return "N6-Net";
  }
  return "?";
}

int DeviceType(Model model) { return model == Model::kN2 ? 4 : 7; }
bool HasEthernet(Model model) { return model != Model::kN2; }
bool HasWifi(Model model) { return model == Model::kN6Net; }

namespace {
uint32_t LoopbackAddress(uint32_t second_octet, uint32_t serial) {
  const uint32_t idx = serial % 64516;  // 254 * 254
  return 127u << 24 | second_octet << 16 | (idx / 254) << 8 | (idx % 254 + 1);
}
}  // namespace

uint32_t EthernetAddress(uint32_t serial) { return LoopbackAddress(1, serial); }
uint32_t WifiAddress(uint32_t serial) { return LoopbackAddress(2, serial); }

std::unique_ptr<Device> Device::Create(const DeviceOptions& options, std::string* message) {
  std::shared_ptr<const Bench> bench = options.bench;
  if (!bench && !options.bench_file.empty()) {
    std::string error;
    bench = Bench::FromFile(options.bench_file, &error);
    if (!bench) {
      if (message) *message = error;
      return nullptr;
    }
  }
  return std::make_unique<Engine>(options, std::move(bench), message);
}

}  // namespace qvd::device
