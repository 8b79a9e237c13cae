#include "qvd/protocol/strict_json.h"

#include <cstddef>
#include <unordered_set>
#include <vector>

namespace qvd::proto {

namespace {

using nlohmann::json;

// Refuses nesting deeper than max_depth by the brackets alone, before any
// parse, so that even text that would not parse is refused as too deep.
void CheckDepth(std::string_view text, int max_depth) {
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
}

// A pass that builds nothing and refuses a key repeated in an object, which
// the tree would keep only the last of. (The parser's callback could see
// keys too, but it rescans the enclosing array at each object's end: a list
// of 100 000 objects would take a quadratic time.)
class DuplicateKeys : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Named by the key it sits under, for the message.
    objects_.push_back({{}, objects_.empty() ? std::string() : objects_.back().last, {}});
    return true;
  }
  bool key(string_t& k) override {
    Object& o = objects_.back();
    o.last = k;
    if (!o.keys.insert(k).second)
      throw StrictJsonError("duplicate key \"" + k + "\"" +
                            (o.under.empty() ? "" : " in \"" + o.under + "\""));
    return true;
  }
  bool end_object() override {
    objects_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // The parse proper says what is wrong.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Object {
    std::unordered_set<std::string> keys;
    std::string under;
    std::string last;
  };
  std::vector<Object> objects_;
};

}  // namespace

json ParseJson(std::string_view text, int max_depth) {
  CheckDepth(text, max_depth);
  DuplicateKeys keys;
  json::sax_parse(text.begin(), text.end(), &keys);
  return json::parse(text.begin(), text.end());
}

}  // namespace qvd::proto
