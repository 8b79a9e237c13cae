// The sandbox a device script runs in: Lua 5.4 with an allow-list of
// functions, the VQ library, a memory cap and limits on how long a script
// may run without calling into the device. The script is untrusted input:
// whatever it does, Run returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvd::device {

struct ScriptLimits {
  size_t memory_bytes = 1 << 20;
  // Between two calls into the device (a VQ function or print): a script
  // that makes none for this long does nothing the device can see.
  uint64_t instructions = 10000000;
  std::chrono::milliseconds wall{2000};  // of the script thread's processor time
};

// What a script reaches of the device.
class ScriptHost {
 public:
  virtual ~ScriptHost() = default;
  virtual void Print(std::string_view text) = 0;
  // Milliseconds of device time since the device started.
  virtual int64_t TickMs() = 0;
  // One register of a data type (0 UINT16, 1 UINT32, 2 INT32, 3 FLOAT32),
  // as a Modbus request would read or write it; 0 or the refusal's code.
  virtual int Access(int address, int type, bool write, double* value) = 0;
  // The map's text for a result code; lives as long as the map.
  virtual const char* ErrorText(int code) = 0;
  // Nothing to do for a moment (an interval polled before it is due):
  // gives the processor up for at most this long.
  virtual void Idle(std::chrono::nanoseconds most) = 0;
};

class ScriptSandbox {
 public:
  struct Outcome {
    enum Kind { kFinished, kError, kLimit, kStopped } kind = kFinished;
    std::string report;  // for the debug buffer: a line, or empty
  };

  // The script stops soon after *stop is set, wherever it is.
  ScriptSandbox(ScriptHost& host, const ScriptLimits& limits, const std::atomic<bool>& stop);

  // Compiles source (text only) and runs it to its end.
  Outcome Run(std::string_view source);

 private:
  ScriptHost& host_;
  const ScriptLimits limits_;
  const std::atomic<bool>& stop_;
};

}  // namespace qvd::device
