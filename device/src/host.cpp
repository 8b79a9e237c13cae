#include "qvd/device/host.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <map>
#include <system_error>
#include <thread>

#include "control.h"
#include "device_status.h"
#include "faults.h"
#include "qvd/device/bench.h"
#include "qvd/protocol/files.h"
#include "qvd/protocol/ipv4.h"
#include "server.h"

namespace qvd::device {

namespace {

// Devices a server's loop thread serves, when many are started.
constexpr size_t kDevicesPerLoop = 32;

// Runs f(i) for each i below n on up to `threads` threads, this one among
// them: building and destroying hundreds of devices one after another
// would be most of the time it takes to start and stop them.
void OnThreads(size_t n, size_t threads, const std::function<void(size_t)>& f) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) f(i);
  };
  std::vector<std::thread> started;
  for (size_t t = 1; t < std::min(n, threads); ++t) {
    try {
      started.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: all is still done
    }
  }
  work();
  for (std::thread& t : started) t.join();
}

// A failed listen: says who may hold a port in use. Returns false.
bool FailedListen(std::string* error) {
  // Reads errno as the failed listen left it, so nothing that may change errno can come between
  // the two. The hint is appended to the text already in error.
  if (errno == EADDRINUSE) *error += " (another program serves this port: pick one with --port)";
  return false;
}

// The record's LAN addresses as the device's interfaces hold them, for the
// interfaces the record has.
void SetLanAddresses(const NetworkState& n, proto::DeviceRecord* r) {
  // Address 0 becomes an empty string rather than 0.0.0.0.
  auto dotted = [](uint32_t ip) { return ip ? proto::FormatIPv4(ip) : std::string(); };
  r->ethernet_lan_ip = r->ethernet_ip.empty() ? std::string() : dotted(n.ethernet_ip);
  r->wifi_lan_ip = r->wifi_ip.empty() ? std::string() : dotted(n.wifi_ip);
}

// What discovery finds: an interface with no address serves nothing, so
// the record names none of its endpoints.
proto::DeviceRecord Served(proto::DeviceRecord r, const NetworkState& n) {
  SetLanAddresses(n, &r);
  if (r.ethernet_lan_ip.empty()) {
    r.ethernet_ip.clear();
    r.ethernet_port = r.ethernet_stream_port = 0;
  }
  if (r.wifi_lan_ip.empty()) {
    r.wifi_ip.clear();
    r.wifi_port = r.wifi_stream_port = 0;
  }
  return r;
}

// Compares just the two fields that SetLanAddresses copies into a record.
bool SameLanAddresses(const NetworkState& a, const NetworkState& b) {
  return a.ethernet_ip == b.ethernet_ip && a.wifi_ip == b.wifi_ip;
}

}  // namespace

Host::Host() : control_(std::make_unique<ControlServer>()) {}

Host::~Host() { Stop(); }

const std::string& Host::control_path() const { return control_->path(); }

bool Host::Check(const HostOptions& o, std::string* error) {
  if (o.count < 1 || o.count > kMaxDevices) {
    *error = "the number of devices must be 1 to " + std::to_string(kMaxDevices);
    return false;
  }
  const uint64_t first = o.device.serial ? o.device.serial : DefaultSerial(o.device.model);
  const uint64_t last = first + static_cast<uint64_t>(o.count - 1);
  if (last > kMaxSerial) {
    const std::string max = std::to_string(kMaxSerial);
    *error = o.count == 1 ? "serial number " + std::to_string(first) + " is above " + max
                          : "serial numbers " + std::to_string(first) + " to " +
                                std::to_string(last) + " go above " + max;
    *error += ", the largest the C API holds";
    return false;
  }
  if (o.count > 1 && (o.device.ethernet_ip || o.device.wifi_ip)) {
    *error = "devices cannot share fixed interface addresses";
    return false;
  }
  if (o.limits.max_connections < 1) {
    *error = "the connection limit must be at least 1";
    return false;
  }
  if (o.limits.idle_timeout.count() < 0 || o.limits.frame_timeout.count() < 0) {
    *error = "timeouts cannot be negative";
    return false;
  }
  if (o.latency.count() < 0 || o.reboot_time.count() < 0) {
    *error = "the latency and the reboot time cannot be negative";
    return false;
  }
  return true;
}

bool Host::Start(const HostOptions& o, std::string* error, std::string* notes) {
  // Returns without Stop, as nothing has been made yet.
  if (!Check(o, error)) return false;
  // A device killed between writing a record's temporary and renaming it
  // leaves the temporary behind. (State directories may be the user's own:
  // qvd-device sweeps only its default one.)
  proto::RemoveStaleTemporaries(o.registry_dir);
  try {
    if (StartDevices(o, error, notes)) return true;
  } catch (const std::exception& e) {  // out of memory, most likely
    *error = std::string("cannot start the devices: ") + e.what();
  }
  // Reached by a false return and by an exception alike; Stop copes with whatever part of the
  // start was done.
  Stop();
  return false;
}

bool Host::StartDevices(const HostOptions& o, std::string* error, std::string* notes) {
  const Model model = o.device.model;
  const uint32_t first = o.device.serial ? o.device.serial : DefaultSerial(model);
  registry_dir_ = o.registry_dir;
  // A loop answers a new connection in some tens of microseconds: many
  // devices listed at once would all wait for one loop.
  const size_t count = static_cast<size_t>(std::max(1, o.count));
  const size_t loops = std::clamp<size_t>((count + kDevicesPerLoop - 1) / kDevicesPerLoop, 1,
                                          std::max(1u, std::thread::hardware_concurrency()));
  devices_per_server_ = (count + loops - 1) / loops;
  for (size_t i = 0; i < loops; ++i) {
    servers_.push_back(std::make_unique<Server>(o.limits, o.reboot_time));
    servers_.back()->OnPresence([this](Device* d, const NetworkState* n) { Present(d, n); });
  }
  std::shared_ptr<TraceSink> trace;
  if (!o.trace_file.empty() &&
      !(trace = TraceSink::Open(o.trace_file, TraceSink::Target::kAlsoPipe, error, o.count > 1)))
    return false;
  int port = o.port;
  std::vector<std::unique_ptr<Device>> built(count);
  std::vector<std::string> built_notes(count);
  OnThreads(count, loops, [&](size_t i) {
    DeviceOptions d = o.device;
    d.serial = first + static_cast<uint32_t>(i);
    if (!o.state_dir.empty()) d.state_file = o.state_dir + "/" + std::to_string(d.serial) + ".json";
    try {
      built[i] = Device::Create(d, &built_notes[i]);
    } catch (const std::exception& e) {  // out of memory, most likely
      built_notes[i] = std::string("cannot start the devices: ") + e.what();
    }
  });
  for (int i = 0; i < o.count; ++i) {
    DeviceOptions d = o.device;
    d.serial = first + static_cast<uint32_t>(i);
    const std::string& note = built_notes[static_cast<size_t>(i)];
    auto created = std::move(built[static_cast<size_t>(i)]);
    if (!created) {
      *error = note;
      return false;
    }
    if (!note.empty() && notes) *notes += note + "\n";
    if (o.wrap) created = o.wrap(std::move(created));
    // Owned before any listener points at it.
    Device* device = devices_.emplace_back(std::move(created)).get();
    Server& server = ServerOf(static_cast<size_t>(i));
    proto::DeviceRecord r;
    r.serial = d.serial;
    r.device_type = device->device_type();
    r.model = ModelName(model);
    r.pid = getpid();
    r.usb_path = proto::UsbSocketPath(registry_dir_, d.serial);
    r.usb_stream_path = proto::UsbStreamSocketPath(registry_dir_, d.serial);
    if (!server.ListenUsb(r.usb_path, device, error) ||
        !server.ListenUsb(r.usb_stream_path, device, error, Channel::Stream()))
      return false;
    // Stream ports are any free ones: the record names them.
    if (HasEthernet(model)) {
      const uint32_t ip = device->options().ethernet_ip;
      const Channel commands = Channel::EthernetCommands();
      int bound = server.ListenTcp(ip, port, device, error, commands);
      if (bound < 0 && errno == EACCES && port == 502) {
        port = kFallbackPort;  // port 502 needs privileges this user lacks
        bound = server.ListenTcp(ip, port, device, error, commands);
      }
      if (bound < 0) return FailedListen(error);
      const int stream = server.ListenTcp(ip, 0, device, error, Channel::Stream());
      if (stream < 0) return FailedListen(error);
      r.ethernet_ip = proto::FormatIPv4(ip);
      r.ethernet_port = bound;
      r.ethernet_stream_port = stream;
    }
    if (HasWifi(model)) {
      const uint32_t ip = device->options().wifi_ip;
      const int bound = server.ListenTcp(ip, port, device, error);
      if (bound < 0) return FailedListen(error);
      const int stream = server.ListenTcp(ip, 0, device, error, Channel::Stream(kWifiStreamLimit));
      if (stream < 0) return FailedListen(error);
      r.wifi_ip = proto::FormatIPv4(ip);
      r.wifi_port = bound;
      r.wifi_stream_port = stream;
    }
    const NetworkState& n = written_.emplace_back(device->Network());
    SetLanAddresses(n, &r);
    records_.push_back(std::move(r));
    present_.push_back(true);
    trace_paths_.push_back(o.trace_file);
    server.SetLatency(device, o.latency);
    server.SetTrace(device, trace);
  }
  for (auto& server : servers_)
    if (!server->Start(error)) return false;
  {
    // The server has set its listeners for the interfaces as written_ has them.
    std::lock_guard<std::mutex> lock(watch_mutex_);
    for (size_t i = 0; i < records_.size(); ++i) {
      if (!proto::WriteRecord(registry_dir_, Served(records_[i], written_[i]), error)) {
        records_.resize(i);  // only what was written is removed again
        return false;
      }
    }
    watching_ = true;
  }
  return control_->Start(
      registry_dir_, [this](const std::string& line) { return Control(line); }, error);
}

void Host::Present(Device* d, const NetworkState* n) {
  size_t i = 0;
  while (devices_[i].get() != d) ++i;
  std::lock_guard<std::mutex> lock(watch_mutex_);
  if (!watching_) {
    // Starting: the records are written as the server first found the
    // interfaces. Stopping: the records go.
    if (n) written_[i] = *n;
    present_[i] = n != nullptr;
    return;
  }
  if (!n) {
    present_[i] = false;
    proto::RemoveRecord(registry_dir_, records_[i].serial);
    return;
  }
  if (present_[i] && SameLanAddresses(*n, written_[i])) return;
  std::string error;
  // One that cannot be written now is tried again at the next look.
  if (proto::WriteRecord(registry_dir_, Served(records_[i], *n), &error)) {
    written_[i] = *n;
    present_[i] = true;
  }
}

void Host::Stop() {
  const size_t threads = servers_.size();
  // Control first: its calls wait for the server's loop.
  control_->Stop();
  {
    // So that no record is written again once removed.
    std::lock_guard<std::mutex> lock(watch_mutex_);
    watching_ = false;
  }
  for (const proto::DeviceRecord& r : records_) proto::RemoveRecord(registry_dir_, r.serial);
  for (auto& server : servers_) server->Stop();
  servers_.clear();
  // Only now: the server's loop tells Present of its devices until it stops.
  records_.clear();
  written_.clear();
  present_.clear();
  trace_paths_.clear();
  std::vector<std::unique_ptr<Device>> gone = std::move(devices_);
  devices_.clear();
  OnThreads(gone.size(), threads, [&](size_t i) { gone[i].reset(); });
}

// Splits the line at tabs into a target, "all" or a serial number, and the words of the command.
// "all", tab, "a", tab, "b" gives the target "all" and the words "a" and "b"; a line without tabs
// is all target and leaves no words.
std::string Host::Control(const std::string& line) {
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t end; (end = line.find('\t', start)) != std::string::npos; start = end + 1)
    words.push_back(line.substr(start, end - start));
  words.push_back(line.substr(start));
  const std::string target = words[0];
  words.erase(words.begin());
  ControlCommand command;
  std::string error;
  if (!ParseControlCommand(words, &command, &error)) return "error: " + error + "\n";
  // Taken after parsing, so a malformed line is answered without waiting for a command in
  // progress.
  std::lock_guard<std::mutex> lock(control_mutex_);
  std::string out, errors;
  // Lives for this one command, which is how its devices come to share a sink.
  std::map<std::string, std::shared_ptr<TraceSink>> traces;
  bool any = false;
  for (size_t i = 0; i < records_.size(); ++i) {
    if (target != "all" && target != std::to_string(records_[i].serial)) continue;
    any = true;
    // A device that fails does not stop the others; the reasons are collected as "serial: reason",
    // joined by "; ".
    if (!Act(i, command, &traces, &out, &error))
      errors += (errors.empty() ? "" : "; ") + std::to_string(records_[i].serial) + ": " + error;
  }
  if (!any) return "absent\n";
  // Status lines come first and the verdict is the last line, so output from devices that
  // succeeded is kept beside an error.
  return out + (errors.empty() ? "ok" : "error: " + errors) + "\n";
}

bool Host::Act(size_t i, const ControlCommand& c,
               std::map<std::string, std::shared_ptr<TraceSink>>* traces, std::string* out,
               std::string* error) {
  Device* d = devices_[i].get();
  Server& server = ServerOf(i);
  const std::chrono::milliseconds ms(static_cast<long long>(c.number));
  switch (c.kind) {
    case ControlCommand::kUnplug: return server.Unplug(d, error);
    case ControlCommand::kReplug: return server.Replug(d, error);
    case ControlCommand::kReboot: return server.Reboot(d, error);
    case ControlCommand::kLatency: server.SetLatency(d, ms); return true;
    case ControlCommand::kDrop: server.Drop(d, c.number); return true;
    case ControlCommand::kStallStream: server.StallStream(d, ms); return true;
    case ControlCommand::kEdge:
      if (!d->DriveLine(c.text, static_cast<int>(c.number), error)) return false;
      server.LinesDriven(d);
      return true;
    case ControlCommand::kTraceOn: {
      const std::string path = c.text.empty() ? trace_paths_[i] : c.text;
      if (path.empty()) {
        *error = "no trace file to go on with: give one";
        return false;
      }
      std::shared_ptr<TraceSink>& sink = (*traces)[path];
      if (!sink && !(sink = TraceSink::Open(path, TraceSink::Target::kFileOrTerminal, error,
                                            records_.size() > 1)))
        return false;
      trace_paths_[i] = path;
      server.SetTrace(d, sink);
      return true;
    }
    case ControlCommand::kTraceOff: server.SetTrace(d, nullptr); return true;
    case ControlCommand::kStatus: {
      const nlohmann::ordered_json status = Status(i);
      *out += c.text == "json" ? status.dump() + "\n" : StatusText(status);
      return true;
    }
  }
  return false;
}

size_t Host::Request(size_t i, const uint8_t* request, size_t size, uint8_t* reply, size_t cap) {
  Device* d = devices_[i].get();
  const FaultStatus f = ServerOf(i).Status(d);
  if (f.unplugged || f.rebooting) return 0;
  PendingSave save;
  size_t out = d->Begin(request, size, reply, cap, &save);
  if (save.seq) out = d->Finish(save, reply, out, cap);
  ServerOf(i).Traced(d, "panel", request, size, reply, out);
  // A write may start a stream or drive a line: the pump looks again.
  ServerOf(i).LinesDriven(d);
  return out;
}

std::string Host::ReadyLine(size_t i) const {
  const proto::DeviceRecord& r = records_[i];
  std::string line = r.model + " " + std::to_string(r.serial) + " ready: usb " + r.usb_path;
  std::string streams = ", streams " + r.usb_stream_path;
  auto add = [&](const char* name, const std::string& ip, int port, int stream_port) {
    if (ip.empty()) return;
    line += std::string(", ") + name + " " + ip + ":" + std::to_string(port);
    streams += " " + ip + ":" + std::to_string(stream_port);
  };
  add("ethernet", r.ethernet_ip, r.ethernet_port, r.ethernet_stream_port);
  add("wifi", r.wifi_ip, r.wifi_port, r.wifi_stream_port);
  return line + streams;
}

}  // namespace qvd::device
