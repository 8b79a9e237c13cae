/*
 * Two atomic slots hold the register map and the error constants in force; a null slot means the
 * built-in map, so lookups take no lock. LoadMapFile parses a file completely before it swaps a
 * slot, and g_mu guards the list that keeps loaded maps alive.
 */
#include "maps.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "QuvaneM.h"

namespace qvd {

namespace {

std::atomic<const proto::RegisterMap*> g_registers{nullptr};
std::atomic<const proto::RegisterMap*> g_error_constants{nullptr};
std::mutex g_mu;
// Maps once in force stay alive: callers on other threads may still hold them.
std::vector<std::unique_ptr<proto::RegisterMap>> g_loaded;

// The acquire load pairs with the release store in LoadMapFile, so a reader sees a fully built
// map.
const proto::RegisterMap& InForce(std::atomic<const proto::RegisterMap*>& slot) {
  const proto::RegisterMap* m = slot.load(std::memory_order_acquire);
  return m ? *m : proto::RegisterMap::Builtin();
}

}  // namespace

const proto::RegisterMap& Registers() { return InForce(g_registers); }
const proto::RegisterMap& ErrorConstantsMap() { return InForce(g_error_constants); }

int LoadMapFile(const std::string& path, bool errors) {
  auto& slot = errors ? g_error_constants : g_registers;
  if (path == kEmbeddedMapName) {
    slot.store(&proto::RegisterMap::Builtin(), std::memory_order_release);
    return 0;
  }
  std::string why;
  auto map = proto::RegisterMap::FromFile(path, &why);
  if (!map) return QVDE_CONSTANTS_FILE_INVALID;
  std::lock_guard<std::mutex> lock(g_mu);
  slot.store(map.get(), std::memory_order_release);
  g_loaded.push_back(std::move(map));
  return 0;
}

// An exception the error constants do not list becomes QVDE_MB_DEVICE_FAILURE.
int ExceptionToCode(int exception) {
  const proto::ErrorInfo* e = ErrorConstantsMap().ErrorForException(exception);
  return e ? e->code : QVDE_MB_DEVICE_FAILURE;
}

}  // namespace qvd
