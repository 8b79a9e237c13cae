// Feeds arbitrary text to the register-map loader. Whatever comes in, it
// gives a map or an error text, and a map it gives keeps the loader's
// promises: names are unique, registers fit the 16-bit address space, the
// primaries do not overlap, an alias matches the register at its address,
// every lookup finds what the lists hold, and every exception an error is
// sent as stands for an error of the table.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qvd/protocol/register_map.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvd::proto;
  std::string error;
  const auto map =
      RegisterMap::FromJson(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (!map) {
    Require(!error.empty());
    return 0;
  }
  for (const Register& r : map->All()) {
    Require(map->Find(r.name) == &r);
    Require(r.count > 0 && r.address >= 0 && int64_t{r.address} + r.count <= 65536);
    const Register* primary = map->AtAddress(r.address);
    Require(primary != nullptr && primary->count == r.count && primary->type == r.type);
    Require(r.alias || primary == &r);
    for (int a = r.address; a < r.address + r.count; ++a) Require(map->Covering(a) == primary);
  }
  for (const ErrorInfo& e : map->Errors()) {
    Require(map->Error(e.code) == &e && map->ErrorNamed(e.name) == &e);
    if (e.exception >= 0) Require(map->ErrorForException(e.exception) == &e);
    if (e.sent_as >= 0) Require(map->ErrorForException(e.sent_as) != nullptr);
  }
  return 0;
}
