// The front panel's HTTP side: what it refuses (no token, a foreign Host or
// Origin, a write by GET) and that its writes take the Modbus path.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "device_socket_client.h"
#include "panel.h"
#include "qvd/device/host.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/register_map.h"
#include "qvd/protocol/values.h"

namespace qvd::device::testing {
namespace {

using nlohmann::json;
// The serial the tests expect of the fixture's one device. WritesArePostOnly spells the same
// number out as text in its query and form body, so the two must change together.
constexpr uint32_t kSerial = 470000001;

// The result of Find is dereferenced unchecked, so name must be one the built-in map has.
const proto::Register& Reg(const char* name) { return *proto::RegisterMap::Builtin().Find(name); }

// Each test gets a host and panel of its own, reached two ways: over HTTP through client_ and over
// Modbus through usb_. Checking a panel write on the Modbus side shows what the device holds, not
// just what the panel answered.
class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions o;
    o.port = 0;
    o.registry_dir = temp_.path().string();
    std::string error, notes;
    // A fatal failure here makes gtest skip the test body but still run TearDown, so both Stop
    // calls can follow a Start that failed or was never reached.
    ASSERT_TRUE(host_.Start(o, &error, &notes)) << error;
    ASSERT_TRUE(panel_.Start(0, &error)) << error;
    // Start was given 0 instead of a fixed port, so the real one is known only now. The client,
    // the cookie name and the Host cases are all built from it.
    port_ = panel_.port();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    usb_ = ConnectUsb(host_.records()[0].usb_path);
    ASSERT_TRUE(usb_);
  }
  void TearDown() override {
    // The reverse of the start order: the panel works on host_, so it stops while the host is
    // still running.
    panel_.Stop();
    host_.Stop();
  }
  httplib::Headers Token() const { return {{"X-Panel-Token", panel_.token()}}; }
  // Browsers do not keep cookies apart by port, so the port is part of the name: on port 8080 with
  // token abc this gives "qvd_panel_8080=abc".
  std::string Cookie(const std::string& token) const {
    return "qvd_panel_" + std::to_string(port_) + "=" + token;
  }
  httplib::Result Post(const std::string& path, const json& body, httplib::Headers h = {}) {
    // Empty headers stand for the valid token, so this helper cannot send a request without one.
    // Tests of a missing token use a client directly.
    if (h.empty()) h = Token();
    return client_->Post(path.c_str(), h, body.dump(), "application/json");
  }
  // A value read over Modbus, on the emulated USB.
  double Read(const char* name) {
    const proto::Register& r = Reg(name);
    const auto reply = Exchange(usb_.get(), ReadRequest(9, r.address, r.count));
    // A good reply is a 7-byte Modbus TCP header, the function code and a byte count, then two
    // bytes for each register: 13 bytes for a count of 2. An exception reply is 9 bytes in all, so
    // it fails the length check and gives -1, which the tests' expected values never match.
    return reply.size() == 9 + 2u * r.count ? proto::DecodeValue(r.type, reply.data() + 9) : -1;
  }
  // The same write over Modbus: its refusal's code, 0 when written.
  int ModbusWrite(const char* name, double value) {
    const proto::Register& r = Reg(name);
    // Room for two registers, so name must be a register whose value takes no more than 32 bits.
    uint8_t data[4] = {};
    proto::EncodeValue(r.type, value, data);
    std::vector<uint8_t> req(proto::kMaxAdu);
    // The buffer starts at the largest frame size and is then cut to the length the builder
    // returns, so no trailing zeros are sent.
    req.resize(proto::BuildWriteRequest(req.data(), req.size(), 3, 1,
                                        static_cast<uint16_t>(r.address),
                                        static_cast<uint16_t>(r.count), data));
    const auto reply = Exchange(usb_.get(), req);
    // Byte 7 is the function code, just after the header, and a refusal sets its exception bit.
    // The size test comes first so that a short or empty reply is not indexed, and such a reply
    // does not count as written.
    if (reply.size() > 7 && !(reply[7] & proto::kExceptionBit)) return 0;
    // The Modbus exception is a single byte, so the detailed code comes from a register. It is
    // read at once, before another request can change it.
    return static_cast<int>(Read("LAST_ERR_DETAIL"));
  }

  // Members are built in this order and destroyed in reverse: panel_ takes host_ in its
  // initializer, so host_ must stay above it, and the directory outlives both.
  const TempDir temp_{"qvd-panel-test"};
  Host host_;
  Panel panel_{host_};
  int port_ = 0;
  UniqueFd usb_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(PanelTest, EveryRequestNeedsTheToken) {
  httplib::Client c("127.0.0.1", port_);
  std::string wrong = panel_.token();
  // Changes the last character to one that surely differs, giving a token of the right length that
  // is wrong only at its end. The substr(1) case below covers a wrong length.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"/", {}, 401},
      {"/panel.js", {}, 401},
      {"/events", {}, 401},
      {"/api/layout", {{"X-Panel-Token", wrong}}, 401},
      {"/api/layout", {{"X-Panel-Token", panel_.token().substr(1)}}, 401},
      {"/api/layout", {{"Cookie", Cookie(wrong)}}, 401},
      {"/api/layout", {{"Cookie", "qvd_panel_1=" + panel_.token()}}, 401},  // another panel's
      {"/api/layout", Token(), 200},
      {"/api/layout", {{"Cookie", "a=b; " + Cookie(panel_.token())}}, 200},
      {"/api/layout?token=" + panel_.token(), {}, 200},
  };
  for (const Case& k : cases) {
    auto r = c.Get(k.path.c_str(), k.headers);
    // An httplib result is false when no response came at all, and reading its status would then
    // be invalid, hence the fatal check.
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
  }
  // The page's first load trades the token for a cookie and drops it from the address.
  auto r = c.Get(("/?token=" + panel_.token()).c_str());
  ASSERT_TRUE(r);
  // The client does not follow redirects by default, so this is the panel's own answer and not
  // that of the page it points to.
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  // The added semicolon shows that the cookie's value ends with the token and that attributes
  // follow.
  EXPECT_NE(r->get_header_value("Set-Cookie").find(Cookie(panel_.token()) + ";"),
            std::string::npos);
  EXPECT_NE(r->get_header_value("Set-Cookie").find("HttpOnly"), std::string::npos);
  // The page itself: script from a file of the panel's, no inline script or eval.
  r = c.Get("/", Token());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("<script src=\"/panel.js\""), std::string::npos);
  const std::string csp = r->get_header_value("Content-Security-Policy");
  // The closing semicolon matters: it makes 'self' the last source listed, so a policy such as
  // "script-src 'self' 'unsafe-inline';" would not match.
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
}

TEST_F(PanelTest, AForeignHostOrOriginIsRefused) {
  httplib::Client c("127.0.0.1", port_);
  const std::string p = std::to_string(port_);
  struct Case {
    std::string header, value;
    int status;
  };
  // Every case also carries the valid token, so a 403 can come only from the header under test. A
  // Host has to name the panel's port as well as a local name: without the port, or with the next
  // one up, it is refused.
  const std::vector<Case> cases = {
      {"Host", "attacker.example:" + p, 403},  // a rebound name
      {"Host", "127.0.0.1", 403},
      {"Host", "127.0.0.1:" + std::to_string(port_ + 1), 403},
      {"Host", "localhost:" + p, 200},
      {"Origin", "http://attacker.example", 403},
      {"Origin", "http://127.0.0.1:" + p + ".attacker.example", 403},
      {"Origin", "null", 403},
      {"Origin", "http://localhost:" + p, 200},
      {"Origin", "http://127.0.0.1:" + p, 200},
  };
  for (const Case& k : cases) {
    httplib::Headers h = Token();
    // Headers is a multimap, so this adds to the token. A Host given here is sent in place of the
    // one the client would fill in.
    h.emplace(k.header, k.value);
    auto r = c.Get("/api/layout", h);
    ASSERT_TRUE(r) << k.value;
    EXPECT_EQ(r->status, k.status) << k.header << ": " << k.value;
  }
  // A foreign page's write is refused before it is made.
  httplib::Headers h = Token();
  h.emplace("Origin", "http://attacker.example");
  auto r =
      c.Post("/api/write", h, json({{"serial", kSerial}, {"name", "DAC0"}, {"value", 4}}).dump(),
             "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // The status alone would not show that the write was held back. Read gives -1 on failure, so 0.0
  // also proves that the device answered.
  EXPECT_EQ(Read("DAC0"), 0.0);
}

TEST_F(PanelTest, WritesArePostOnly) {
  // A complete write for the device, sent with a valid token, so that the method is the only
  // reason left to refuse it.
  const std::string query = "?serial=470000001&name=DAC0&value=3";
  for (const char* path : {"/api/write", "/api/control"}) {
    auto r = client_->Get((path + query).c_str(), Token());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405) << path;
  }
  auto r = client_->Put("/api/write", Token(), "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  // A form post (which another site could send without asking) is refused.
  r = client_->Post("/api/write", Token(), "serial=470000001&name=DAC0&value=3",
                    "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
  // One read covers all the attempts above: those that name DAC0 ask for 3, so any that got
  // through would show.
  EXPECT_EQ(Read("DAC0"), 0.0);
}

// A write from the panel is a Modbus write: what it refuses, the panel
// refuses with the same code, and what it takes reads back over Modbus.
TEST_F(PanelTest, AWriteTakesTheModbusPath) {
  struct Case {
    const char* name;
    double value;
  };
  for (const Case& k : std::vector<Case>{{"AIN0", 1},              // read-only
                                         {"AIN0_RANGE", 99},       // out of range
                                         {"SYSTEM_REBOOT", 1}}) {  // a wrong guard
    auto r = Post("/api/write", {{"serial", kSerial}, {"name", k.name}, {"value", k.value}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << k.name;
    const json answer = json::parse(r->body);
    // Makes the same write directly and compares codes, so the test holds no error numbers of its
    // own and follows the register map.
    const int code = ModbusWrite(k.name, k.value);
    // Without this, a write that both paths accepted could pass the comparison below with a code
    // of 0.
    EXPECT_NE(code, 0) << k.name;
    EXPECT_EQ(answer["code"], code) << k.name << ": " << r->body;
    // Finding the text at position 0 means the message starts with the error's name and a colon.
    EXPECT_EQ(answer["error"].get<std::string>().find(
                  proto::RegisterMap::Builtin().Error(code)->name + ": "),
              0u)
        << r->body;
  }
  // 1.25 is exact in binary floating point, so the value read back can be compared for equality.
  auto r = Post("/api/write", {{"serial", kSerial}, {"name", "DAC0"}, {"value", 1.25}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Read("DAC0"), 1.25);
  // Unplugged, the device takes no write from anyone.
  ASSERT_EQ(host_.Control("all\tunplug"), "ok\n");
  r = Post("/api/write", {{"serial", kSerial}, {"name", "DAC0"}, {"value", 2}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  ASSERT_EQ(host_.Control("all\treplug"), "ok\n");
  UniqueFd usb;
  // The new connection may not be accepted at once after the replug, so this polls. Each try
  // assigns usb, and the one that succeeds replaces usb_, which Read uses.
  ASSERT_TRUE(Eventually([&] { return bool(usb = ConnectUsb(host_.records()[0].usb_path)); }));
  usb_ = std::move(usb);
  EXPECT_EQ(Read("DAC0"), 0.0);  // replugged: powered up afresh
  // Bad requests say what they lack.
  for (const json& bad :
       {json({{"serial", kSerial}, {"name", "NO_SUCH"}, {"value", 1}}),
        json({{"serial", 1}, {"name", "DAC0"}, {"value", 1}}),
        json({{"serial", kSerial}, {"name", "DAC0"}, {"value", "x"}}), json({{"name", "DAC0"}})}) {
    r = Post("/api/write", bad);
    ASSERT_TRUE(r);
    // Only the class of status is fixed here, since the cases fail for different reasons. The body
    // must still be JSON with ok set to false.
    EXPECT_GE(r->status, 400) << bad.dump();
    EXPECT_FALSE(json::parse(r->body)["ok"].get<bool>());
  }
}

// The fault buttons go through the control path.
TEST_F(PanelTest, ControlCommandsActOnTheDevice) {
  // The inner braces make a JSON array, so the body holds "command": ["latency", "15"], with the
  // argument as a string. The status below reports it as the number 15.
  auto r = Post("/api/control", {{"serial", kSerial}, {"command", {"latency", "15"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(host_.Status(0)["faults"]["latency_ms"], 15);
  r = Post("/api/control", {{"serial", kSerial}, {"command", {"latency", "soon"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  // A well-formed command that names a file to write to: it gets 403, unlike the 422 for a bad
  // argument above.
  r = Post("/api/control", {{"serial", kSerial}, {"command", {"trace", "on", "/tmp/x"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

// A page's events carry frames of every device, with what Modbus wrote.
TEST_F(PanelTest, EventsCarryFrames) {
  // Written before the stream is opened, so the first event must already show 3.5.
  ASSERT_EQ(ModbusWrite("DAC1", 3.5), 0);
  httplib::Client c("127.0.0.1", port_);
  std::string got;
  auto r = c.Get("/events", Token(), [&](const char* data, size_t n) {
    got.append(data, n);
    // Returning false makes httplib drop the connection once a blank line has ended an event. The
    // request then counts as cancelled, so r is not checked and the test judges got instead.
    return got.find("\n\n") == std::string::npos;  // one whole event
  });
  ASSERT_EQ(got.rfind("data: ", 0), 0u) << got;
  // Skips the six characters of "data: " and stops before the blank line: in "data: {}\n\n" the
  // end is found at 8, which leaves the two characters "{}".
  const json frame = json::parse(got.substr(6, got.find("\n\n") - 6));
  const json layout = json::parse(c.Get("/api/layout", Token())->body);
  const json& regs = layout["devices"][0]["registers"];
  // A frame's values carry no names. They stand in the order of the layout's registers, so the
  // index found there picks the value in the frame.
  size_t i = 0;
  while (i < regs.size() && regs[i]["name"] != "DAC1") ++i;
  ASSERT_LT(i, regs.size());
  EXPECT_EQ(frame["devices"][0]["serial"], kSerial);
  EXPECT_EQ(frame["devices"][0]["values"][i], 3.5);
  EXPECT_EQ(frame["devices"][0]["status"]["state"], "present");
}

// Every model, two devices a process: the page's layout and frames name
// each, with the interfaces its model has.
TEST(PanelModels, EveryModelIsShown) {
  struct Case {
    Model model;
    std::vector<std::string> interfaces;
  };
  for (const Case& k : std::vector<Case>{{Model::kN2, {"usb"}},
                                         {Model::kN6, {"usb", "ethernet"}},
                                         {Model::kN6Net, {"usb", "ethernet", "wifi"}}}) {
    // A fresh directory for each model, so no host finds the registry entries of the one before.
    const TempDir temp("qvd-panel-models");
    HostOptions o;
    o.device.model = k.model;
    o.count = 2;
    o.port = 0;
    o.registry_dir = temp.path().string();
    Host host;
    std::string error, notes;
    ASSERT_TRUE(host.Start(o, &error, &notes)) << error;
    Panel panel(host);
    ASSERT_TRUE(panel.Start(0, &error)) << error;
    httplib::Client c("127.0.0.1", panel.port());
    const httplib::Headers token = {{"X-Panel-Token", panel.token()}};
    auto layout = c.Get("/api/layout", token);
    auto frame = c.Get("/api/frame", token);
    ASSERT_TRUE(layout && frame);
    const json l = json::parse(layout->body), f = json::parse(frame->body);
    // Fatal, because the loop below indexes both lists up to 2.
    ASSERT_EQ(l["devices"].size(), 2u);
    ASSERT_EQ(f["devices"].size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const json& d = f["devices"][i];
      EXPECT_EQ(d["serial"], host.records()[i].serial);
      EXPECT_EQ(l["devices"][i]["model"], ModelName(k.model));
      // Values are matched to registers by position, so a difference in length would put them
      // against the wrong names.
      EXPECT_EQ(d["values"].size(), l["devices"][i]["registers"].size());
      std::vector<std::string> names;
      for (const auto& [name, at] : d["status"]["interfaces"].items()) names.push_back(name);
      // Both lists are sorted so that only the set of interfaces counts, not the order in which
      // either side lists them.
      std::sort(names.begin(), names.end());
      std::vector<std::string> expected = k.interfaces;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(names, expected) << ModelName(k.model);
    }
    panel.Stop();
    host.Stop();
  }
}

}  // namespace
}  // namespace qvd::device::testing
