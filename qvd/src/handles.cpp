#include "handles.h"

#include <mutex>

#include "QuvaneM.h"
#include "reconnect.h"

namespace qvd {

namespace {

constexpr uint64_t kOpen = uint64_t{1} << 31;
constexpr uint64_t kUsers = kOpen - 1;

uint64_t HandleOf(uint64_t state) { return state >> 32; }

HandleSlot g_slots[kMaxOpenHandles];
// Opening and closing are rare: they take this lock, lookups never do.
std::mutex g_mu;
uint32_t g_next = 1;
int g_open = 0;

HandleSlot& SlotOf(uint32_t handle) { return g_slots[handle % kMaxOpenHandles]; }

// The last one out frees the slot.
void Free(HandleSlot& slot) {
  slot.session.reset();
  slot.state.store(0, std::memory_order_release);
}

}  // namespace

SessionRef::~SessionRef() {
  if (!slot_) return;
  const uint64_t before = slot_->state.fetch_sub(1, std::memory_order_acq_rel);
  if (!(before & kOpen) && (before & kUsers) == 1) Free(*slot_);
}

SessionRef FindSession(int handle) {
  if (handle <= 0) return SessionRef();
  HandleSlot& slot = SlotOf(static_cast<uint32_t>(handle));
  uint64_t s = slot.state.load(std::memory_order_acquire);
  do {
    if (HandleOf(s) != static_cast<uint32_t>(handle) || !(s & kOpen)) return SessionRef();
  } while (!slot.state.compare_exchange_weak(s, s + 1, std::memory_order_acquire));
  return SessionRef(&slot);
}

bool HandleRoom() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_open < kMaxOpenHandles;
}

int AddSession(std::shared_ptr<Session> session, int* handle) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Numbers whose slot is still taken are skipped, never reused.
  for (int tries = 0; tries < kMaxOpenHandles; ++tries) {
    const uint32_t h = g_next;
    g_next = g_next == INT32_MAX ? 1 : g_next + 1;
    HandleSlot& slot = SlotOf(h);
    if (slot.state.load(std::memory_order_acquire) != 0) continue;
    session->set_handle(static_cast<int>(h));
    slot.session = std::move(session);
    slot.state.store(uint64_t{h} << 32 | kOpen, std::memory_order_release);
    ++g_open;
    *handle = static_cast<int>(h);
    return 0;
  }
  return QVDE_MAX_DEVICES_OPEN;
}

int CloseHandle(int handle) {
  // Held while its stream stops: the last one out then frees the slot.
  SessionRef ref = FindSession(handle);
  if (!ref) return QVDE_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    HandleSlot& slot = SlotOf(static_cast<uint32_t>(handle));
    uint64_t s = slot.state.load(std::memory_order_acquire);
    do {
      if (HandleOf(s) != static_cast<uint32_t>(handle) || !(s & kOpen)) return QVDE_INVALID_HANDLE;
    } while (!slot.state.compare_exchange_weak(s, s & ~kOpen, std::memory_order_acq_rel));
    --g_open;
  }
  // Outside the lock, which a callback that opens or closes needs; this
  // releases reads that wait on the handle, so their calls can end.
  ForgetReconnectCallback(handle);
  ref->streams().Close();
  return 0;
}

void CloseAllHandles() {
  for (HandleSlot& slot : g_slots) {
    const uint64_t s = slot.state.load(std::memory_order_acquire);
    if (s & kOpen) CloseHandle(static_cast<int>(HandleOf(s)));
  }
}

}  // namespace qvd
