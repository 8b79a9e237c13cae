/*
 * Builds a device's status as JSON and renders that JSON as text for people. Host::Status combines
 * the discovery record, the server's fault and connection counts, and values that PeekValue reads
 * from the device's own registers. StatusText sees only the JSON, so the two must agree on keys
 * and number types: a key renamed in one has to be renamed in the other.
 */
#include "device_status.h"

#include <cmath>

#include "faults.h"
#include "qvd/device/host.h"
#include "qvd/protocol/ipv4.h"
#include "qvd/protocol/values.h"
#include "server.h"

namespace qvd::device {

namespace {

// A register's models field is a mask of these bits. A model that is neither kN2 nor kN6 counts as
// kModelN6Net.
uint32_t ModelBit(Model m) {
  return m == Model::kN2 ? proto::kModelN2 : m == Model::kN6 ? proto::kModelN6 : proto::kModelN6Net;
}

// %g keeps six significant digits and drops trailing zeros: 1000 prints as "1000", 1000000 as
// "1e+06".
std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

}  // namespace

// Refuses registers that the model lacks, strings, byte registers, and values longer than two
// registers, which would overrun the four-byte buffer below. *value is left alone on failure, so
// use it only after true.
bool PeekValue(Device& d, const proto::Register& r, double* value) {
  if (!(r.models & ModelBit(d.options().model)) || r.type == proto::kString ||
      r.type == proto::kByte || r.count > 2)
    return false;
  uint8_t bytes[4];
  if (d.Peek(r.address, r.count, bytes) != 0) return false;
  *value = proto::DecodeValue(r.type, bytes);
  return true;
}

bool PeekValue(Device& d, const std::string& name, double* value) {
  const proto::RegisterMap& map =
      d.options().map ? *d.options().map : proto::RegisterMap::Builtin();
  const proto::Register* r = map.Find(name);
  return r && PeekValue(d, *r, value);
}

nlohmann::ordered_json Host::Status(size_t i) {
  using json = nlohmann::ordered_json;
  // Devices and records share their index, so both vectors must keep the same order.
  Device& d = *devices_[i];
  const proto::DeviceRecord& r = records_[i];
  const proto::RegisterMap& map =
      d.options().map ? *d.options().map : proto::RegisterMap::Builtin();
  const FaultStatus f = ServerOf(i).Status(&d);
  json s;
  s["serial"] = r.serial;
  s["model"] = r.model;
  s["product_id"] = r.device_type;
  // Unplugged wins when both flags are set.
  s["state"] = f.unplugged ? "unplugged" : f.rebooting ? "rebooting" : "present";
  json endpoints = {{"usb", r.usb_path}, {"usb_stream", r.usb_stream_path}};
  // The record's address decides whether an interface is listed at all, here and under
  // "interfaces"; the address shown there comes from the device's network state instead.
  if (!r.ethernet_ip.empty()) {
    endpoints["ethernet"] = r.ethernet_ip + ":" + std::to_string(r.ethernet_port);
    endpoints["ethernet_stream"] = r.ethernet_ip + ":" + std::to_string(r.ethernet_stream_port);
  }
  if (!r.wifi_ip.empty()) {
    endpoints["wifi"] = r.wifi_ip + ":" + std::to_string(r.wifi_port);
    endpoints["wifi_stream"] = r.wifi_ip + ":" + std::to_string(r.wifi_stream_port);
  }
  s["endpoints"] = endpoints;

  // The interfaces as the device's own registers have them.
  const NetworkState n = d.Network();
  // An address of 0 means none and becomes null, which StatusText prints as "none".
  auto address = [](uint32_t ip) { return ip ? json(proto::FormatIPv4(ip)) : json(nullptr); };
  // Scratch for the reads below. Each test calls PeekValue before it looks at v, and && keeps that
  // order, so a failed read counts as off.
  double v = 0;
  json interfaces = {{"usb", {{"powered", !f.unplugged}}}};
  if (!r.ethernet_ip.empty())
    interfaces["ethernet"] = {{"powered", PeekValue(d, "POWER_ETHERNET", &v) && v != 0},
                              {"address", address(n.ethernet_ip)},
                              {"modbus", n.ethernet_modbus}};
  if (!r.wifi_ip.empty()) {
    json wifi = {{"powered", PeekValue(d, "POWER_WIFI", &v) && v != 0},
                 {"address", address(n.wifi_ip)}};
    const std::string* status =
        PeekValue(d, "WIFI_STATUS", &v) ? map.ConstantName("WIFI_STATUS", v) : nullptr;
    // Null when the register cannot be read or its value has no name in the map; "associated" is
    // then false.
    wifi["status"] = status ? json(*status) : json(nullptr);
    wifi["associated"] = status && *status == "ASSOCIATED";
    interfaces["wifi"] = wifi;
  }
  s["interfaces"] = interfaces;
  s["connections"] = {
      {"usb", f.usb}, {"ethernet", f.ethernet}, {"wifi", f.wifi}, {"stream", f.stream}};

  StreamReport st;
  d.ReportStream(&st, 0);
  // Indexed by st.state, so the order here has to follow the values of StreamReport's states.
  const char* states[] = {"idle", "armed", "running"};
  json stream = {{"state", states[st.state]}};
  if (st.state != StreamReport::kIdle) {
    stream["rate"] = st.rate;
    stream["samples_per_scan"] = st.samples_per_scan;
    stream["scans"] = st.scans;
    stream["backlog"] = st.backlog;
    stream["skipped"] = st.skipped;
    json list = json::array();
    for (int k = 0; k < st.samples_per_scan; ++k) {
      // Entry k holds the address of the register sampled in that place: the value of
      // STREAM_SCANLIST_ADDRESS2 is looked up in the map and the name found is listed. An address
      // without a name is listed as a number.
      const proto::Register* a = map.Find("STREAM_SCANLIST_ADDRESS" + std::to_string(k));
      const proto::Register* named =
          a && PeekValue(d, *a, &v) ? map.AtAddress(static_cast<int>(v)) : nullptr;
      list.push_back(named ? json(named->name) : json(static_cast<int>(v)));
    }
    stream["scan_list"] = list;
  }
  s["stream"] = stream;
  json script = {{"running", PeekValue(d, "LUA_RUN", &v) && v != 0}};
  // The sizes are left out when they cannot be read, so a reader must test for the keys, as
  // StatusText does for the source.
  if (PeekValue(d, "LUA_SOURCE_SIZE", &v)) script["source_bytes"] = static_cast<uint64_t>(v);
  if (PeekValue(d, "LUA_DEBUG_NUM_BYTES", &v)) script["debug_bytes"] = static_cast<uint64_t>(v);
  s["script"] = script;
  s["faults"] = {{"latency_ms", f.latency.count()},
                 {"drop", f.drops},
                 {"stall_stream_ms", f.stall.count()},
                 {"trace", f.trace.empty() ? json(nullptr) : json(f.trace)}};
  return s;
}

// s is const, and operator[] on a const JSON object must not be given a key that is absent. Keys
// that Status writes only sometimes are therefore tested with contains first.
std::string StatusText(const nlohmann::ordered_json& s) {
  const nlohmann::ordered_json& f = s["faults"];
  const long long stall = f["stall_stream_ms"].get<long long>();
  std::string out = std::to_string(s["serial"].get<uint64_t>()) + ": " +
                    s["state"].get<std::string>() + ", latency " +
                    std::to_string(f["latency_ms"].get<long long>()) + " ms, drop " +
                    std::to_string(f["drop"].get<uint64_t>()) + ", stall-stream " +
                    (stall > 0 ? std::to_string(stall) + " ms" : "off") + ", trace " +
                    (f["trace"].is_null() ? "off" : f["trace"].get<std::string>()) + "\n";
  out += "  model " + s["model"].get<std::string>() + "\n";
  std::string line = "  endpoints:";
  // The heading's own colon marks the first entry, which gets a space before it; later ones get a
  // comma.
  for (const auto& [name, at] : s["endpoints"].items())
    line += (line.back() == ':' ? " " : ", ") + name + " " + at.get<std::string>();
  out += line + "\n";
  for (const auto& [name, i] : s["interfaces"].items()) {
    // The USB entry has only "powered", so the address lookup below would fail on it.
    if (name == "usb") continue;
    line = "  " + name + ": " + (i["powered"].get<bool>() ? "powered" : "off") + ", address " +
           (i["address"].is_null() ? "none" : i["address"].get<std::string>());
    // Of the interfaces, only wifi has a "status".
    if (i.contains("status"))
      line +=
          ", " + (i["status"].is_null() ? std::string("unknown") : i["status"].get<std::string>());
    out += line + "\n";
  }
  const nlohmann::ordered_json& c = s["connections"];
  out += "  connections: usb " + std::to_string(c["usb"].get<int>()) + ", ethernet " +
         std::to_string(c["ethernet"].get<int>()) + ", wifi " +
         std::to_string(c["wifi"].get<int>()) + ", stream " +
         std::to_string(c["stream"].get<int>()) + "\n";
  const nlohmann::ordered_json& st = s["stream"];
  line = "  stream: " + st["state"].get<std::string>();
  // Status writes "rate" together with the other figures, and only for a stream that is not idle,
  // so this one test covers them all.
  if (st.contains("rate")) {
    line += " at " + Number(st["rate"].get<double>()) + " scans/s, " +
            std::to_string(st["samples_per_scan"].get<int>()) + " samples a scan, " +
            std::to_string(st["scans"].get<uint64_t>()) + " scans, backlog " +
            std::to_string(st["backlog"].get<uint64_t>()) + ", skipped " +
            std::to_string(st["skipped"].get<uint64_t>());
  }
  out += line + "\n";
  const nlohmann::ordered_json& sc = s["script"];
  out += std::string("  script: ") + (sc["running"].get<bool>() ? "running" : "stopped");
  if (sc.contains("source_bytes"))
    out += ", source " + std::to_string(sc["source_bytes"].get<uint64_t>()) + " bytes";
  return out + "\n";
}

}  // namespace qvd::device
