// Power-up settings: every persistent register of the model in one JSON
// file per device, written atomically whenever a write changes it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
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

std::string Range(const Register& r) {
  char text[64];
  std::snprintf(text, sizeof text, "(%.10g to %.10g)", r.min, r.max);
  return text;
}

// Renames path to path.damaged-<UTC time>, with a counter after it when an
// earlier file of that name exists: the rename never replaces a file.
bool MoveAside(const std::string& path, std::string* aside, std::string* error) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + ".damaged-" + stamp;
  for (int n = 1; n <= 1000; ++n) {
    *aside = n == 1 ? base : base + "-" + std::to_string(n);
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside->c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno != EEXIST) break;
  }
  *error = "cannot move it aside to " + *aside + ": " + std::strerror(errno);
  return false;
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

// Applies what the file holds; false when it holds nothing at all ({}).
// Throws when the file as a whole is of no use (nothing is applied then),
// StateFileRefused when it is another device's. A bad setting keeps its
// factory value and is described in problems.
bool Engine::ApplyStateText(const std::string& text, std::vector<std::string>* problems) {
  const json doc = proto::ParseJson(text);
  if (!doc.is_object()) throw StateError("expected an object");
  // Empty settings, not a damaged file: there is nothing in it to keep.
  if (doc.empty()) return false;
  // Without these keys the file is taken as this device's.
  const json this_model = ModelName(options_.model), this_serial = options_.serial;
  const json& model = proto::Member(doc, "model", this_model);
  const json& serial = proto::Member(doc, "serial", this_serial);
  if (!model.is_string()) throw StateError("model: expected a text");
  if (!serial.is_number_unsigned()) throw StateError("serial: expected a number");
  if (model != this_model || serial != this_serial)
    throw StateFileRefused(options_.state_file + ": power-up settings of an " +
                           model.get<std::string>() + " " + serial.dump() + ", not of this " +
                           ModelName(options_.model) + " " + std::to_string(options_.serial) +
                           "; the file is left as it is");
  proto::CheckKeys(doc, {"format", "model", "serial", "settings", "secrets"}, "top level");
  const json format = proto::Member(doc, "format", json());  // a copy: the default is a temporary
  if (format.is_null()) throw StateError("no format");
  if (format != kFormat) throw StateError("unknown format " + format.dump());
  const json empty = json::object();
  const json& settings = proto::Member(doc, "settings", empty);
  const json& stored = proto::Member(doc, "secrets", empty);
  if (!settings.is_object()) throw StateError("settings: expected an object");
  if (!stored.is_object()) throw StateError("secrets: expected an object");

  for (auto it = settings.begin(); it != settings.end(); ++it) {
    const std::string where = "setting " + it.key();
    try {
      const Register* r = Reg(it.key());
      if (!r || r->name != it.key() || !r->persistent || IsSecret(*r))
        throw StateError(where + ": not a power-up setting of this model");
      std::vector<uint8_t> bytes(2u * r->count);
      if (IsText(*r)) {
        DecodeText(it.value(), bytes.size(), bytes.data(), where);
      } else {
        if (!it.value().is_number()) throw StateError(where + ": expected a number");
        const double v = it.value().get<double>();
        if (!proto::EncodeValue(r->type, v, bytes.data()) ||
            (r->has_range && !(v >= r->min && v <= r->max)))
          throw StateError(where + ": " + it.value().dump() + " is out of range" +
                           (r->has_range ? " " + Range(*r) : ""));
      }
      std::memcpy(store_.data() + At(r->address)->offset, bytes.data(), bytes.size());
    } catch (const std::exception& e) {
      problems->push_back(std::string(e.what()) + "; it keeps its factory value");
    }
  }
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    const Register* r = Reg(it.key());
    const json& v = it.value();
    if (!r || r->name != it.key() || !IsSecret(*r)) {
      problems->push_back("secret " + it.key() + ": not a write-only setting of this model");
    } else if (!v.is_object() || v.size() != 2 || !v.contains("salt") || !v.contains("sha256") ||
               !v["salt"].is_string() || !v["sha256"].is_string() ||
               !IsHex(v["salt"].get<std::string>(), 32) ||
               !IsHex(v["sha256"].get<std::string>(), 64)) {
      problems->push_back("secret " + it.key() +
                          ": expected {\"salt\": 32 hex digits, \"sha256\": 64}; it is not set");
    } else {
      secrets_[it.key()] = {v["salt"].get<std::string>(), v["sha256"].get<std::string>()};
    }
  }
  return true;
}

void Engine::LoadState(std::string* message) {
  const std::string& path = options_.state_file;
  if (path.empty()) return;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw StateFileRefused(path + ": not a file; power-up settings need a file of their own");

  std::vector<std::string> notes;
  std::string text, error;
  bool whole = false;  // the file as a whole is of no use
  if (!proto::ReadWholeFile(path, kMaxStateFileBytes, &text, &error)) {
    if (errno == ENOENT) {  // a new device: factory settings
      queued_state_ = StateText();
      return;
    }
    // Not known to be damaged, only too large: what an unreadable file
    // holds may be good, and a save would replace it.
    if (errno != EFBIG)
      throw StateFileRefused(path + ": the power-up settings cannot be read (" + error +
                             "); the file is left as it is");
    whole = true;
  } else {
    try {
      if (!ApplyStateText(text, &notes) && message)
        *message = path + ": empty power-up settings ({}); factory settings apply";
    } catch (const StateFileRefused&) {
      throw;
    } catch (const std::exception& e) {
      error = e.what();
      whole = true;
    }
  }
  if (whole) {
    ResetToFactory();
    notes = {"damaged power-up settings (" + error + "); using factory settings"};
  }
  if (!notes.empty()) {
    // Kept aside, never overwritten, so that nothing the user had is lost.
    std::string aside;
    if (MoveAside(path, &aside, &error)) {
      notes.push_back(std::string(whole ? "the damaged file" : "the file as it was") +
                      " is kept as " + aside);
    } else {
      notes.push_back(error + "; the file is left as it is, and no setting will be saved");
      save_blocked_ = true;
    }
    if (message) {
      for (const std::string& note : notes) {
        if (!message->empty()) *message += "\n";
        *message += path + ": " + note;
      }
    }
  }
  queued_state_ = StateText();
  if (!notes.empty() && !save_blocked_) {
    // What the device holds now, so that the next start holds it too.
    queued_seq_ = 1;
    SaveState({queued_seq_, queued_state_});
  }
}

PendingSave Engine::StateToSave() {
  if (options_.state_file.empty()) return {};
  std::string text = StateText();
  if (text != queued_state_) {
    queued_state_ = text;
    ++queued_seq_;
  }
  if (queued_seq_ <= saved_seq_) return {};
  return {queued_seq_, std::move(text)};
}

bool Engine::SaveState(const PendingSave& save) {
  if (save.seq <= saved_seq_) return true;
  std::lock_guard<std::mutex> lock(save_mutex_);
  // A later state, taken after this one and so holding it, may be saved already.
  if (save.seq <= saved_seq_) return true;
  if (save_blocked_) return false;
  std::string error;
  if (!proto::WriteFileAtomically(options_.state_file, save.text, &error)) {
    std::fprintf(stderr, "qvd-device: %s\n", error.c_str());
    return false;
  }
  saved_seq_ = save.seq;
  return true;
}

}  // namespace qvd::device
