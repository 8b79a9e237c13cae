#include "qvd/protocol/strict_json.h"

#include <unordered_set>
#include <vector>

namespace qvd::proto {

nlohmann::json ParseJson(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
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
  // The parser would keep the last of a repeated key: one of the user's two
  // values would be lost without a word. Each object being read keeps the
  // keys it has seen, and the key it sits under for the message.
  struct Open {
    std::unordered_set<std::string> keys;
    std::string under;
    std::string last;
  };
  std::vector<Open> open;
  using Event = nlohmann::json::parse_event_t;
  auto check = [&open](int, Event event, nlohmann::json& parsed) {
    if (event == Event::object_start) {
      open.push_back({{}, open.empty() ? std::string() : open.back().last, {}});
    } else if (event == Event::object_end) {
      open.pop_back();
    } else if (event == Event::key && !open.empty()) {
      Open& o = open.back();
      o.last = parsed.get<std::string>();
      if (!o.keys.insert(o.last).second)
        throw StrictJsonError("duplicate key \"" + o.last + "\"" +
                              (o.under.empty() ? "" : " in \"" + o.under + "\""));
    }
    return true;
  };
  return nlohmann::json::parse(text.begin(), text.end(), check);
}

}  // namespace qvd::proto
