// Saves power-up settings on a thread of its own, as saving waits for the
// disk: the loop queues a reply that waits for its save, the saver makes
// the save and finishes the reply, and the loop sends it once told.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "qvd/device/device.h"
#include "qvd/protocol/stoppable_thread.h"
#include "qvd/protocol/unique_fd.h"

namespace qvd::device {

struct Connection;

// A reply that waits for its save: made on the loop thread, finished on
// the saver's, sent on the loop's.
struct SaveJob {
  Device* device = nullptr;
  PendingSave save;
  std::vector<uint8_t> request;      // for the trace, while one is on
  std::vector<uint8_t> reply;        // sized to the largest reply
  size_t size = 0;                   // of the reply
  Connection* connection = nullptr;  // the loop thread's only; null once it is closed
};

class SettingsSaver {
 public:
  SettingsSaver() = default;
  ~SettingsSaver() { Stop(); }
  SettingsSaver(const SettingsSaver&) = delete;
  SettingsSaver& operator=(const SettingsSaver&) = delete;

  // The descriptor that is readable once saves are finished; false with
  // the reason when it cannot be made.
  bool Open(std::string* error);
  int finished_fd() const { return finished_.get(); }
  // Before Start: gives the descriptor back, as a server that cannot start does.
  void Close() { finished_.Reset(); }
  // Starts the thread; throws std::system_error when it cannot.
  void Start();
  // Queues the job in node (one), oldest first.
  void Queue(std::list<SaveJob>* node);
  // The jobs finished since the last call, oldest first.
  std::list<SaveJob> TakeFinished();
  // Once every save queued is made; the replies are not sent.
  void Stop();

 private:
  void Run();

  UniqueFd finished_;  // eventfd
  std::mutex mutex_;   // guards what follows
  std::condition_variable ready_;
  std::list<SaveJob> queued_;  // oldest first
  std::list<SaveJob> done_;
  proto::StoppableThread thread_;
};

}  // namespace qvd::device
