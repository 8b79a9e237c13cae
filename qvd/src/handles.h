// The open handles. Calls find their session without a lock: a fixed table
// of slots, each with one atomic word that holds the handle number, whether
// it is open, and how many calls are using it. A handle number is never
// given out twice, so a stale one cannot reach another device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "session.h"

namespace qvd {

constexpr int kMaxOpenHandles = 1024;

struct HandleSlot {
  std::atomic<uint64_t> state{0};  // handle << 32 | open bit | users; 0: free
  std::shared_ptr<Session> session;
};

// A session kept alive while one call uses it.
class SessionRef {
 public:
  SessionRef() = default;
  explicit SessionRef(HandleSlot* slot) : slot_(slot) {}
  SessionRef(SessionRef&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
  SessionRef(const SessionRef&) = delete;
  SessionRef& operator=(const SessionRef&) = delete;
  SessionRef& operator=(SessionRef&&) = delete;
  ~SessionRef();

  explicit operator bool() const { return slot_ != nullptr; }
  Session& operator*() const { return *slot_->session; }
  Session* operator->() const { return slot_->session.get(); }

 private:
  HandleSlot* slot_ = nullptr;
};

// The session of an open handle; empty for any other number.
SessionRef FindSession(int handle);
// False when kMaxOpenHandles are open.
bool HandleRoom();
// Gives the session a new handle number; QVDE_MAX_DEVICES_OPEN when full.
int AddSession(std::shared_ptr<Session> session, int* handle);
// Stops the handle's stream; the session goes once the last call using it
// returns.
int CloseHandle(int handle);
void CloseAllHandles();

}  // namespace qvd
