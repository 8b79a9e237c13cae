// Strict reading of our JSON files: a key we do not know is an error, not
// something to ignore, so that a typo never passes silently.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>

namespace qvd::proto {

struct StrictJsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void CheckKeys(const nlohmann::json& obj, const std::set<std::string>& allowed,
                      const std::string& where) {
  if (!obj.is_object()) throw StrictJsonError(where + ": expected an object");
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!allowed.count(it.key()))
      throw StrictJsonError(where + ": unknown key \"" + it.key() + "\"");
}

}  // namespace qvd::proto
