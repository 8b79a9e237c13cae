// The streams of one session: starting one on the device, reading it,
// the callback, stopping it, and a burst. At most one runs at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "QuvaneM.h"
#include "stream_channel.h"
#include "stream_client.h"

namespace qvd {

// What a stream needs of its device besides the data: register transfers
// on the command channel and the stream channel. Results are result codes.
class StreamDevice {
 public:
  virtual ~StreamDevice() = default;
  // count values of a type from address on (a buffer register: count
  // successive values of it).
  virtual int Write(int address, int type, const double* values, int count) = 0;
  virtual int Read(int address, int type, double* values, int count) = 0;
  // Null, with *error set, when the channel cannot be connected.
  virtual std::unique_ptr<StreamChannel> OpenChannel(int* error) = 0;
  // How long the device may take to accept a stream channel (0: no limit).
  virtual int TimeoutMs() const { return 0; }
  // The N2 keeps a calibration record of its own.
  virtual bool n2() const = 0;
};

// The library's stream settings, as a start takes them.
struct StreamSettings {
  int scans_return = 1;  // 1: a read waits for its batch; 2: for the receive timeout at most
  int timeout_mode = 1;  // 1: the timeout follows from the rate; 2: timeout_ms
  int timeout_ms = 0;    // 0: no timeout
  int transfers_per_second = 25;
  uint64_t buffer_scans = 0;
  static StreamSettings FromConfig();
  // How long a read of scans_per_read scans at rate waits; 0: until its
  // batch comes.
  int WaitMs(int scans_per_read, double rate) const;
};

// The ring's memory is bounded whatever QVD_STREAM_BUFFER_MAX_NUM_SCANS says.
constexpr uint64_t kMaxStreamRingBytes = uint64_t{128} << 20;

class StreamControl {
 public:
  explicit StreamControl(StreamDevice& device) : device_(device) {}
  // Ends a running stream's threads (without a word to the device, whose
  // session may be half gone) and joins every thread left to join.
  ~StreamControl();
  StreamControl(const StreamControl&) = delete;
  StreamControl& operator=(const StreamControl&) = delete;

  // The arguments are checked by the caller.
  int Start(int scans_per_read, int num_addresses, const int* scan_list, double* scan_rate);
  int Read(double* data, int* device_backlog, int* library_backlog);
  int Stop();
  int SetCallback(QVD_StreamReadCallback callback, void* arg);
  int Burst(int num_addresses, const int* scan_list, double* scan_rate, unsigned int num_scans,
            double* data);
  // The handle closes: a running stream stops.
  void Close();

  // The running stream, if any.
  std::shared_ptr<StreamClient> client() const;

 private:
  int Begin(const StreamSettings& settings, int scans_per_read, int num_addresses,
            const int* scan_list, double* scan_rate);
  int Launch(const StreamSettings& settings, int scans_per_read, int num_addresses,
             const int* scan_list, double* scan_rate, std::shared_ptr<StreamClient>* out);
  // The calibration of each analog input (ain[i] >= 0) from the device.
  int ReadInputs(const std::vector<int>& ain, std::vector<StreamInput>* inputs);
  int WriteName(const char* name, double value);
  // The running stream, taken away from the session.
  std::shared_ptr<StreamClient> Take();
  // Stops it and tells the device (its answer in *device_rc).
  void Shut(const std::shared_ptr<StreamClient>& c, int* device_rc);
  void Retire(std::thread t);
  // Joins the threads that could not be joined by their own stop (a stop
  // from inside the callback); never the caller itself.
  void JoinRetired();

  StreamDevice& device_;
  mutable std::mutex mu_;
  std::shared_ptr<StreamClient> client_;
  bool starting_ = false;
  std::vector<std::thread> retired_;
};

}  // namespace qvd
