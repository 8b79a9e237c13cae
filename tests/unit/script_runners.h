// For the tests of device scripts: the script runner processes a process
// has (one per script run), and a script started over a socket as a host
// starts it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device_socket_client.h"

namespace qvd::device::testing {

// The children of process pid that run qvd-script-runner (whichever of its
// threads spawned them).
inline std::vector<pid_t> ScriptRunners(pid_t pid = getpid()) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
      std::string argv0;
      std::getline(cmdline, argv0, '\0');
      const std::string name = "qvd-script-runner";
      if (argv0.size() >= name.size() &&
          argv0.compare(argv0.size() - name.size(), name.size(), name) == 0)
        out.push_back(child);
    }
  }
  return out;
}

// Writes registers by name, bytes as the map lays them out; the reply is a
// write's, not an exception.
inline bool WriteBytes(int fd, const char* name, const std::vector<uint8_t>& data) {
  const proto::Register& r = *proto::RegisterMap::Builtin().Find(name);
  std::vector<uint8_t> out(proto::kMaxAdu);
  out.resize(proto::BuildWriteRequest(out.data(), out.size(), 9, 1,
                                      static_cast<uint16_t>(r.address),
                                      static_cast<uint16_t>(data.size() / 2), data.data()));
  const auto reply = Exchange(fd, out);
  return reply.size() == 12 && !(reply[7] & proto::kExceptionBit);
}
inline bool WriteValue(int fd, const char* name, double value) {
  const proto::Register& r = *proto::RegisterMap::Builtin().Find(name);
  std::vector<uint8_t> data(2u * r.count);
  proto::EncodeValue(r.type, value, data.data());
  return WriteBytes(fd, name, data);
}

// Uploads the source with its zero byte in chunks that fit a USB packet,
// and starts it.
inline bool StartScript(int fd, const std::string& source) {
  std::string bytes = source + '\0';
  if (!WriteValue(fd, "LUA_SOURCE_SIZE", static_cast<double>(bytes.size()))) return false;
  if (bytes.size() % 2) bytes += '\0';
  for (size_t at = 0; at < bytes.size(); at += 40) {
    const std::string chunk = bytes.substr(at, 40);
    if (!WriteBytes(fd, "LUA_SOURCE_WRITE", std::vector<uint8_t>(chunk.begin(), chunk.end())))
      return false;
  }
  return WriteValue(fd, "LUA_RUN", 1);
}

}  // namespace qvd::device::testing
