// The connection kinds: one const row per way of reaching a device (USB,
// Ethernet, WiFi, in-process), with everything the library needs to know of
// it. Code asks the row; nothing else switches on the kind.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "qvd/protocol/registry.h"
#include "session.h"
#include "stream_channel.h"
#include "transport.h"

namespace qvd {

struct ConnectionKind {
  // What a handle reports: QVD_ctUSB, QVD_ctETHERNET, QVD_ctWIFI (the
  // in-process device speaks as USB).
  int type;
  const char* name;
  size_t max_packet;  // largest request or reply, also the handle's max bytes
  LockFreeParam send_receive_timeout;
  std::optional<LockFreeParam> open_timeout;  // none: connecting does not wait
  // The discovery record's address of this interface: a socket path or a
  // dotted IPv4 address; empty when the device has no such interface.
  std::string proto::DeviceRecord::*address;
  // The record's TCP port; nullptr for a kind without an IP address, whose
  // handle reports the fixed Modbus endpoint kUsbModbusPort.
  int proto::DeviceRecord::*port;
  // The address the interface holds on the emulated LAN (dotted, empty when
  // none now), which leads to the loopback address above; nullptr for a
  // kind without an IP address.
  std::string proto::DeviceRecord::*lan_address;
  // Opens the command channel to address; nullptr with *error set when it
  // cannot.
  std::unique_ptr<Transport> (*connect)(const ConnectionKind& kind,
                                        const proto::DeviceRecord& record, int* error);
  // The stream channel: a socket path (USB) or, with stream_port, the
  // interface's IP address and the record's stream port.
  std::string proto::DeviceRecord::*stream_address;
  int proto::DeviceRecord::*stream_port;
  std::unique_ptr<StreamChannel> (*connect_stream)(const ConnectionKind& kind,
                                                   const proto::DeviceRecord& record, int* error);
  // The device type that only this kind reaches, a device that no
  // discovery record names (QVD_dtDEMO, in-process); 0 for the kinds of
  // the records, whose record fields above are set instead.
  int own_device_type = 0;
  // Opens that device by its serial number (0: its default).
  int (*open)(const ConnectionKind& kind, uint32_t serial, std::shared_ptr<Session>* out) = nullptr;
};

constexpr int kUsbModbusPort = 1;
// Where a device serves Modbus on the LAN.
constexpr int kLanModbusPort = 502;

// The row of the records' kind that a handle's connection type names (the
// in-process device reports USB, and times out as USB does); a type
// without one gets the USB row.
const ConnectionKind& KindOf(int connection_type);
// Rows of the records' kinds that a requested connection type (QVD_ctANY,
// QVD_ctTCP, ...) allows, in preference order; empty for a type that names
// none.
std::vector<const ConnectionKind*> KindsFor(int requested_type);
// The same for a device type: the rows that reach it.
std::vector<const ConnectionKind*> KindsFor(int device_type, int requested_type);
// The kind that alone reaches a device type (the in-process one for
// QVD_dtDEMO); nullptr for the types of the records.
const ConnectionKind* OwnKindOf(int device_type);
// The connection types a program may ask for, by the names it may give
// (without "QVD_ct", in any case).
std::vector<std::pair<const char*, int>> RequestedConnectionTypes();

// Connects the record's interface of this kind.
std::unique_ptr<Transport> Connect(const ConnectionKind& kind, const proto::DeviceRecord& record,
                                   int* error);
// Connects the record's stream channel of this kind.
std::unique_ptr<StreamChannel> ConnectStream(const ConnectionKind& kind,
                                             const proto::DeviceRecord& record, int* error);
// What a handle on the record's interface of this kind reports: reached
// through its loopback endpoint, or by its LAN address (as on hardware: that
// address and port 502).
enum class ReachedBy { kEndpoint, kLan };
HandleInfo InfoFor(const ConnectionKind& kind, const proto::DeviceRecord& record,
                   ReachedBy by = ReachedBy::kEndpoint);

}  // namespace qvd
