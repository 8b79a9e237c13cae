#include "qvd/protocol/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qvd::proto {

std::string RegistryDir() {
  if (const char* d = std::getenv("QVD_DEVICE_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x)
    return std::string(x) + "/qvd-devices";
  return "/tmp/qvd-devices-" + std::to_string(getuid());
}

bool EnsureRegistryDir(const std::string& dir, std::string* error) {
  if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  if (error) *error = "cannot create " + dir + ": " + std::strerror(errno);
  return false;
}

std::string UsbSocketPath(const std::string& dir, uint32_t serial) {
  return dir + "/" + std::to_string(serial) + ".usb";
}

static std::string RecordPath(const std::string& dir, uint32_t serial) {
  return dir + "/" + std::to_string(serial) + ".json";
}

bool WriteRecord(const std::string& dir, const DeviceRecord& r, std::string* error) {
  nlohmann::json j = {
      {"serial", r.serial},   {"device_type", r.device_type}, {"model", r.model},
      {"usb", r.usb_path},    {"ethernet_ip", r.ethernet_ip}, {"ethernet_port", r.ethernet_port},
      {"wifi_ip", r.wifi_ip}, {"wifi_port", r.wifi_port},     {"pid", r.pid}};
  const std::string path = RecordPath(dir, r.serial);
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  const std::string text = j.dump();
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ok = close(fd) == 0 && ok;
  if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(tmp.c_str());
  }
  return ok;
}

void RemoveRecord(const std::string& dir, uint32_t serial) {
  unlink(RecordPath(dir, serial).c_str());
}

static bool ProcessAlive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::vector<DeviceRecord> ReadRecords(const std::string& dir) {
  std::vector<DeviceRecord> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    std::ifstream in(dir + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      auto j = nlohmann::json::parse(ss.str());
      DeviceRecord r;
      r.serial = j.at("serial").get<uint32_t>();
      r.device_type = j.at("device_type").get<int>();
      r.model = j.at("model").get<std::string>();
      r.usb_path = j.value("usb", "");
      r.ethernet_ip = j.value("ethernet_ip", "");
      r.ethernet_port = j.value("ethernet_port", 0);
      r.wifi_ip = j.value("wifi_ip", "");
      r.wifi_port = j.value("wifi_port", 0);
      r.pid = j.value("pid", 0);
      if (ProcessAlive(r.pid)) out.push_back(std::move(r));
    } catch (const std::exception&) {
      // A record being replaced or left damaged is simply not a device.
    }
  }
  closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DeviceRecord& a, const DeviceRecord& b) { return a.serial < b.serial; });
  return out;
}

}  // namespace qvd::proto
