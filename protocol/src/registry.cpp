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
#include <nlohmann/json.hpp>

#include "qvd/protocol/files.h"
#include "qvd/protocol/strict_json.h"

namespace qvd::proto {

// The first variable that is set and not empty wins. The fallback carries the user id, as /tmp is
// shared between users.
std::string RegistryDir() {
  if (const char* d = std::getenv("QVD_DEVICE_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x)
    return std::string(x) + "/qvd-devices";
  return "/tmp/qvd-devices-" + std::to_string(getuid());
}

bool CheckRegistryDir(const std::string& dir, std::string* error) {
  struct stat st;
  auto fail = [&](const std::string& why) {
    if (error) *error = dir + ": " + why;
    return false;
  };
  // lstat looks at the link itself, so a link to a good directory still fails the next test.
  if (lstat(dir.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail("not a directory (a link or a file is refused)");
  if (st.st_uid != geteuid()) return fail("owned by another user; refusing to use it");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return fail("writable by others; refusing to use it (chmod 700 it)");
  return true;
}

bool EnsureRegistryDir(const std::string& dir, std::string* error) {
  // An existing directory is no error here, but it has to pass the same check as a new one.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  return CheckRegistryDir(dir, error);
}

std::string UsbSocketPath(const std::string& dir, uint32_t serial) {
  return dir + "/" + std::to_string(serial) + ".usb";
}

std::string UsbStreamSocketPath(const std::string& dir, uint32_t serial) {
  return dir + "/" + std::to_string(serial) + ".stream";
}

static std::string RecordPath(const std::string& dir, uint32_t serial) {
  return dir + "/" + std::to_string(serial) + ".json";
}

bool WriteRecord(const std::string& dir, const DeviceRecord& r, std::string* error) {
  const nlohmann::json j = {{"serial", r.serial},
                            {"device_type", r.device_type},
                            {"model", r.model},
                            {"usb", r.usb_path},
                            {"ethernet_ip", r.ethernet_ip},
                            {"ethernet_port", r.ethernet_port},
                            {"wifi_ip", r.wifi_ip},
                            {"wifi_port", r.wifi_port},
                            {"pid", r.pid},
                            {"usb_stream", r.usb_stream_path},
                            {"ethernet_stream_port", r.ethernet_stream_port},
                            {"wifi_stream_port", r.wifi_stream_port},
                            {"ethernet_lan_ip", r.ethernet_lan_ip},
                            {"wifi_lan_ip", r.wifi_lan_ip}};
  return WriteFileAtomically(RecordPath(dir, r.serial), j.dump(), error, Durability::kRuntime);
}

void RemoveRecord(const std::string& dir, uint32_t serial) {
  unlink(RecordPath(dir, serial).c_str());
}

namespace {

// EPERM means the process exists but belongs to another user. Pid 0, the value of a record without
// one, counts as dead.
bool ProcessAlive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

constexpr size_t kMaxRecordBytes = 64 * 1024;

bool ParseRecord(const std::string& path, DeviceRecord* r) {
  std::string text;
  // Another user's file must never point a program at a device of theirs.
  if (!ReadWholeFile(path, kMaxRecordBytes, &text, nullptr, FileOwner::kOwn)) return false;
  try {
    const nlohmann::json j = ParseJson(text);
    r->serial = j.at("serial").get<uint32_t>();
    r->device_type = j.at("device_type").get<int>();
    r->model = j.at("model").get<std::string>();
    r->usb_path = j.value("usb", "");
    r->ethernet_ip = j.value("ethernet_ip", "");
    r->ethernet_port = j.value("ethernet_port", 0);
    r->wifi_ip = j.value("wifi_ip", "");
    r->wifi_port = j.value("wifi_port", 0);
    r->pid = j.value("pid", 0);
    r->usb_stream_path = j.value("usb_stream", "");
    r->ethernet_stream_port = j.value("ethernet_stream_port", 0);
    r->wifi_stream_port = j.value("wifi_stream_port", 0);
    r->ethernet_lan_ip = j.value("ethernet_lan_ip", "");
    r->wifi_lan_ip = j.value("wifi_lan_ip", "");
  } catch (const std::exception&) {
    return false;  // being replaced, or damaged: not a device
  }
  return ProcessAlive(r->pid);
}

}  // namespace

bool ReadRecord(const std::string& dir, uint32_t serial, DeviceRecord* record) {
  if (!CheckRegistryDir(dir, nullptr)) return false;
  // The serial inside must match the one in the file name, so a record copied under another number
  // is refused.
  return ParseRecord(RecordPath(dir, serial), record) && record->serial == serial;
}

std::vector<std::string> RecordFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (!CheckRegistryDir(dir, nullptr)) return out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    out.push_back(dir + "/" + name);
  }
  closedir(d);
  return out;
}

bool ReadRecordFile(const std::string& path, DeviceRecord* record) {
  return ParseRecord(path, record);
}

std::vector<DeviceRecord> ReadRecords(const std::string& dir) {
  std::vector<DeviceRecord> out;
  for (const std::string& path : RecordFiles(dir)) {
    DeviceRecord r;
    if (ParseRecord(path, &r)) out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(),
            [](const DeviceRecord& a, const DeviceRecord& b) { return a.serial < b.serial; });
  return out;
}

}  // namespace qvd::proto
