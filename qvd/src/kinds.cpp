/*
 * Two constant tables drive this code: one row per way of reaching a device, and one list of
 * reported types per requested connection type. KindsFor picks rows by joining the two, and the
 * caller hands a row with a discovery record to Connect or ConnectStream. Those check the address
 * that the row's member pointer selects from the record, then call the row's own function pointer.
 * InfoFor fills in a handle's description from the same row and record. The in-process row has no
 * record fields or connect functions, so it is opened through its open pointer and must not be
 * passed to Connect or ConnectStream.
 */
#include "kinds.h"

#include <cstdint>

#include "QuvaneM.h"
#include "demo.h"
#include "qvd/protocol/ipv4.h"

namespace qvd {

namespace {

using proto::DeviceRecord;

std::unique_ptr<Transport> ConnectUnixSocket(const ConnectionKind& kind, const DeviceRecord& r,
                                             int* error) {
  return ConnectUsb(r.*kind.address, kind.max_packet, error);
}

std::unique_ptr<Transport> ConnectLoopbackTcp(const ConnectionKind& kind, const DeviceRecord& r,
                                              int* error) {
  // Dereferences both port and open_timeout, so a row that names this function must set the two.
  return ConnectTcp(r.*kind.address, r.*kind.port, Config::Value(*kind.open_timeout),
                    kind.max_packet, error);
}

// A negative descriptor means the connect failed and becomes a null channel, which is how the
// stream connectors report failure.
std::unique_ptr<StreamChannel> ChannelOn(int fd) {
  return fd < 0 ? nullptr : SocketStreamChannel(fd);
}

std::unique_ptr<StreamChannel> ConnectUnixStream(const ConnectionKind& kind, const DeviceRecord& r,
                                                 int* error) {
  return ChannelOn(ConnectUnixFd(r.*kind.stream_address, error));
}

std::unique_ptr<StreamChannel> ConnectLoopbackStream(const ConnectionKind& kind,
                                                     const DeviceRecord& r, int* error) {
  return ChannelOn(ConnectLoopbackFd(r.*kind.stream_address, r.*kind.stream_port,
                                     Config::Value(*kind.open_timeout), error,
                                     kStreamReceiveBuffer));
}

int OpenInProcess(const ConnectionKind&, uint32_t serial, std::shared_ptr<Session>* out) {
  return OpenDemo(DemoEntry(), serial, out);
}

// Initialized by position, so the values must follow the field order of ConnectionKind. The USB
// row has to stay first because KindOf falls back to index 0. The record rows leave out the last
// two fields, which gives them own_device_type 0.
const ConnectionKind kKinds[] = {
    {QVD_ctUSB, "USB", kUsbMaxPacket, LockFreeParam::kUsbSendReceiveTimeoutMs, std::nullopt,
     &DeviceRecord::usb_path, nullptr, nullptr, ConnectUnixSocket, &DeviceRecord::usb_stream_path,
     nullptr, ConnectUnixStream},
    {QVD_ctETHERNET, "Ethernet", 1040, LockFreeParam::kEthernetSendReceiveTimeoutMs,
     LockFreeParam::kEthernetOpenTimeoutMs, &DeviceRecord::ethernet_ip,
     &DeviceRecord::ethernet_port, &DeviceRecord::ethernet_lan_ip, ConnectLoopbackTcp,
     &DeviceRecord::ethernet_ip, &DeviceRecord::ethernet_stream_port, ConnectLoopbackStream},
    {QVD_ctWIFI, "WiFi", 500, LockFreeParam::kWifiSendReceiveTimeoutMs,
     LockFreeParam::kWifiOpenTimeoutMs, &DeviceRecord::wifi_ip, &DeviceRecord::wifi_port,
     &DeviceRecord::wifi_lan_ip, ConnectLoopbackTcp, &DeviceRecord::wifi_ip,
     &DeviceRecord::wifi_stream_port, ConnectLoopbackStream},
    // No record: the module in this process, speaking as USB.
    {QVD_ctUSB, "in-process", kUsbMaxPacket, LockFreeParam::kUsbSendReceiveTimeoutMs, std::nullopt,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, QVD_dtDEMO, OpenInProcess},
};

// Which kinds each requested connection type reaches, by the type they
// report, in preference order.
struct Selection {
  int requested;
  const char* name;
  std::vector<int> kinds;
};
const Selection kSelections[] = {
    {QVD_ctANY, "ANY", {QVD_ctUSB, QVD_ctETHERNET, QVD_ctWIFI}},
    {QVD_ctUSB, "USB", {QVD_ctUSB}},
    {QVD_ctTCP, "TCP", {QVD_ctETHERNET, QVD_ctWIFI}},
    {QVD_ctETHERNET, "ETHERNET", {QVD_ctETHERNET}},
    {QVD_ctWIFI, "WIFI", {QVD_ctWIFI}},
    {QVD_ctNETWORK_ANY, "NETWORK_ANY", {QVD_ctETHERNET, QVD_ctWIFI}},
    {QVD_ctETHERNET_ANY, "ETHERNET_ANY", {QVD_ctETHERNET}},
    {QVD_ctWIFI_ANY, "WIFI_ANY", {QVD_ctWIFI}},
};

}  // namespace

const ConnectionKind& KindOf(int connection_type) {
  for (const ConnectionKind& k : kKinds)
    if (k.type == connection_type && !k.own_device_type) return k;
  return kKinds[0];
}

const ConnectionKind* OwnKindOf(int device_type) {
  // Without the test for zero, device type 0 would match the record rows, whose own_device_type is
  // 0.
  for (const ConnectionKind& k : kKinds)
    if (device_type && k.own_device_type == device_type) return &k;
  return nullptr;
}

// The in-process row shares its type with USB, so own tells them apart. QVD_dtDEMO with QVD_ctANY
// yields just the in-process row, and with QVD_ctTCP nothing; a device type without its own kind
// gets USB, Ethernet and WiFi for QVD_ctANY. The pointers refer to the static table and stay
// valid.
std::vector<const ConnectionKind*> KindsFor(int device_type, int requested_type) {
  const int own = OwnKindOf(device_type) ? device_type : 0;
  std::vector<const ConnectionKind*> out;
  for (const Selection& s : kSelections)
    if (s.requested == requested_type)
      for (int type : s.kinds)
        for (const ConnectionKind& k : kKinds)
          if (k.type == type && k.own_device_type == own) out.push_back(&k);
  return out;
}

std::vector<const ConnectionKind*> KindsFor(int requested_type) {
  return KindsFor(QVD_dtANY, requested_type);
}

std::vector<std::pair<const char*, int>> RequestedConnectionTypes() {
  std::vector<std::pair<const char*, int>> out;
  for (const Selection& s : kSelections) out.emplace_back(s.name, s.requested);
  return out;
}

std::unique_ptr<Transport> Connect(const ConnectionKind& kind, const DeviceRecord& record,
                                   int* error) {
  *error = QVDE_CONNECTION_FAILED;
  // Nothing is tried for an empty address, so the caller sees the error code preset above.
  if ((record.*kind.address).empty()) return nullptr;
  return kind.connect(kind, record, error);
}

std::unique_ptr<StreamChannel> ConnectStream(const ConnectionKind& kind, const DeviceRecord& record,
                                             int* error) {
  *error = QVDE_CONNECTION_FAILED;
  if ((record.*kind.stream_address).empty()) return nullptr;
  return kind.connect_stream(kind, record, error);
}

HandleInfo InfoFor(const ConnectionKind& kind, const DeviceRecord& record, ReachedBy by) {
  HandleInfo h;
  h.device_type = record.device_type;
  h.connection_type = kind.type;
  h.serial = static_cast<int>(record.serial);
  h.max_bytes = static_cast<int>(kind.max_packet);
  if (kind.port) {
    const bool lan = by == ReachedBy::kLan;
    uint32_t ip = 0;  // stays 0 for an interface with no LAN address now
    proto::ParseIPv4((record.*(lan ? kind.lan_address : kind.address)).c_str(), &ip);
    // An address with its top bit set comes out negative; converting back to uint32_t restores it.
    h.ip = static_cast<int>(ip);
    // By LAN, an Ethernet row reports ethernet_lan_ip with port 502; otherwise ethernet_ip with
    // the record's ethernet_port.
    h.port = lan ? kLanModbusPort : record.*kind.port;
  } else {
    h.port = kUsbModbusPort;
  }
  return h;
}

}  // namespace qvd
