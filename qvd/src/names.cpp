/*
 * Resolves a register name through a small table indexed by the address of the text, falling back
 * to a search of the map. A table belongs to one map, so a change of map switches tables, and
 * going back to an earlier map finds its old table again.
 */
#include "names.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "maps.h"

namespace qvd {

namespace {

constexpr size_t kSlots = 256;

// One per map in force; a slot holds a register of that map or null.
struct NameCache {
  explicit NameCache(const proto::RegisterMap* m) : map(m) {}
  const proto::RegisterMap* map;
  std::atomic<const proto::Register*> slots[kSlots] = {};
};

std::atomic<NameCache*> g_cache{nullptr};

NameCache* CacheFor(const proto::RegisterMap& map) {
  static std::mutex mu;
  // Callers on other threads may still hold an older one.
  static std::vector<std::unique_ptr<NameCache>> caches;
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& c : caches)
    if (c->map == &map) {
      g_cache.store(c.get(), std::memory_order_release);
      return c.get();
    }
  caches.push_back(std::make_unique<NameCache>(&map));
  g_cache.store(caches.back().get(), std::memory_order_release);
  return caches.back().get();
}

// Folds higher address bits into the low byte: 0x12345 gives 0x45 ^ 0x23 ^ 0x01 = 0x67, slot 103.
// Two names may share a slot; the later one found replaces the other.
size_t SlotOf(const char* name) {
  const auto p = reinterpret_cast<uintptr_t>(name);
  return (p ^ p >> 8 ^ p >> 16) % kSlots;
}

}  // namespace

const proto::Register* FindRegister(const char* name) {
  const proto::RegisterMap& map = Registers();
  NameCache* cache = g_cache.load(std::memory_order_acquire);
  if (!cache || cache->map != &map) cache = CacheFor(map);
  std::atomic<const proto::Register*>& slot = cache->slots[SlotOf(name)];
  const proto::Register* r = slot.load(std::memory_order_acquire);
  if (r && std::strcmp(r->name.c_str(), name) == 0) return r;
  r = map.Find(name);
  // Misses are not remembered, so an unknown name searches the map on every call.
  if (r) slot.store(r, std::memory_order_release);
  return r;
}

}  // namespace qvd
