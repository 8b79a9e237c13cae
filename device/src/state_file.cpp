// Power-up settings: every persistent register of the model in one JSON
// file per device, written atomically whenever a write changes it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "engine.h"
#include "qvd/protocol/files.h"
#include "qvd/protocol/strict_json.h"
#include "qvd/protocol/values.h"

namespace qvd::device {

namespace {

using nlohmann::json;
constexpr int kFormat = 1;

struct StateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool IsText(const Register& r) { return r.type == proto::kString || r.type == proto::kByte; }
bool IsSecret(const Register& r) { return r.persistent && !(r.access & proto::kReadable); }

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// Text as a JSON string when it reads as one (UTF-8 up to a zero byte, only
// zeros after it); any other bytes as {"hex": ...}, so nothing is lost.
json EncodeText(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  bool zeros = true;
  for (size_t i = len; i < n; ++i) zeros = zeros && p[i] == 0;
  if (zeros) {
    json s = std::string(reinterpret_cast<const char*>(p), len);
    try {
      s.dump();
      return s;
    } catch (const json::exception&) {
      // not UTF-8: fall through to hex
    }
  }
  return json{{"hex", Hex(p, n)}};
}

void DecodeText(const json& v, size_t n, uint8_t* out, const std::string& where) {
  std::memset(out, 0, n);
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.size() > n) throw StateError(where + ": longer than " + std::to_string(n) + " bytes");
    std::memcpy(out, s.data(), s.size());
    return;
  }
  if (!v.is_object() || v.size() != 1 || !v.contains("hex") || !v["hex"].is_string())
    throw StateError(where + ": expected a text or {\"hex\": ...}");
  const std::string h = v["hex"].get<std::string>();
  if (h.size() % 2 || h.size() > 2 * n || !IsHex(h, h.size()))
    throw StateError(where + ": bad hex bytes");
  for (size_t i = 0; i < h.size() / 2; ++i)
    out[i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
}

}  // namespace

std::string Engine::StateText() const {
  json settings = json::object();
  for (const Slot& s : slots_) {
    const Register& r = *s.reg;
    if (!r.persistent || IsSecret(r)) continue;
    const uint8_t* p = store_.data() + s.offset;
    if (IsText(r)) {
      settings[r.name] = EncodeText(p, 2u * r.count);
    } else if (r.type == proto::kFloat32) {
      settings[r.name] = proto::Float32FromBytes(p);
    } else {
      settings[r.name] = static_cast<int64_t>(proto::DecodeValue(r.type, p));
    }
  }
  json secrets = json::object();
  for (const auto& [name, secret] : secrets_)
    secrets[name] = {{"salt", secret.salt}, {"sha256", secret.sha256}};
  const json doc = {{"format", kFormat},
                    {"model", ModelName(options_.model)},
                    {"serial", options_.serial},
                    {"settings", settings},
                    {"secrets", secrets}};
  return doc.dump(2) + "\n";
}

bool Engine::ApplyStateText(const std::string& text, std::string* error) {
  struct Change {
    const Slot* slot;
    std::vector<uint8_t> bytes;
  };
  std::vector<Change> changes;
  std::map<std::string, Secret> secrets;
  try {
    const json doc = proto::ParseJson(text);
    if (!doc.is_object()) throw StateError("expected an object");
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      static const std::set<std::string> kKeys = {"format", "model", "serial", "settings",
                                                  "secrets"};
      if (!kKeys.count(it.key())) throw StateError("unknown key \"" + it.key() + "\"");
    }
    if (doc.value("format", 0) != kFormat) throw StateError("unknown format");
    if (doc.contains("model") && !doc["model"].is_string())
      throw StateError("model: expected a text");
    if (doc.contains("serial") && !doc["serial"].is_number_unsigned())
      throw StateError("serial: expected a number");
    const json empty = json::object();
    const json& settings = proto::Member(doc, "settings", empty);
    if (!settings.is_object()) throw StateError("settings: expected an object");
    for (auto it = settings.begin(); it != settings.end(); ++it) {
      const std::string where = "setting " + it.key();
      const Register* r = Reg(it.key());
      if (!r || r->name != it.key() || !r->persistent || IsSecret(*r))
        throw StateError(where + ": not a power-up setting of this model");
      Change c{At(r->address), std::vector<uint8_t>(2u * r->count)};
      if (IsText(*r)) {
        DecodeText(it.value(), c.bytes.size(), c.bytes.data(), where);
      } else {
        if (!it.value().is_number()) throw StateError(where + ": expected a number");
        const double v = it.value().get<double>();
        if (!proto::EncodeValue(r->type, v, c.bytes.data()) ||
            (r->has_range && !(v >= r->min && v <= r->max)))
          throw StateError(where + ": value out of range");
      }
      changes.push_back(std::move(c));
    }
    const json& stored = proto::Member(doc, "secrets", empty);
    if (!stored.is_object()) throw StateError("secrets: expected an object");
    for (auto it = stored.begin(); it != stored.end(); ++it) {
      const std::string where = "secret " + it.key();
      const Register* r = Reg(it.key());
      if (!r || r->name != it.key() || !IsSecret(*r))
        throw StateError(where + ": not a write-only setting of this model");
      const json& v = it.value();
      if (!v.is_object() || v.size() != 2 || !v.contains("salt") || !v.contains("sha256") ||
          !v["salt"].is_string() || !v["sha256"].is_string() ||
          !IsHex(v["salt"].get<std::string>(), 32) || !IsHex(v["sha256"].get<std::string>(), 64))
        throw StateError(where + ": expected {\"salt\": 32 hex digits, \"sha256\": 64}");
      secrets[it.key()] = {v["salt"].get<std::string>(), v["sha256"].get<std::string>()};
    }
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  for (const Change& c : changes)
    std::memcpy(store_.data() + c.slot->offset, c.bytes.data(), c.bytes.size());
  secrets_ = std::move(secrets);
  return true;
}

void Engine::LoadState(std::string* message) {
  if (options_.state_file.empty()) return;
  std::string text, error;
  if (!proto::ReadWholeFile(options_.state_file, &text, &error)) {
    if (errno == ENOENT) return;  // a new device: factory settings
  } else if (ApplyStateText(text, &error)) {
    saved_state_ = StateText();
    return;
  }
  if (message) {
    if (!message->empty()) *message += "\n";
    *message +=
        options_.state_file + ": damaged power-up settings (" + error + "); using factory settings";
  }
  ResetToFactory();
}

void Engine::SaveStateIfChanged() {
  if (options_.state_file.empty()) return;
  std::string text = StateText();
  if (text == saved_state_) return;
  std::string error;
  if (!proto::WriteFileAtomically(options_.state_file, text, &error)) {
    std::fprintf(stderr, "qvd-device: %s\n", error.c_str());
    return;
  }
  saved_state_ = std::move(text);
}

}  // namespace qvd::device
