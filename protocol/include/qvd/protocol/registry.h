// Discovery: each running emulated device leaves a record in a directory
// ($QVD_DEVICE_DIR, or a per-user default) that the library scans.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvd::proto {

struct DeviceRecord {
  uint32_t serial = 0;
  int device_type = 0;      // 4 N2, 7 N6 (N6-Net included)
  std::string model;        // "N2", "N6", "N6-Net"
  std::string usb_path;     // Unix socket of the emulated USB interface
  std::string ethernet_ip;  // dotted loopback address, empty when absent
  int ethernet_port = 0;
  std::string wifi_ip;  // empty when the device has no WiFi
  int wifi_port = 0;
  int pid = 0;  // serving process
  // The stream channels beside the command channels: a second socket for
  // USB, a second port on each IP interface; empty or 0 when absent.
  std::string usb_stream_path;
  int ethernet_stream_port = 0;
  int wifi_stream_port = 0;
  // The addresses the interfaces hold on the emulated LAN (dotted; empty
  // when the interface has none now). A program that asks for one of them
  // reaches the loopback endpoint above.
  std::string ethernet_lan_ip;
  std::string wifi_lan_ip;
};

// $QVD_DEVICE_DIR if set and not empty, else $XDG_RUNTIME_DIR/qvd-devices,
// else /tmp/qvd-devices-<uid>.
std::string RegistryDir();
// The directory is used only if it is a real directory (not a link) of
// this user's that nobody else may write; error says what is wrong.
bool CheckRegistryDir(const std::string& dir, std::string* error);
// Creates the directory (mode 0700) if needed, then checks it.
bool EnsureRegistryDir(const std::string& dir, std::string* error);
// Written atomically as <dir>/<serial>.json.
bool WriteRecord(const std::string& dir, const DeviceRecord& record, std::string* error);
void RemoveRecord(const std::string& dir, uint32_t serial);
// Every readable record whose process is alive, ordered by serial number.
// Damaged or stale files, links and files of other users are skipped; so is
// everything in a directory CheckRegistryDir refuses.
std::vector<DeviceRecord> ReadRecords(const std::string& dir);
// The record of one serial number, read straight from its file.
bool ReadRecord(const std::string& dir, uint32_t serial, DeviceRecord* record);
// What ReadRecords reads, in two steps, so that many files can be read side
// by side: the paths of the record files (in no order; none in a directory
// CheckRegistryDir refuses), and one of them, true when ReadRecords would
// take it.
std::vector<std::string> RecordFiles(const std::string& dir);
bool ReadRecordFile(const std::string& path, DeviceRecord* record);
// Path of the USB socket a device of this serial number uses in dir.
std::string UsbSocketPath(const std::string& dir, uint32_t serial);
// Path of its USB stream socket.
std::string UsbStreamSocketPath(const std::string& dir, uint32_t serial);

}  // namespace qvd::proto
