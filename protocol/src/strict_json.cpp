/*
 * Parses JSON after a scan that caps how deeply arrays and objects nest, so that text nested too
 * deeply is refused before the parser runs.
 */
#include "qvd/protocol/strict_json.h"

namespace qvd::proto {

nlohmann::json ParseJson(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash shields one character, so an escaped quote does not end the string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth)
        throw StrictJsonError("nested deeper than " + std::to_string(max_depth) + " levels");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return nlohmann::json::parse(text.begin(), text.end());
}

}  // namespace qvd::proto
