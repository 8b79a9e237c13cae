#include "devices.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "QuvaneM.h"
#include "frames.h"
#include "kinds.h"
#include "maps.h"
#include "qvd/protocol/ipv4.h"
#include "qvd/protocol/registry.h"

namespace qvd {

using proto::FormatIPv4;
using proto::ParseIPv4;

namespace {

bool Iequals(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::toupper(static_cast<unsigned char>(*a)) !=
        std::toupper(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool IsAnyIdentifier(const std::string& id) {
  return id.empty() || Iequals(id.c_str(), "ANY") || Iequals(id.c_str(), "QVD_idANY");
}

// Device types a search through the discovery records can ask for.
bool IsDiscoverableType(int type) {
  return type == QVD_dtANY || type == QVD_dtN2 || type == QVD_dtN6 || type == QVD_dtNSERIES;
}

bool TypeMatches(int wanted, int actual) {
  return wanted == QVD_dtANY || wanted == QVD_dtNSERIES || wanted == actual;
}

// Whether a dotted address names the record's interface of this kind: its
// loopback endpoint, or the address it holds on the emulated LAN. The
// endpoint is asked first: until the LAN gives the interface an address of
// its own, it reports the endpoint's.
bool IsInterfaceAddress(const ConnectionKind& kind, const proto::DeviceRecord& r,
                        const std::string& ip, ReachedBy* by) {
  if (!kind.port) return false;
  *by = r.*kind.address == ip ? ReachedBy::kEndpoint : ReachedBy::kLan;
  return r.*kind.address == ip || r.*kind.lan_address == ip;
}

// Where a handle's session now leads: what its stream channel connects to.
struct Target {
  std::mutex mu;
  uint32_t serial;
  const ConnectionKind* kind;
};

// What a lost handle may reconnect to, as the open asked for it.
struct ReconnectScope {
  int device_type;      // the type the open asked for
  bool any_identifier;  // opened by QVD_idANY: another device may stand in
  std::string lan;      // opened by a LAN address: only while a device holds it
};

// Connects the record's interfaces, the target's kind first, then the
// device's others unless the connection is sticky.
std::unique_ptr<Transport> ConnectRecord(const proto::DeviceRecord& rec,
                                         const ConnectionKind& first, const std::string& lan,
                                         bool sticky_connection, const ConnectionKind** used) {
  std::vector<const ConnectionKind*> kinds{&first};
  if (!sticky_connection && lan.empty())
    for (const ConnectionKind* k : KindsFor(QVD_ctANY))
      if (k != &first) kinds.push_back(k);
  for (const ConnectionKind* k : kinds) {
    if (!lan.empty() && rec.*k->lan_address != lan) continue;
    int error = 0;
    if (auto t = Connect(*k, rec, &error)) {
      *used = k;
      return t;
    }
  }
  return nullptr;
}

std::shared_ptr<Session> MakeSession(const proto::DeviceRecord& r, const ConnectionKind& kind,
                                     ReachedBy by, std::unique_ptr<Transport> t,
                                     const OpenRequest& req, bool any_identifier) {
  // Reconnect through the records as they are found again: a restarted
  // device registers anew under the same serial number.
  auto target = std::make_shared<Target>();
  target->serial = r.serial;
  target->kind = &kind;
  const ReconnectScope scope{req.device_type, any_identifier,
                             by == ReachedBy::kLan ? r.*kind.lan_address : std::string()};
  auto reconnect = [target, scope, by](HandleInfo* info) -> std::unique_ptr<Transport> {
    const bool sticky_connection = Config::Value(LockFreeParam::kAutoReconnectStickyConnection);
    const bool sticky_serial = Config::Value(LockFreeParam::kAutoReconnectStickySerial);
    std::lock_guard<std::mutex> lock(target->mu);
    const ConnectionKind* used = nullptr;
    std::unique_ptr<Transport> fresh;
    proto::DeviceRecord rec;
    // The same device first; another of its type only for a handle that
    // asked for any.
    if (proto::ReadRecord(proto::RegistryDir(), target->serial, &rec))
      fresh = ConnectRecord(rec, *target->kind, scope.lan, sticky_connection, &used);
    if (!fresh && !sticky_serial && scope.any_identifier && scope.lan.empty()) {
      for (const proto::DeviceRecord& other : proto::ReadRecords(proto::RegistryDir())) {
        if (other.serial == target->serial || other.device_type != info->device_type ||
            !TypeMatches(scope.device_type, other.device_type))
          continue;
        if ((fresh = ConnectRecord(other, *target->kind, scope.lan, sticky_connection, &used))) {
          rec = other;
          break;
        }
      }
    }
    if (!fresh) return nullptr;
    target->serial = rec.serial;
    target->kind = used;
    *info = InfoFor(*used, rec, by);
    return fresh;
  };
  auto open_stream = [target, scope](int* error) -> std::unique_ptr<StreamChannel> {
    proto::DeviceRecord rec;
    *error = QVDE_CONNECTION_FAILED;
    uint32_t serial = 0;
    const ConnectionKind* now = nullptr;  // the kind the target is reached by now
    {
      std::lock_guard<std::mutex> lock(target->mu);
      serial = target->serial;
      now = target->kind;
    }
    if (!proto::ReadRecord(proto::RegistryDir(), serial, &rec) ||
        (!scope.lan.empty() && rec.*now->lan_address != scope.lan))
      return nullptr;
    return ConnectStream(*now, rec, error);
  };
  return std::make_shared<Session>(std::move(t), InfoFor(kind, r, by), reconnect, open_stream);
}

// Whether the device's firmware is one this library supports; rc set when
// the version cannot be read.
bool FirmwareSupported(Session& s, int* rc) {
  const proto::Register* reg = Registers().Find("FIRMWARE_VERSION");
  if (!reg) return true;
  double version = 0;
  const ValueFrame f{reg->address, reg->type, false, 1, &version, nullptr};
  *rc = TransferValues(s, &f, 1, nullptr);
  // The register is a float32: compared as one, so that the minimum itself passes.
  return *rc == 0 && static_cast<float>(version) >= kMinimumFirmware;
}

int ReadName(Session& s, std::string* name) {
  const proto::Register* reg = Registers().Find("DEVICE_NAME_DEFAULT");
  if (!reg) return QVDE_INVALID_NAME;
  uint8_t bytes[50] = {};
  ByteFrame f{reg->address, 25, false, 25, bytes};
  int failed = 0;
  if (int rc = TransferBytes(s, &f, 1, &failed)) return rc;
  *name = std::string(reinterpret_cast<char*>(bytes), strnlen(reinterpret_cast<char*>(bytes), 50));
  return 0;
}

}  // namespace

bool ParseDeviceType(const char* text, int* type) {
  static const std::pair<const char*, int> names[] = {
      {"ANY", QVD_dtANY},         {"QVD_dtANY", QVD_dtANY},
      {"N2", QVD_dtN2},           {"QVD_dtN2", QVD_dtN2},
      {"N6", QVD_dtN6},           {"QVD_dtN6", QVD_dtN6},
      {"NSERIES", QVD_dtNSERIES}, {"QVD_dtNSERIES", QVD_dtNSERIES},
      {"DEMO", QVD_dtDEMO},       {"QVD_dtDEMO", QVD_dtDEMO},
  };
  for (const auto& [n, v] : names)
    if (Iequals(text, n)) {
      *type = v;
      return true;
    }
  return false;
}

bool ParseConnectionType(const char* text, int* type) {
  static const std::vector<std::pair<const char*, int>> names = RequestedConnectionTypes();
  const char* t = std::strncmp(text, "QVD_ct", 6) == 0 ? text + 6 : text;
  for (const auto& [n, v] : names)
    if (Iequals(t, n)) {
      *type = v;
      return true;
    }
  return false;
}

int OpenDevice(const OpenRequest& req, std::shared_ptr<Session>* out) {
  // A device no record names (in-process): its own kind opens it, by its
  // serial number or as any.
  if (const ConnectionKind* own = OwnKindOf(req.device_type)) {
    if (KindsFor(req.device_type, req.connection_type).empty()) return QVDE_DEVICE_NOT_FOUND;
    uint32_t serial = 0;  // the device's default
    if (AllDigits(req.identifier))
      serial = static_cast<uint32_t>(std::strtoul(req.identifier.c_str(), nullptr, 10));
    else if (!IsAnyIdentifier(req.identifier))
      return QVDE_DEVICE_NOT_FOUND;
    return own->open(*own, serial, out);
  }
  if (!IsDiscoverableType(req.device_type)) return QVDE_INVALID_DEVICE_TYPE;
  const std::vector<const ConnectionKind*> kinds = KindsFor(req.connection_type);
  if (kinds.empty()) {
    return req.connection_type >= QVD_ctNETWORK_UDP && req.connection_type <= QVD_ctWIFI_UDP
               ? QVDE_NOT_SUPPORTED
               : QVDE_INVALID_CONNECTION_TYPE;
  }
  const std::string& id = req.identifier;
  const bool any = IsAnyIdentifier(id);
  const bool by_serial = !any && AllDigits(id);
  uint32_t ip = 0;
  const bool by_ip = !any && !by_serial && ParseIPv4(id.c_str(), &ip);
  const bool by_name = !any && !by_serial && !by_ip;
  const std::string ip_text = by_ip ? FormatIPv4(ip) : "";

  int refused = QVDE_DEVICE_NOT_FOUND;  // what stops an open that finds no device
  // Records are named by serial number: one is read straight from its file.
  std::vector<proto::DeviceRecord> records;
  if (by_serial) {
    proto::DeviceRecord r;
    const auto serial = static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 10));
    if (proto::ReadRecord(proto::RegistryDir(), serial, &r)) records.push_back(std::move(r));
  } else {
    records = proto::ReadRecords(proto::RegistryDir());
  }
  for (const proto::DeviceRecord& r : records) {
    if (!TypeMatches(req.device_type, r.device_type)) continue;
    for (const ConnectionKind* kind : kinds) {
      ReachedBy by = ReachedBy::kEndpoint;
      // Only a record's loopback endpoint is ever connected: an address no
      // record holds is refused without a socket.
      if (by_ip && !IsInterfaceAddress(*kind, r, ip_text, &by)) continue;
      int error = 0;
      auto t = Connect(*kind, r, &error);
      if (!t) continue;
      auto session = MakeSession(r, *kind, by, std::move(t), req, any);
      if (by_name) {
        std::string name;
        if (ReadName(*session, &name) != 0 || name != id) break;  // not this device
      }
      if (Config::Value(LockFreeParam::kOldFirmwareCheck)) {
        int rc = 0;
        if (!FirmwareSupported(*session, &rc)) {
          // Not left open; another device may still match.
          refused = rc ? rc : QVDE_OLD_FIRMWARE;
          break;
        }
      }
      *out = std::move(session);
      return 0;
    }
  }
  return refused;
}

namespace {

// Probes that run at once; a listing of more interfaces queues the rest
// (behind more silent ones than this, a device may find its budget spent).
constexpr size_t kMaxProbeThreads = 64;

// A probe's connection: no wait goes past the listing's end, whatever the
// kind's send/receive timeout.
class ProbeTransport : public Transport {
 public:
  ProbeTransport(std::unique_ptr<Transport> inner, Deadline::Clock::time_point end)
      : inner_(std::move(inner)), end_(end) {}
  int Send(const uint8_t* data, size_t size, Deadline& deadline) override {
    Deadline d = Sooner(deadline);
    const int rc = inner_->Send(data, size, d);
    deadline.Waited();
    return rc;
  }
  long Receive(uint8_t* buffer, size_t cap, Deadline& deadline) override {
    Deadline d = Sooner(deadline);
    const long n = inner_->Receive(buffer, cap, d);
    deadline.Waited();
    return n;
  }
  size_t max_packet() const override { return inner_->max_packet(); }

 private:
  Deadline Sooner(Deadline& theirs) {
    const long ours = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(end_ - Deadline::Clock::now())
            .count());
    const long left = theirs.LeftUs();
    if (left < 0 || (left > 0 && left <= ours)) return theirs;
    // At least 1 ms: 0 would be no limit.
    return Deadline(static_cast<int>(std::max(1L, (ours + 999) / 1000)));
  }

  std::unique_ptr<Transport> inner_;
  Deadline::Clock::time_point end_;
};

// One interface of one record, as a listing asks it.
struct Probe {
  const proto::DeviceRecord* record;
  const ConnectionKind* kind;
  bool answered = false;
  int refused = 0;  // the device answered, and refused the request
  Listing listing;
};

// A probe that ends in one of these heard nothing useful from the device.
bool NoAnswer(int rc) {
  return rc == QVDE_RECONNECT_FAILED || rc == QVDE_NO_RESPONSE_BYTES_RECEIVED ||
         rc == QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED;
}

// How long a probe of this kind may take in all, from the listing's start:
// the open timeout, or for a kind whose connect does not wait (USB), its
// send/receive timeout. 0: no limit.
int ProbeBudgetMs(const ConnectionKind& kind) {
  return Config::Value(kind.open_timeout ? *kind.open_timeout : kind.send_receive_timeout);
}

// Connects and reads the requested registers; answered only when every
// one of them was read in time.
void RunProbe(Probe* p, const ListRequest& req, int total_regs, Deadline::Clock::time_point start) {
  const int budget = ProbeBudgetMs(*p->kind);
  const auto end = start + std::chrono::milliseconds(budget);
  if (budget > 0 && Deadline::Clock::now() >= end) return;
  int error = 0;
  std::unique_ptr<Transport> t = Connect(*p->kind, *p->record, &error);
  if (!t) return;  // gone, or no such interface
  Listing& l = p->listing;
  l.info = InfoFor(*p->kind, *p->record, ReachedBy::kLan);  // as a scan of the LAN finds it
  l.bytes.assign(2u * total_regs, 0);
  if (total_regs > 0) {
    if (budget > 0) t = std::make_unique<ProbeTransport>(std::move(t), end);
    Session s(std::move(t), l.info, nullptr);
    std::vector<ByteFrame> frames;
    int offset = 0;
    for (size_t i = 0; i < req.addresses.size(); ++i) {
      if (req.registers[i] <= 0) continue;
      frames.push_back({req.addresses[i], req.registers[i], false, 1, l.bytes.data() + offset});
      offset += 2 * req.registers[i];
    }
    int failed = 0;
    // Values never read are never listed: the device is left out.
    if (int rc = TransferBytes(s, frames.data(), static_cast<int>(frames.size()), &failed)) {
      if (!NoAnswer(rc)) p->refused = rc;
      return;
    }
  }
  p->answered = true;
}

// Runs work on count threads, this one among them. Each thread starts
// half of those still to start before it works, so that starting them
// takes a few thread starts one after another, not count.
void OnThreads(size_t count, const std::function<void()>& work) {
  std::vector<std::thread> started;
  while (count > 1) {
    const size_t half = count / 2;
    try {
      started.emplace_back([half, &work] { OnThreads(half, work); });
    } catch (const std::system_error&) {
      break;  // fewer threads: the work still all gets done
    }
    count -= half;
  }
  work();
  for (std::thread& t : started) t.join();
}

// One record file, as a listing reads it: once, by the first of its
// interfaces' probes to get there.
struct Found {
  std::once_flag read;
  bool listed = false;  // read, and of the type asked for
  proto::DeviceRecord record;
};

}  // namespace

int ListDevices(const ListRequest& req, std::vector<Listing>* found) {
  if (!IsDiscoverableType(req.device_type)) return QVDE_INVALID_DEVICE_TYPE;
  const std::vector<const ConnectionKind*> kinds = KindsFor(req.connection_type);
  if (kinds.empty()) return QVDE_INVALID_CONNECTION_TYPE;
  int total_regs = 0;
  for (int n : req.registers) total_regs += n;
  // The records are read on the probes' threads: reading hundreds one after
  // another would take milliseconds before the first probe.
  const std::vector<std::string> files = proto::RecordFiles(proto::RegistryDir());
  std::vector<Found> records(files.size());
  std::vector<Probe> probes(files.size() * kinds.size(), Probe{nullptr, nullptr, false, 0, {}});
  // Side by side, so that devices that never answer cost one budget in all,
  // not one each.
  const auto start = Deadline::Clock::now();
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < probes.size();) {
      Found& f = records[i / kinds.size()];
      std::call_once(f.read, [&] {
        f.listed = proto::ReadRecordFile(files[i / kinds.size()], &f.record) &&
                   TypeMatches(req.device_type, f.record.device_type);
      });
      Probe& p = probes[i];
      p.record = &f.record;
      p.kind = kinds[i % kinds.size()];
      if (f.listed && !(f.record.*p.kind->address).empty()) RunProbe(&p, req, total_regs, start);
    }
  };
  OnThreads(std::min(probes.size(), kMaxProbeThreads), work);
  // As the records are ordered: by serial number, then by kind.
  std::vector<size_t> order(probes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return probes[a].record->serial < probes[b].record->serial;
  });
  int refused = 0;
  for (size_t i : order) {
    Probe& p = probes[i];
    if (!refused) refused = p.refused;
    if (static_cast<int>(found->size()) >= req.max_found) break;
    if (p.answered) found->push_back(std::move(p.listing));
  }
  // Devices that answered and all refused what was asked: the request is at
  // fault, not the devices, and an empty listing would hide it.
  return found->empty() ? refused : 0;
}

}  // namespace qvd
