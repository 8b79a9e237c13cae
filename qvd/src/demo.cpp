#include "demo.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <mutex>

#include "QuvaneM.h"
#include "kinds.h"
#include "log.h"
#include "stream_channel.h"
#include "transport.h"

namespace qvd {

namespace {

std::string DirectoryOf(const std::string& path) {
  // Keeps the trailing slash so that a file name can be appended: "/a/b.so" gives "/a/". A path
  // without a slash gives an empty string, which the callers skip.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// One demo device, destroyed through the module that made it.
class DemoDevice {
 public:
  explicit DemoDevice(const qvd_demo_device& d) : d_(d) {}
  DemoDevice(const DemoDevice&) = delete;
  DemoDevice& operator=(const DemoDevice&) = delete;
  ~DemoDevice() { d_.destroy(d_.device); }

  size_t Process(const uint8_t* request, size_t size, uint8_t* reply, size_t cap) {
    return d_.process(d_.device, request, size, reply, cap);
  }
  size_t TakeStream(uint8_t* out, size_t cap, uint64_t* next_ns) {
    return d_.stream_take(d_.device, out, cap, next_ns);
  }
  uint32_t serial() const { return d_.serial; }

 private:
  // The module's device pointer and the functions that act on it. Copying is deleted because each
  // copy would call destroy on the same device.
  qvd_demo_device d_;
};

// Keyed by the serial number the device reports, so that the default (0)
// and its number reach one device.
std::shared_ptr<DemoDevice> FindOrCreate(qvd_demo_device_create_fn create, uint32_t serial) {
  static std::mutex mu;
  // Kept to the end of the process, never destroyed: at exit the module's
  // own statics may already be gone.
  static auto* devices = new std::map<uint32_t, std::shared_ptr<DemoDevice>>;
  static uint32_t default_serial = 0;
  // Held across create as well, so two threads opening one serial number cannot both make it.
  std::lock_guard<std::mutex> lock(mu);
  if (serial == 0) serial = default_serial;
  if (serial != 0) {
    auto it = devices->find(serial);
    if (it != devices->end()) return it->second;
  }
  qvd_demo_device made{};
  // Nothing is stored on failure, so the next open tries again.
  if (create(serial, &made) != 0) return nullptr;
  auto d = std::make_shared<DemoDevice>(made);
  // The default's number is known only once it is made. If 7 was opened first and the default also
  // reports 7, the new device is dropped and the first is returned.
  if (serial == 0) {
    default_serial = d->serial();
    auto it = devices->find(default_serial);
    if (it != devices->end()) return it->second;  // d goes: the one made first stays
  }
  return (*devices)[d->serial()] = d;
}

}  // namespace

std::vector<std::string> DemoModuleCandidates() {
  std::vector<std::string> paths;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&DemoModuleCandidates), &info) && info.dli_fname) {
    const std::string dir = DirectoryOf(info.dli_fname);
    if (!dir.empty()) paths.push_back(dir + QVD_DEMO_DEVICE_MODULE);
  }
  char exe[PATH_MAX];
  // readlink adds no terminating null, so the length comes from its return value.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    const std::string dir = DirectoryOf(std::string(exe, static_cast<size_t>(n)));
    if (!dir.empty()) paths.push_back(dir + "../lib/" + QVD_DEMO_DEVICE_MODULE);
  }
  paths.push_back(QVD_DEMO_DEVICE_MODULE);
  return paths;
}

qvd_demo_device_create_fn LoadDemoEntry(const std::vector<std::string>& candidates) {
  std::string why = "no place to look";
  for (const std::string& path : candidates) {
    // Never closed: its devices live as long as the process.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      // Each failure replaces the one before, so the log shows the last load error.
      why = dlerror();
      continue;
    }
    if (void* entry = dlsym(module, QVD_DEMO_DEVICE_ENTRY))
      return reinterpret_cast<qvd_demo_device_create_fn>(entry);
    dlclose(module);
  }
  Log(kLogError, ("demo device: cannot load " QVD_DEMO_DEVICE_MODULE ": " + why).c_str());
  return nullptr;
}

qvd_demo_device_create_fn DemoEntry() {
  // A null result is kept too: a failed load is not retried in this process.
  static const qvd_demo_device_create_fn entry = LoadDemoEntry(DemoModuleCandidates());
  return entry;
}

int OpenDemo(qvd_demo_device_create_fn create, uint32_t serial, std::shared_ptr<Session>* out) {
  if (!create) {
    Log(kLogError, "demo device: no device module, so no QVD_dtDEMO device");
    return QVDE_DEVICE_NOT_FOUND;
  }
  std::shared_ptr<DemoDevice> dev = FindOrCreate(create, serial);
  if (!dev) return QVDE_DEVICE_NOT_FOUND;
  const ConnectionKind& kind = *OwnKindOf(QVD_dtDEMO);
  proto::DeviceRecord r;  // what a record of it would say
  r.device_type = kind.own_device_type;
  r.serial = dev->serial();
  const HandleInfo h = InfoFor(kind, r);
  auto connect = [dev](HandleInfo* = nullptr) {
    return ConnectInProcess([dev](const uint8_t* request, size_t size, uint8_t* reply, size_t cap) {
      return dev->Process(request, size, reply, cap);
    });
  };
  // The device hands its frames over in this process: no socket.
  auto open_stream = [dev](int*) {
    return InProcessStreamChannel([dev](uint8_t* frames, size_t cap, uint64_t* next_ns) {
      return dev->TakeStream(frames, cap, next_ns);
    });
  };
  *out = std::make_shared<Session>(connect(), h, connect, open_stream);
  return 0;
}

}  // namespace qvd
