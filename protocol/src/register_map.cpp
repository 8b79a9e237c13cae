/*
 * Turns the JSON text of a register map into tables of registers, errors and constants, then
 * answers lookups in them. MapLoader fills the tables and throws at the first fault; FromJson
 * turns that into null and a message, so no caller sees a half-filled map. Registers and errors
 * sit in vectors, and the indexes by name, address and code hold positions in those vectors.
 * Lookups hand out pointers into the map's own storage, so they must not outlive it.
 */
#include "qvd/protocol/register_map.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "qvd/protocol/files.h"
#include "qvd/protocol/strict_json.h"

namespace qvd::proto {

// A const at namespace scope is private to its source file unless declared extern, so the
// definition needs an extern declaration too.
extern const unsigned char kEmbeddedMap[];
extern const size_t kEmbeddedMapSize;

// kByte gives 0 like an unknown type, because its size comes from each map entry; IsKnownType
// therefore names it separately. A string's 25 registers hold 50 bytes.
int RegistersPerValue(int type) {
  switch (type) {
    case kUInt16: return 1;
    case kUInt32:
    case kInt32:
    case kFloat32: return 2;
    case kString: return 25;
    default: return 0;
  }
}

bool IsKnownType(int type) { return RegistersPerValue(type) > 0 || type == kByte; }

namespace {

using nlohmann::json;

struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using qvd::proto::CheckKeys;

// "AIN#(0:13)_RANGE" -> prefix "AIN", lo 0, hi 13, suffix "_RANGE".
struct Pattern {
  std::string prefix, suffix;
  int lo = 0, hi = -1;  // hi < lo: not indexed
  // The "#" stays where the index was, so "AIN#(0:13)_RANGE" has the family "AIN#_RANGE" and the
  // names "AIN0_RANGE" to "AIN13_RANGE". A name without an index is its own family.
  std::string Family() const { return hi < lo ? prefix : prefix + "#" + suffix; }
  std::string Name(int i) const { return prefix + std::to_string(i) + suffix; }
};

Pattern ParsePattern(const std::string& name) {
  Pattern p;
  auto hash = name.find("#(");
  if (hash == std::string::npos) {
    p.prefix = name;
    return p;
  }
  auto close = name.find(')', hash);
  auto colon = name.find(':', hash);
  // A colon after the closing bracket belongs to the suffix, so it does not count as the range's
  // separator.
  if (close == std::string::npos || colon == std::string::npos || colon > close)
    throw LoadError("register \"" + name + "\": bad index range");
  p.prefix = name.substr(0, hash);
  p.suffix = name.substr(close + 1);
  try {
    // In "AIN#(0:13)" the hash is at 3, the colon at 6 and the bracket at 9, which cuts out "0"
    // and "13". stoi throws on text without a leading number and on one too big for int.
    p.lo = std::stoi(name.substr(hash + 2, colon - hash - 2));
    p.hi = std::stoi(name.substr(colon + 1, close - colon - 1));
  } catch (const std::exception&) {
    throw LoadError("register \"" + name + "\": bad index range");
  }
  if (p.hi < p.lo || p.lo < 0) throw LoadError("register \"" + name + "\": empty index range");
  // Bounds how many registers one entry can expand to, before any is made.
  if (p.hi > 65535) throw LoadError("register \"" + name + "\": index range too large");
  return p;
}

// Gives a constants scope the same key as the family of the registers it describes, which is what
// ScopeKey looks up later.
std::string NormalizeScope(const std::string& scope) { return ParsePattern(scope).Family(); }

// A whole number in [lo, hi]: a map file's huge or fractional number is an
// error, never a wrapped or truncated int.
int IntIn(const json& v, long long lo, long long hi, const std::string& what) {
  if (!v.is_number_integer()) throw LoadError(what + ": expected a whole number");
  // An unsigned number above LLONG_MAX would turn negative when read as signed. Held at LLONG_MAX,
  // it fails the range check below, as the callers' upper bounds are far smaller.
  const long long n = v.is_number_unsigned() && v.get<unsigned long long>() > LLONG_MAX
                          ? LLONG_MAX
                          : v.get<long long>();
  if (n < lo || n > hi)
    throw LoadError(what + ": " + std::to_string(n) + " is not in " + std::to_string(lo) + ".." +
                    std::to_string(hi));
  return static_cast<int>(n);
}

// The member key of obj as IntIn, or fallback when absent.
int IntMember(const json& obj, const char* key, int fallback, long long lo, long long hi,
              const std::string& where) {
  // The fallback is not checked against lo and hi, so a caller can use a value outside them, such
  // as -1, to mean absent.
  auto it = obj.find(key);
  return it == obj.end() ? fallback : IntIn(*it, lo, hi, where + ": " + key);
}

// Naming a model twice changes nothing, and an empty list gives 0. An entry that is not a string
// throws from the JSON library, which FromJson also catches.
uint32_t ModelBits(const json& list, const std::string& where) {
  if (!list.is_array()) throw LoadError(where + ": models must be a list");
  uint32_t bits = 0;
  for (const auto& m : list) {
    const std::string s = m.get<std::string>();
    if (s == "N2")
      bits |= kModelN2;
    else if (s == "N6")
      bits |= kModelN6;
    else if (s == "N6-Net")
      bits |= kModelN6Net;
    else
      throw LoadError(where + ": unknown model \"" + s + "\"");
  }
  return bits;
}

}  // namespace

// Keeps no state of its own and writes straight into the map it is given. After a throw that map
// is partly filled and must be discarded, as FromJson does.
class MapLoader {
 public:
  // The order matters: register entries name their types, so the types come first, and Index runs
  // once all registers are in, because an alias may be listed before the register it matches.
  static void Load(RegisterMap& map, const json& doc) {
    CheckKeys(doc, {"format", "types", "registers", "errors", "constants"}, "map");
    // A missing format reads as 0 and is refused like a wrong one.
    if (doc.value("format", 0) != 1) throw LoadError("map: unsupported format");
    std::unordered_map<std::string, int> types;
    for (auto it = doc.at("types").begin(); it != doc.at("types").end(); ++it)
      types[it.key()] = IntIn(it.value(), 0, 255, "type " + it.key());
    for (const auto& r : doc.at("registers")) AddRegisters(map, r, types);
    Index(map);
    for (const auto& e : doc.at("errors")) {
      CheckKeys(e, {"code", "name", "text", "exception", "sent_as"}, "error");
      ErrorInfo info;
      info.code = IntIn(e.at("code"), INT_MIN, INT_MAX, "error code");
      info.name = e.at("name").get<std::string>();
      info.text = e.at("text").get<std::string>();
      info.exception = IntMember(e, "exception", -1, 1, 255, "error " + info.name);
      // Without sent_as, an error is sent as its own exception: exception 2 alone gives sent_as 2.
      // With neither key both are -1, and the exception checks skip the entry.
      info.sent_as = IntMember(e, "sent_as", info.exception, 1, 255, "error " + info.name);
      if (map.error_by_code_.count(info.code))
        throw LoadError("error " + std::to_string(info.code) + " listed twice");
      // The size before push_back is the position this error is about to take.
      map.error_by_code_[info.code] = map.errors_.size();
      if (info.exception >= 0) {
        if (info.exception > 255 || map.error_by_exception_.count(info.exception))
          throw LoadError("error " + info.name + ": bad or repeated exception code");
        map.error_by_exception_[info.exception] = map.errors_.size();
      }
      map.errors_.push_back(std::move(info));
    }
    // A second pass, since sent_as may refer to an error listed further down.
    for (size_t i = 0; i < map.errors_.size(); ++i) {
      const ErrorInfo& info = map.errors_[i];
      if (!map.error_by_name_.emplace(info.name, i).second)
        throw LoadError("error " + info.name + " named twice");
      // What the device sends must be a standard exception the table knows.
      if (info.sent_as >= 0 && !map.error_by_exception_.count(info.sent_as))
        throw LoadError("error " + info.name + ": sent as an exception no error stands for");
    }
    for (auto it = doc.at("constants").begin(); it != doc.at("constants").end(); ++it) {
      // Scopes that differ only in their index range share a key, so their constants are joined in
      // one list.
      auto& list = map.constants_[NormalizeScope(it.key())];
      for (auto c = it.value().begin(); c != it.value().end(); ++c)
        list.push_back({c.key(), c.value().get<double>()});
    }
  }

 private:
  // Builds one base from the entry, then copies it for each index; the copies differ only in name,
  // index and address.
  static void AddRegisters(RegisterMap& map, const json& r,
                           const std::unordered_map<std::string, int>& types) {
    const std::string raw = r.at("name").get<std::string>();
    const std::string where = "register \"" + raw + "\"";
    CheckKeys(r,
              {"name", "address", "type", "access", "stride", "bytes", "buffer", "persist",
               "secret", "credential", "alias", "min", "max", "default", "models", "owner", "doc"},
              where);
    Register base;
    auto t = types.find(r.at("type").get<std::string>());
    if (t == types.end()) throw LoadError(where + ": unknown type");
    base.type = t->second;
    base.buffer = r.value("buffer", false);
    base.persistent = r.value("persist", false);
    base.alias = r.value("alias", false);
    base.owner = r.value("owner", "");
    if (base.type == kByte) {
      // A size of 0, or none, is accepted only for a buffer, which then takes up one register.
      // Otherwise an odd size rounds up to whole registers: 5 bytes take 3.
      const int bytes = IntMember(r, "bytes", 0, 0, 2 * 65536, where);
      if (bytes < 0 || (bytes == 0 && !base.buffer)) throw LoadError(where + ": byte size missing");
      base.count = bytes == 0 ? 1 : (bytes + 1) / 2;
    } else {
      if (r.contains("bytes")) throw LoadError(where + ": bytes only applies to BYTE");
      base.count = RegistersPerValue(base.type);
    }
    const std::string access = r.at("access").get<std::string>();
    if (access == "R")
      base.access = kReadable;
    else if (access == "W")
      base.access = kWritable;
    else if (access == "RW")
      base.access = kReadable | kWritable;
    else
      throw LoadError(where + ": access must be R, W or RW");
    // The device keeps a write-only power-up setting only as a digest, and
    // whatever shows accesses (the trace) must know never to show its value.
    base.secret = r.value("secret", false);
    base.credential = r.value("credential", false);
    // Refuses a mismatch both ways: secret on any other kind of register, and a write-only persist
    // register not marked secret.
    if (base.secret != (base.persistent && base.access == kWritable))
      throw LoadError(where + (base.secret ? ": only a write-only persist register is secret"
                                           : ": a write-only persist register must be secret"));
    if (r.contains("min") != r.contains("max")) throw LoadError(where + ": min needs max");
    if (r.contains("min")) {
      base.has_range = true;
      base.min = r.at("min").get<double>();
      base.max = r.at("max").get<double>();
    }
    if (r.contains("default")) {
      if (r.at("default").is_string())
        base.factory_text = r.at("default").get<std::string>();
      else
        base.factory = r.at("default").get<double>();
    }
    if (r.contains("models")) base.models = ModelBits(r.at("models"), where);

    const Pattern p = ParsePattern(raw);
    const int address = IntIn(r.at("address"), 0, 65535, where + ": address");
    // By default the values lie back to back: with two registers each and a start at 0, index 1 is
    // at 2 and index 13 at 26. A larger stride leaves gaps; one below the count makes neighbours
    // overlap, which Index refuses unless they are aliases.
    const int stride = IntMember(r, "stride", base.count, 1, 65536, where);
    base.family = p.Family();
    if (p.hi < p.lo) {
      base.name = raw;
      base.address = address;
      Push(map, std::move(base), where);
      return;
    }
    for (int i = p.lo; i <= p.hi; ++i) {
      Register reg = base;
      reg.name = p.Name(i);
      reg.index = i;
      // Computed in long long, because 65535 steps of 65536 would overflow an int; the check comes
      // before the value is narrowed.
      const long long at = address + static_cast<long long>(i - p.lo) * stride;
      if (at > 65535) throw LoadError(where + ": address out of range");
      reg.address = static_cast<int>(at);
      Push(map, std::move(reg), where);
    }
  }

  static void Push(RegisterMap& map, Register reg, const std::string& where) {
    // The whole value must fit, not just its first register: two registers fit at 65534 but not at
    // 65535.
    if (reg.address < 0 || reg.address + reg.count > 65536)
      throw LoadError(where + ": address out of range");
    map.registers_.push_back(std::move(reg));
  }

  // Enforces what the lookups rely on: names are unique, registers that are not aliases never
  // overlap, and each alias has the address, type and count of one of those. Aliases stay out of
  // the address indexes, so an address leads to the main register and an alias is found only by
  // its name.
  static void Index(RegisterMap& map) {
    for (size_t i = 0; i < map.registers_.size(); ++i) {
      const std::string& name = map.registers_[i].name;
      if (!map.by_name_.emplace(name, i).second)
        throw LoadError("register \"" + name + "\" is named twice");
    }
    std::vector<size_t> primaries;
    for (size_t i = 0; i < map.registers_.size(); ++i)
      if (!map.registers_[i].alias) primaries.push_back(i);
    std::sort(primaries.begin(), primaries.end(), [&](size_t a, size_t b) {
      return map.registers_[a].address < map.registers_[b].address;
    });
    // The first address after the register before. One at 0 with two registers sets it to 2, so a
    // next start of 1 is refused and 2 is accepted.
    int end = 0;
    for (size_t i : primaries) {
      const Register& r = map.registers_[i];
      if (r.address < end)
        throw LoadError("register \"" + r.name + "\" overlaps the register before it");
      end = r.address + r.count;
      map.by_address_[r.address] = i;
      // Filled in sorted order, which the binary search in Covering needs.
      map.covering_.push_back(r.address);
    }
    for (const Register& r : map.registers_) {
      if (!r.alias) continue;
      // by_address_ holds start addresses only, so an alias that points into the middle of a
      // register is refused.
      auto it = map.by_address_.find(r.address);
      if (it == map.by_address_.end() || map.registers_[it->second].type != r.type ||
          map.registers_[it->second].count != r.count)
        throw LoadError("alias \"" + r.name + "\" does not match a register at its address");
    }
  }
};

// Catches the loader's own errors, those of ParseJson and those of the JSON library alike, as they
// all derive from std::exception.
std::unique_ptr<RegisterMap> RegisterMap::FromJson(std::string_view text, std::string* error) {
  auto map = std::unique_ptr<RegisterMap>(new RegisterMap());
  try {
    MapLoader::Load(*map, ParseJson(text));
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
  return map;
}

// Only a failed read puts the path in the message; a fault in the content is reported as FromJson
// words it, without the path.
std::unique_ptr<RegisterMap> RegisterMap::FromFile(const std::string& path, std::string* error) {
  std::string text, why;
  if (!ReadWholeFile(path, kMaxFileBytes, &text, &why)) {
    if (error) *error = "cannot read " + path + ": " + why;
    return nullptr;
  }
  return FromJson(text, error);
}

const RegisterMap& RegisterMap::Builtin() {
  // Loaded on the first call and shared afterwards; the language makes concurrent first calls wait
  // for one load. If it throws, the next call tries again.
  static const std::unique_ptr<RegisterMap> map = [] {
    std::string error;
    auto m = FromJson(
        std::string_view(reinterpret_cast<const char*>(kEmbeddedMap), kEmbeddedMapSize), &error);
    // The embedded map is checked by the build's tests; a failure here is a build defect.
    if (!m) throw std::logic_error("embedded register map: " + error);
    return m;
  }();
  return *map;
}

namespace {
// The item an index names, or null.
template <class Index, class Key, class T>
const T* Lookup(const Index& index, const Key& key, const std::vector<T>& items) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &items[it->second];
}
}  // namespace

const Register* RegisterMap::Find(std::string_view name) const {
  return Lookup(by_name_, name, registers_);
}

// Matches a register's first address only: the second address of a two-register value gives null
// here, while Covering finds it.
const Register* RegisterMap::AtAddress(int address) const {
  return Lookup(by_address_, address, registers_);
}

const Register* RegisterMap::Covering(int address) const {
  // upper_bound finds the first start beyond address, so the entry before it is the only
  // candidate. With two-register values at 0, 2 and 10, address 3 steps back to 2 and lies inside;
  // address 5 also steps back to 2 but is past its end, so the result is null.
  auto it = std::upper_bound(covering_.begin(), covering_.end(), address);
  if (it == covering_.begin()) return nullptr;
  const Register* r = AtAddress(*(it - 1));
  return address < r->address + r->count ? r : nullptr;
}

const ErrorInfo* RegisterMap::Error(int code) const {
  return Lookup(error_by_code_, code, errors_);
}

const ErrorInfo* RegisterMap::ErrorNamed(std::string_view name) const {
  return Lookup(error_by_name_, name, errors_);
}

// Finds the error that owns the exception, not the others that are merely sent as it.
const ErrorInfo* RegisterMap::ErrorForException(int exception) const {
  return Lookup(error_by_exception_, exception, errors_);
}

namespace {
// A register name leads to its family, so "AIN3_RANGE" looks under "AIN#_RANGE". Any other scope
// is used as it stands and must already have the family form. The result may point to buf, which
// must live as long as it is used.
const std::string* ScopeKey(const RegisterMap& map, std::string_view scope, std::string* buf) {
  if (const Register* r = map.Find(scope)) return &r->family;
  *buf = std::string(scope);
  return buf;
}
}  // namespace

std::optional<double> RegisterMap::ConstantValue(std::string_view scope,
                                                 std::string_view name) const {
  std::string buf;
  auto it = constants_.find(*ScopeKey(*this, scope, &buf));
  if (it == constants_.end()) return std::nullopt;
  for (const Constant& c : it->second)
    if (c.name == name) return c.value;
  return std::nullopt;
}

const std::string* RegisterMap::ConstantName(std::string_view scope, double value) const {
  std::string buf;
  auto it = constants_.find(*ScopeKey(*this, scope, &buf));
  if (it == constants_.end()) return nullptr;
  // Compares doubles exactly; if several constants share a value, the first in the list gives the
  // name.
  for (const Constant& c : it->second)
    if (c.value == value) return &c.name;
  return nullptr;
}

}  // namespace qvd::proto
