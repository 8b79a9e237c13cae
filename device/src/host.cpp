#include "host.h"

#include <unistd.h>

#include <cerrno>

#include "bench.h"
#include "qvd/protocol/ipv4.h"

namespace qvd::device {

bool Host::Start(const HostOptions& o, std::string* error, std::string* notes) {
  if (o.count < 1 || o.count > kMaxDevices) {
    *error = "the number of devices must be 1 to " + std::to_string(kMaxDevices);
    return false;
  }
  const uint32_t first = o.serial ? o.serial : DefaultSerial(o.model);
  if (first > UINT32_MAX - static_cast<uint32_t>(o.count - 1)) {
    *error = "serial numbers beyond 4294967295";
    return false;
  }
  std::shared_ptr<const Bench> bench = o.bench ? o.bench : Bench::Default();
  if (!o.bench && !o.bench_file.empty() && !(bench = Bench::FromFile(o.bench_file, error)))
    return false;

  registry_dir_ = o.registry_dir;
  server_ = std::make_unique<Server>();
  int port = o.port;
  for (int i = 0; i < o.count; ++i) {
    DeviceOptions d;
    d.model = o.model;
    d.serial = first + static_cast<uint32_t>(i);
    d.firmware = o.firmware;
    d.bench = bench;
    d.fail_addresses = o.fail_addresses;
    if (!o.state_dir.empty())
      d.state_file = o.state_dir + "/" + std::to_string(d.serial) + ".json";
    else
      d.state_file = o.state_file;
    std::string note;
    auto device = Device::Create(d, &note);
    if (!device) {
      *error = note;
      return false;
    }
    if (!note.empty() && notes) *notes += note + "\n";
    proto::DeviceRecord r;
    r.serial = d.serial;
    r.device_type = device->device_type();
    r.model = ModelName(o.model);
    r.pid = getpid();
    r.usb_path = proto::UsbSocketPath(registry_dir_, d.serial);
    if (!server_->ListenUsb(r.usb_path, device.get(), error)) return false;
    if (HasEthernet(o.model)) {
      const uint32_t ip = device->options().ethernet_ip;
      int bound = server_->ListenTcp(ip, port, device.get(), error);
      if (bound < 0 && errno == EACCES && port == 502) {
        port = kFallbackPort;  // port 502 needs privileges this user lacks
        bound = server_->ListenTcp(ip, port, device.get(), error);
      }
      if (bound < 0) return false;
      r.ethernet_ip = proto::FormatIPv4(ip);
      r.ethernet_port = bound;
    }
    if (HasWifi(o.model)) {
      const uint32_t ip = device->options().wifi_ip;
      const int bound = server_->ListenTcp(ip, port, device.get(), error);
      if (bound < 0) return false;
      r.wifi_ip = proto::FormatIPv4(ip);
      r.wifi_port = bound;
    }
    devices_.push_back(std::move(device));
    records_.push_back(std::move(r));
  }
  if (!server_->Start(error)) return false;
  for (size_t i = 0; i < records_.size(); ++i) {
    if (!proto::WriteRecord(registry_dir_, records_[i], error)) {
      records_.resize(i);  // only what was written is removed again
      return false;
    }
  }
  return true;
}

void Host::Stop() {
  for (const proto::DeviceRecord& r : records_) proto::RemoveRecord(registry_dir_, r.serial);
  records_.clear();
  if (server_) server_->Stop();
  server_.reset();
  devices_.clear();
}

std::string Host::ReadyLine(size_t i) const {
  const proto::DeviceRecord& r = records_[i];
  std::string line = r.model + " " + std::to_string(r.serial) + " ready: usb " + r.usb_path;
  if (!r.ethernet_ip.empty())
    line += ", ethernet " + r.ethernet_ip + ":" + std::to_string(r.ethernet_port);
  if (!r.wifi_ip.empty()) line += ", wifi " + r.wifi_ip + ":" + std::to_string(r.wifi_port);
  return line;
}

}  // namespace qvd::device
