/*
 * Serves a browser page that watches and drives the devices of one host, with JSON in both
 * directions. Start makes the token, registers the routes, binds the port and then runs two
 * threads: one for the HTTP server, one that builds frames. The page takes the fixed facts from
 * Layout and then a run of frames, whose values pair with the layout's registers by position
 * alone. Writes become Modbus requests and commands become control lines, both handed to the host.
 * The frame thread and the event streams meet in the newest frame and its sequence number, under
 * one mutex and one condition variable.
 */
#include "panel.h"

#include <httplib.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "device_status.h"
#include "panel_assets.h"
#include "qvd/device/bench.h"
#include "qvd/device/host.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/register_map.h"
#include "qvd/protocol/values.h"

namespace qvd::device {

namespace {

using nlohmann::json;

// Written as hex, the token is 64 characters long.
constexpr size_t kTokenBytes = 32;
constexpr size_t kRecentScans = 256;
constexpr size_t kTraceLines = 20;
// Bounds the work per frame however long the trace grows. Fewer than kTraceLines lines are shown
// when this many bytes do not hold them.
constexpr size_t kTraceTailBytes = 8192;
constexpr size_t kMaxBody = 64 * 1024;
// Everything is denied first and then allowed from the panel's own origin, so inline scripts and
// styles in the page would be blocked; they have to be assets of their own.
constexpr char kCsp[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The length test seeds the difference because the loop pads the shorter text with zeros: without
// it, "ab" would equal "ab" followed by a zero byte.
bool SameText(const std::string& a, const std::string& b) {
  // Constant time for a given length: the length of the token is no secret.
  unsigned diff = a.size() != b.size();
  const size_t n = std::max(a.size(), b.size());
  // There is no early exit: the differences are gathered with OR, so the time taken does not tell
  // where the first wrong character stands.
  for (size_t i = 0; i < n; ++i)
    diff |= static_cast<unsigned char>(i < a.size() ? a[i] : 0) ^
            static_cast<unsigned char>(i < b.size() ? b[i] : 0);
  return diff == 0;
}

// On failure errno is left as getrandom set it, and Start puts it into its message.
bool RandomToken(std::string* token) {
  uint8_t bytes[kTokenBytes];
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from what it has got. Without that, part of the token could be uninitialised memory.
  for (size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  token->clear();
  for (uint8_t b : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    token->push_back(hex[b >> 4]);
    token->push_back(hex[b & 15]);
  }
  return true;
}

// The page's names, types and addresses come from the map the device was given, or from the
// built-in one when it was given none. The result is a reference, so it must not outlive that map.
const proto::RegisterMap& MapOf(Device& d) {
  return d.options().map ? *d.options().map : proto::RegisterMap::Builtin();
}

uint32_t ModelBit(Model m) {
  return m == Model::kN2 ? proto::kModelN2 : m == Model::kN6 ? proto::kModelN6 : proto::kModelN6Net;
}

// Registers whose read changes something (a new stream token, a capture,
// bytes taken from a receive buffer): shown, never read by the panel.
bool ReadHasEffects(const proto::Register& r) {
  // These are family names as the map spells them, with # in place of the channel number, so one
  // entry covers the whole family.
  static const char* const families[] = {"STREAM_CHANNEL_TOKEN#", "STREAM_DATA_CAPTURE_16",
                                         "DIO#_EF_READ_A", "DIO#_EF_READ_A_F",
                                         "ASYNCH_NUM_BYTES_RX"};
  return r.buffer || std::any_of(std::begin(families), std::end(families),
                                 [&](const char* f) { return r.family == f; });
}

// The registers of the device's model that the page lists, in map order.
std::vector<const proto::Register*> Listed(Device& d) {
  // Layout sends this list's names and Frame sends its values without names, so both must go
  // through this function. A filter or an order applied in just one of them would put values
  // beside the wrong registers.
  std::vector<const proto::Register*> out;
  for (const proto::Register& r : MapOf(d).All())
    if (!r.alias && (r.models & ModelBit(d.options().model))) out.push_back(&r);
  return out;
}

// The one gate before a register is peeked for a frame. Layout sends the same answer as "live", so
// the page can tell a value that is withheld on purpose from one that could not be read.
bool Live(const proto::Register& r) {
  return (r.access & proto::kReadable) && !r.secret && !ReadHasEffects(r);
}

const char* TypeName(int type) {
  switch (type) {
    case proto::kUInt16: return "UINT16";
    case proto::kUInt32: return "UINT32";
    case proto::kInt32: return "INT32";
    case proto::kFloat32: return "FLOAT32";
    case proto::kString: return "STRING";
    default: return "BYTE";
  }
}

// AIN0-AIN13 by their index, or -1.
int AnalogInput(const proto::Register& r) {
  // The name must be AIN and one or two digits with nothing after them: AIN13 gives 13, AIN14 is
  // out of range, and AIN0 with a suffix or a third digit gives -1. ReadValue uses the result as
  // an array index, so the bound of 14 matters.
  if (r.name.size() < 4 || r.name.compare(0, 3, "AIN") != 0) return -1;
  int n = 0;
  for (size_t k = 3; k < r.name.size(); ++k) {
    if (r.name[k] < '0' || r.name[k] > '9' || k > 4) return -1;
    n = n * 10 + (r.name[k] - '0');
  }
  return n < 14 ? n : -1;
}

// An analog input shows the signal on its net, which draws no noise: a
// page that watches must not change what a program reads.
json ReadValue(Device& d, const proto::Register& r, const NetLevels& levels) {
  // null stands for a value that is not live or could not be peeked; the entry is still sent, to
  // keep the positions in step with the layout.
  if (!Live(r)) return nullptr;
  if (const int ain = AnalogInput(r); ain >= 0) return levels.ain[ain];
  if (r.type == proto::kString) {
    // A register is two bytes, so a string of count registers fills twice that many. The text ends
    // at the first zero byte, or at the end of the buffer when there is none.
    std::vector<uint8_t> bytes(2 * static_cast<size_t>(r.count));
    if (d.Peek(r.address, r.count, bytes.data()) != 0) return nullptr;
    // Bytes that are no UTF-8 are replaced when the frame is written.
    return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0));
  }
  double v = 0;
  if (!PeekValue(d, r, &v)) return nullptr;
  // JSON has no NaN or infinity and the library would write null for them, so they go out as text.
  if (std::isnan(v) || std::isinf(v)) return std::to_string(v);
  return v;
}

// The last lines of a trace file, read without holding anyone up.
json TraceTail(const std::string& path) {
  json lines = json::array();
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A file of 10000 bytes is read from offset 1808; one of 8192 bytes or fewer is read whole.
  const std::streamoff from = size > static_cast<std::streamoff>(kTraceTailBytes)
                                  ? size - static_cast<std::streamoff>(kTraceTailBytes)
                                  : 0;
  in.seekg(from);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> all;
  size_t start = 0;
  // A read that begins inside the file most likely begins inside a line, so everything up to the
  // first line end is dropped. With no line end in the tail, nothing is left to show.
  if (from > 0) start = text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1;
  // Text after the last line end is left out, so a line still being written does not appear half
  // done.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    all.push_back(text.substr(start, end - start));
  const size_t first = all.size() > kTraceLines ? all.size() - kTraceLines : 0;
  for (size_t i = first; i < all.size(); ++i) lines.push_back(all[i]);
  return lines;
}

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // By default dump throws on bytes that are not UTF-8, and register text can hold such bytes; the
  // replace handler puts a substitute character there instead.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Handlers write "return Refuse(...)" to answer and leave in one statement, which works because
// both return void.
void Refuse(httplib::Response& res, int status, const std::string& why) {
  Reply(res, status, {{"ok", false}, {"error", why}});
}

}  // namespace

Panel::Panel(Host& host) : host_(host) {}

Panel::~Panel() { Stop(); }

// Cookies go by host, not port: panels of two processes must not meet.
std::string Panel::CookieName() const { return "qvd_panel_" + std::to_string(port_); }

// Meaningful after a successful Start, which sets both the port and the token.
std::string Panel::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

bool Panel::Start(int port, std::string* error) {
  if (!RandomToken(&token_)) {
    *error = std::string("cannot make the panel's token: ") + std::strerror(errno);
    return false;
  }
  // The routes are registered before the port is known. That works because the handlers read port_
  // when a request comes, not when they are made, and nothing is served until listen_after_bind.
  server_ = std::make_unique<httplib::Server>();
  server_->set_payload_max_length(kMaxBody);
  Routes();
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                    : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  // A failed bind leaves server_ null, which makes a later Stop, the destructor's included, do
  // nothing.
  if (port_ <= 0) {
    *error =
        "cannot serve the panel on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    server_.reset();
    return false;
  }
  // Shared with the thread so that the wait below also ends when the server never gets to run;
  // is_running alone would then stay false.
  auto listening = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, listening] {
    server_->listen_after_bind();
    *listening = true;  // done, in fact: it failed or was stopped
  });
  // A stop before the server runs would be lost, and Stop would wait for ever.
  while (!server_->is_running() && !*listening) std::this_thread::yield();
  snapshots_ = std::thread([this] { Snapshots(); });
  return true;
}

void Panel::Stop() {
  if (!server_) return;
  {
    // The flag is set under the mutex so that a waiter cannot check it, miss the change and then
    // sleep through the notification. It is not set back anywhere, so one Panel object serves for
    // one Start and Stop.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // Wakes the event streams and the snapshot thread first: the server's threads are held by open
  // streams, and joining them would otherwise wait for the streams' timeouts.
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  if (snapshots_.joinable()) snapshots_.join();
  // Both threads must have ended by now, since the server thread runs inside this object.
  server_.reset();
}

void Panel::Routes() {
  httplib::Server& s = *server_;
  s.set_default_headers({{"Content-Security-Policy", kCsp},
                         {"X-Content-Type-Options", "nosniff"},
                         {"X-Frame-Options", "DENY"},
                         {"Referrer-Policy", "no-referrer"},
                         {"Cache-Control", "no-store"}});
  // Runs before any route, assets included. Handled ends the request with the refusal already
  // written; Unhandled passes it on to its route.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string port = std::to_string(port_);
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      Refuse(res, 403, "the Host header must be 127.0.0.1:" + port + " or localhost:" + port);
      return httplib::Server::HandlerResponse::Handled;
    }
    // A missing Origin is accepted, because browsers leave it out of ordinary page loads and
    // command-line tools do not send it.
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) {
        Refuse(res, 403, "requests from another origin are refused");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    std::string given = req.get_header_value("X-Panel-Token");
    // The sources are tried in the order header, query, cookie, and a later one counts only when
    // those before it are empty: a wrong header is not made good by a right cookie.
    if (given.empty() && req.has_param("token")) given = req.get_param_value("token");
    if (given.empty()) {
      // Cookie: a=b; qvd_panel_PORT=TOKEN
      const std::string cookies = req.get_header_value("Cookie");
      // The "=" belongs to the key, so that the cookie of port 80 does not match the one of port
      // 8080.
      const std::string key = CookieName() + "=";
      for (size_t at = 0; at < cookies.size();) {
        while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';')) ++at;
        // The last cookie has no semicolon after it; find then gives npos, which min turns into
        // the end of the text.
        const size_t end = std::min(cookies.find(';', at), cookies.size());
        if (cookies.compare(at, key.size(), key) == 0)
          given = cookies.substr(at + key.size(), end - at - key.size());
        at = end;
      }
    }
    if (!SameText(given, token_)) {
      Refuse(res, 401, "the panel's token is missing or wrong: open the URL qvd-device printed");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "POST") {
      Refuse(res, 405, "only GET and POST are served");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string type = req.get_header_value("Content-Type");
    // An HTML form cannot send this type, and a script of another origin has to ask first with a
    // preflight. Parameters are allowed after a semicolon, as in "application/json;
    // charset=utf-8".
    if (req.method == "POST" && type != "application/json" &&
        type.rfind("application/json;", 0) != 0) {
      Refuse(res, 415, "a POST takes application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  for (size_t i = 0; i < kPanelAssetCount; ++i) {
    const PanelAsset& a = kPanelAssets[i];
    const std::string path =
        std::strcmp(a.name, "index.html") == 0 ? "/" : std::string("/") + a.name;
    s.Get(path, [a, this](const httplib::Request& req, httplib::Response& res) {
      if (std::strcmp(a.name, "index.html") == 0 && req.has_param("token")) {
        // The cookie carries the token from now on, so that the address
        // shown (and any history) loses it.
        res.set_header("Set-Cookie",
                       CookieName() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
        // 303 makes the browser fetch "/" with GET; that request has no token parameter, so it
        // gets the page itself and there is no redirect loop.
        res.set_redirect("/", 303);
        return;
      }
      res.set_content(reinterpret_cast<const char*>(a.data), a.size, a.type);
    });
  }

  s.Get("/api/layout", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(Layout(), "application/json");
  });
  s.Get("/api/frame", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(Frame(), "application/json");
  });

  s.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    {
      // The check and the count are one step under the lock, so two pages arriving together cannot
      // both take the last place.
      std::lock_guard<std::mutex> lock(mutex_);
      if (listeners_ >= kMaxListeners) {
        Refuse(res, 503, "too many pages listen already");
        return;
      }
      ++listeners_;
    }
    // The snapshot thread and the open streams wait on the same condition, so notify_one could
    // wake a stream and leave the snapshot thread asleep.
    changed_.notify_all();
    // The number of the last frame this page got, kept between calls of the provider. It starts at
    // 0, which no stored frame has, so a page that joins later gets the stored frame at once.
    auto sent = std::make_shared<uint64_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sent](size_t, httplib::DataSink& sink) {
          std::shared_ptr<const std::string> frame;
          {
            std::unique_lock<std::mutex> lock(mutex_);
            // Wakes now and then to see whether the page has gone.
            changed_.wait_for(lock, std::chrono::seconds(5),
                              [&] { return stopping_ || seq_ != *sent; });
            // Returning false ends the stream, which frees its server thread for Stop.
            if (stopping_) return false;
            if (seq_ == *sent) return sink.write(": idle\n\n", 9);
            *sent = seq_;
            // Copying the pointer keeps this frame alive while Snapshots puts a newer one in its
            // place, so the text can be sent after the lock is released.
            frame = frame_;
          }
          // An event's data line ends at a line break. The frame has none, since it is dumped
          // without indentation and line breaks inside strings are escaped.
          const std::string event = "data: " + *frame + "\n\n";
          return sink.write(event.data(), event.size());
        },
        [this](bool) {
          // Runs when the stream ends, whether it went well or not, and gives the place back. When
          // the count reaches 0 the snapshot thread goes back to sleep.
          std::lock_guard<std::mutex> lock(mutex_);
          --listeners_;
        });
  });

  auto post_only = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "POST");
    Refuse(res, 405, "this changes the device: POST only");
  };
  s.Get("/api/write", post_only);
  s.Get("/api/control", post_only);

  s.Post("/api/write", [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, broken JSON gives a discarded value that is no object, so it gets the
    // same 400 as a missing field. A negative or fractional serial fails the unsigned test.
    const json in = json::parse(req.body, nullptr, false);
    if (!in.is_object() || !in.contains("serial") || !in["serial"].is_number_unsigned() ||
        !in.contains("name") || !in["name"].is_string() || !in.contains("value"))
      return Refuse(res, 400, "give {\"serial\": N, \"name\": \"REGISTER\", \"value\": V}");
    size_t i = 0;
    while (i < host_.records().size() && host_.records()[i].serial != in["serial"]) ++i;
    if (i == host_.records().size()) return Refuse(res, 404, "no such device here");
    Device& d = host_.device(i);
    const proto::RegisterMap& map = MapOf(d);
    const std::string name = in["name"];
    const proto::Register* r = map.Find(name);
    if (!r) return Refuse(res, 404, "no register " + name);
    // The zeros matter for text: what the string does not fill stays zero and ends it.
    std::vector<uint8_t> data(2 * static_cast<size_t>(r->count), 0);
    const json& value = in["value"];
    if (r->type == proto::kString) {
      if (!value.is_string()) return Refuse(res, 400, name + " takes text");
      const std::string text = value;
      // At least one zero byte must remain: a string of 25 registers has 50 bytes and takes up to
      // 49.
      if (text.size() >= data.size()) return Refuse(res, 400, name + " holds fewer bytes");
      std::copy(text.begin(), text.end(), data.begin());
    } else if (r->type == proto::kByte || !value.is_number() ||
               !proto::EncodeValue(r->type, value.get<double>(), data.data())) {
      return Refuse(res, 400, "not a value " + name + " takes");
    }
    // The value travels as a real Modbus write, so access rights and ranges are not tested here;
    // the device's own refusal comes back as an exception.
    uint8_t request[proto::kMaxAdu], reply[proto::kMaxAdu];
    const size_t size =
        proto::BuildWriteRequest(request, sizeof request, 1, 1, static_cast<uint16_t>(r->address),
                                 static_cast<uint16_t>(r->count), data.data());
    const size_t got = size ? host_.Request(i, request, size, reply, sizeof reply) : 0;
    if (got == 0) return Refuse(res, 409, "the device is not there (unplugged or rebooting)");
    // Seven bytes of header come before the function code, so it is byte 7; an exception reply has
    // its top bit set.
    if (got > 7 && (reply[7] & proto::kExceptionBit)) {
      double code = 0;
      // The exception itself carries just a coarse code, so the detail is peeked from the device.
      // If that fails, or the map does not know the code, the page gets the plain word "refused".
      PeekValue(d, "LAST_ERR_DETAIL", &code);
      const proto::ErrorInfo* e = map.Error(static_cast<int>(code));
      return Reply(res, 422,
                   {{"ok", false},
                    {"code", static_cast<int>(code)},
                    {"error", e ? e->name + ": " + e->text : "refused"}});
    }
    Reply(res, 200, {{"ok", true}});
  });

  s.Post("/api/control", [this](const httplib::Request& req, httplib::Response& res) {
    const json in = json::parse(req.body, nullptr, false);
    if (!in.is_object() || !in.contains("serial") || !in["serial"].is_number_unsigned() ||
        !in.contains("command") || !in["command"].is_array() || in["command"].empty())
      return Refuse(res, 400, "give {\"serial\": N, \"command\": [\"WORD\", ...]}");
    // Builds the tab-separated line Control takes: serial 7 with the words "a" and "b" becomes
    // "7", tab, "a", tab, "b". A tab inside a word would split it in two, hence the test below.
    std::string line = std::to_string(in["serial"].get<uint64_t>());
    for (const json& w : in["command"]) {
      if (!w.is_string()) return Refuse(res, 400, "the command's words are text");
      const std::string word = w;
      if (word.find_first_of("\t\n") != std::string::npos)
        return Refuse(res, 400, "no tabs or line ends, please");
      line += "\t" + word;
    }
    const std::string command = in["command"][0];
    // The trace goes where the command line or `control` points it.
    if (command == "trace") return Refuse(res, 403, "trace is for qvd-device control");
    const std::string out = host_.Control(line);
    // Success is read from the end of the reply. The length test comes first because compare
    // throws when the start position, wrapped round below zero, lies beyond the text.
    const bool ok = out.size() >= 3 && out.compare(out.size() - 3, 3, "ok\n") == 0;
    Reply(res, ok ? 200 : 422, {{"ok", ok}, {"reply", out}});
  });
}

std::string Panel::Layout() {
  json devices = json::array();
  for (size_t i = 0; i < host_.records().size(); ++i) {
    Device& d = host_.device(i);
    const proto::DeviceRecord& rec = host_.records()[i];
    json regs = json::array();
    for (const proto::Register* r : Listed(d)) {
      json x = {{"name", r->name},
                {"group", r->owner},
                {"type", TypeName(r->type)},
                {"access", std::string(r->access & proto::kReadable ? "R" : "") +
                               (r->access & proto::kWritable ? "W" : "")},
                {"live", Live(*r)}};
      // A range is sent as a two-element array, and left out when the register has none.
      if (r->has_range) x["range"] = {r->min, r->max};
      if (r->persistent) x["persistent"] = true;
      regs.push_back(x);
    }
    const std::shared_ptr<const Bench> bench =
        d.options().bench ? d.options().bench : Bench::Default();
    json wires = json::array();
    for (int a = 0; a < Bench::kNumAin; ++a)
      if (bench->WiredDac(a) >= 0)
        wires.push_back({{"from", "DAC" + std::to_string(bench->WiredDac(a))},
                         {"to", "AIN" + std::to_string(a)}});
    // Lines by their names on this model (FIO0 is DIO0, ...); nets of two or more.
    json lines = json::array(), nets = json::array();
    const proto::RegisterMap& map = MapOf(d);
    for (int l = 0; l < Bench::kNumDio; ++l) {
      const proto::Register* dio = map.Find("DIO" + std::to_string(l));
      if (!dio) continue;
      std::string name = dio->name;
      // The line's other name is found by address: the register with one of these prefixes that
      // shares the DIO register's address gives it. Names the map lacks are skipped, and with no
      // match the DIO name stays.
      for (const char* g : {"FIO", "EIO", "CIO", "MIO"})
        for (int k = 0; k < 8; ++k)
          if (const proto::Register* r = map.Find(g + std::to_string(k)))
            if (r->address == dio->address) name = r->name;
      // Whether a line is installed is found by trying to peek it; the bytes themselves are thrown
      // away.
      uint8_t bytes[2];
      lines.push_back(
          {{"line", l}, {"name", name}, {"installed", d.Peek(dio->address, 1, bytes) == 0}});
      const uint32_t net = bench->Net(d.options().model, l);
      if ((net & (net - 1)) && (net & ((1u << l) - 1)) == 0) {
        json members = json::array();
        for (int k = 0; k < Bench::kNumDio; ++k)
          if (net >> k & 1u) members.push_back(k);
        nets.push_back(members);
      }
    }
    devices.push_back({{"serial", rec.serial},
                       {"model", rec.model},
                       {"registers", regs},
                       {"bench", {{"analog", wires}, {"lines", lines}, {"nets", nets}}}});
  }
  return json({{"devices", devices}}).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Called by the snapshot thread and by /api/frame, possibly at the same time, so it builds
// everything in locals and does not touch the state under mutex_.
std::string Panel::Frame() {
  json devices = json::array();
  for (size_t i = 0; i < host_.records().size(); ++i) {
    Device& d = host_.device(i);
    // Written out and parsed again to turn the host's status into this file's JSON type.
    json status = json::parse(host_.Status(i).dump());
    json values = json::array();
    // Taken once per device, so the analog inputs of a frame all show the same moment.
    const NetLevels levels = d.Levels();
    for (const proto::Register* r : Listed(d)) values.push_back(ReadValue(d, *r, levels));
    StreamReport st;
    d.ReportStream(&st, kRecentScans);
    // The status gives the trace's path as text while there is one; otherwise the page gets an
    // empty list.
    json trace = status["faults"]["trace"].is_string()
                     ? TraceTail(status["faults"]["trace"].get<std::string>())
                     : json::array();
    devices.push_back({{"serial", host_.records()[i].serial},
                       {"status", status},
                       {"values", values},
                       {"scans", {{"samples_per_scan", st.samples_per_scan}, {"codes", st.recent}}},
                       {"trace", trace}});
  }
  return json({{"devices", devices}}).dump(-1, ' ', false, json::error_handler_t::replace);
}

void Panel::Snapshots() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || listeners_ > 0; });
    if (stopping_) return;
    // Frame goes through every device and may read files, so it runs without the lock; streams can
    // send the previous frame and pages can come or go meanwhile.
    lock.unlock();
    const auto begun = std::chrono::steady_clock::now();
    auto frame = std::make_shared<const std::string>(Frame());
    const auto took = std::chrono::steady_clock::now() - begun;
    lock.lock();
    frame_ = std::move(frame);
    // Frame and number change under one lock, so a stream never pairs a new number with an old
    // frame.
    ++seq_;
    changed_.notify_all();
    // Never more than a tenth of a core on frames, however many devices.
    const auto rest = std::max<std::chrono::steady_clock::duration>(kFrameInterval, 10 * took);
    // A frame that took 4 ms is followed by 100 ms of rest, one that took 25 ms by 250 ms. The
    // condition tests stopping_ alone, so a page that joins does not cut the rest short, while
    // Stop does.
    changed_.wait_for(lock, rest, [this] { return stopping_; });
    if (stopping_) return;
  }
}

}  // namespace qvd::device
