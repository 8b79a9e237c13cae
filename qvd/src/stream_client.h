// One running stream on the host side: a receiving thread drains the
// stream channel into a bounded ring, reads copy out of the ring as
// doubles, and a callback thread tells the program when a batch is ready.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "QuvaneM.h"
#include "qvd/protocol/calibration.h"
#include "qvd/protocol/stream_frame.h"
#include "stream_channel.h"
#include "stream_ring.h"

namespace qvd {

// How one input of the scan list becomes a double.
struct StreamInput {
  bool analog = false;  // counts to volts with cal; otherwise the count itself
  proto::AinCalibration cal;
};

struct StreamLayout {
  std::vector<StreamInput> inputs;  // the scan list's inputs, in order
  int scans_per_read = 1;
  size_t capacity = 0;  // scans the ring holds; at least scans_per_read
};

// Where every scan went, as the last read found it.
struct StreamTotals {
  uint64_t produced = 0;      // scans the device made, as the latest frame taken or the device says
  uint64_t delivered = 0;     // scans that reads returned with their data
  uint64_t placeholders = 0;  // skipped scans that reads returned as placeholders
  uint64_t library_backlog = 0;
  uint64_t device_backlog = 0;
};

// Asks the device over the command channel how many scans the stream has
// made (modulo 2^32); false when it cannot tell.
using AskScansMade = std::function<bool(uint32_t* made)>;

class StreamClient : public std::enable_shared_from_this<StreamClient> {
 public:
  // Allocates all the stream's memory.
  explicit StreamClient(StreamLayout layout);
  // Stops and joins what Finish has not; a thread that is the caller
  // itself is let go (it holds the client alive until it ends).
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Starts the receiving thread on the channel. A read waits wait_ms at
  // most for its batch; 0: until it comes. ask (may be null) is used only
  // while the ring has held the receiver up since the frames last told the
  // device's present.
  void Begin(std::unique_ptr<StreamChannel> channel, int wait_ms, AskScansMade ask = nullptr);

  // Fills scans scans of the inputs into out. The callback thread never
  // waits: without a whole batch it gets QVDE_STREAM_NO_SCANS_READY.
  int Read(double* out, int scans, int* device_backlog, int* library_backlog);
  int scans_per_read() const { return layout_.scans_per_read; }
  size_t width() const { return layout_.inputs.size(); }

  // Null stops the calls; the first one that is not starts the thread.
  // Returns once a call of the old callback in progress has ended (at once
  // on the callback thread itself).
  int SetCallback(QVD_StreamReadCallback callback, void* arg);

  // From now on no read waits, no callback call begins and every read
  // returns QVDE_STREAM_NOT_RUNNING. Any thread, any number of times.
  void BeginStop();
  // BeginStop, then ends the receiving thread and joins both threads. The
  // callback thread cannot join itself: called on it, it hands itself back
  // for whoever comes next to join.
  std::thread Finish();

  StreamTotals totals() const;
  // Times the receiver woke the readers for scans that came.
  uint64_t notifications() const;
  // Times the receiver had to wait for room in the ring.
  uint64_t holds() const;

 private:
  void ReceiveLoop();
  void CallbackLoop();
  // Takes one frame into the ring, waiting for room; false once stopping.
  bool Push(const proto::StreamFrameHeader& h, const uint8_t* payload);
  // Scans came into the ring: wakes who waits, if what it waits for is there.
  void Added();
  void End(int code);
  void Copy(double* out, uint64_t scans);
  void Backlogs(int* device_backlog, int* library_backlog);
  // Learns the device's present over the command channel, without the lock
  // while it waits; not from the callback thread's reads.
  void Ask(std::unique_lock<std::mutex>& lock);

  const StreamLayout layout_;
  std::unique_ptr<StreamChannel> channel_;  // set once, before the receiving thread
  int wait_ms_ = 0;
  proto::StreamSequence sequence_;  // receiving thread only
  std::unique_ptr<uint8_t[]> rx_;   // receiving thread only

  mutable std::mutex mu_;
  std::condition_variable data_cv_;  // reads and the callback thread wait here
  std::condition_variable room_cv_;  // the receiving thread waits here
  StreamRing ring_;
  bool stopping_ = false;
  int end_code_ = 0;            // once the stream's data have ended: what reads after them return
  uint64_t in_hand_ = 0;        // scans of the frame being taken not in the ring yet
  uint32_t frame_backlog_ = 0;  // the device backlog the latest frame reported
  uint64_t frame_end_ = 0;      // scans up to the end of the latest frame taken
  uint64_t version_ = 0;        // changes whenever scans come or go
  // What the waiting readers want, the fewest (UINT64_MAX: none waits),
  // and whether the callback thread waits for a batch; both until woken.
  uint64_t reader_wants_ = UINT64_MAX;
  bool callback_waits_ = false;
  uint64_t notifications_ = 0;
  AskScansMade ask_;  // set once, before the receiving thread
  // While the ring holds the receiver up, the frames that wait before it,
  // and then those that waited in the socket, tell of the time they were
  // sent: their backlogs are stale until a frame is as recent as an answer
  // of the device asked after the latest hold began.
  bool stale_ = false;
  uint64_t holds_ = 0;       // times the receiver had to wait for room
  bool asked_ = false;       // made_known_ comes from after the latest hold began
  uint64_t made_known_ = 0;  // scans made, as the device said last
  StreamTotals totals_;
  StreamTotals last_read_;
  QVD_StreamReadCallback callback_ = nullptr;
  void* callback_arg_ = nullptr;
  std::thread::id callback_id_;
  bool in_call_ = false;             // the callback thread is in a call
  uint64_t calls_ = 0;               // calls begun
  std::condition_variable call_cv_;  // a call ended
  std::thread callback_thread_;
  std::thread receiver_;
};

}  // namespace qvd
