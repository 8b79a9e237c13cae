// Strict reading of our JSON files: a key we do not know is an error, not
// something to ignore, so that a typo never passes silently; so is a key
// given twice in one object, whose first value would be lost; and no file is
// nested deeper than our formats go, so that a hostile one cannot exhaust
// the stack of whatever walks the tree.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvd::proto {

struct StrictJsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr int kMaxJsonDepth = 16;

inline void CheckKeys(const nlohmann::json& obj, const std::set<std::string>& allowed,
                      const std::string& where) {
  if (!obj.is_object()) throw StrictJsonError(where + ": expected an object");
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!allowed.count(it.key()))
      throw StrictJsonError(where + ": unknown key \"" + it.key() + "\"");
}

// Parses text, refusing nesting deeper than max_depth before any tree is
// built, and a key repeated in an object. Throws StrictJsonError or nlohmann::json::exception.
nlohmann::json ParseJson(std::string_view text, int max_depth = kMaxJsonDepth);

// The member at key, by reference (never a copy of an untrusted subtree),
// or fallback when absent.
inline const nlohmann::json& Member(const nlohmann::json& obj, const char* key,
                                    const nlohmann::json& fallback) {
  auto it = obj.find(key);
  return it == obj.end() ? fallback : *it;
}

}  // namespace qvd::proto
