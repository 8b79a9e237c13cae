// qvd list and qvd info: the devices found, and the identity of one.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"

namespace qvd_tool {

namespace {
constexpr int kMaxDevices = 1024;
const char* const kNameRegister = "DEVICE_NAME_DEFAULT";
const char* const kFirmwareRegister = "FIRMWARE_VERSION";
constexpr int kNameRegs = QVD_STRING_MAX_SIZE / 2;  // 16-bit registers of a string
constexpr int kFirmwareRegs = 2;
// A device's record is the name's registers followed by the firmware's, two bytes to a register.
// RunList sizes its buffer and finds each record by this length.
constexpr int kBytesPerDevice = 2 * (kNameRegs + kFirmwareRegs);

// Ends at the first zero byte or after QVD_STRING_MAX_SIZE bytes, so a name without a terminator
// still ends.
std::string NameFromBytes(const unsigned char* bytes) {
  std::string name;
  for (int i = 0; i < QVD_STRING_MAX_SIZE && bytes[i] != 0; i++)
    name += static_cast<char>(bytes[i]);
  return name;
}
}  // namespace

// Has the library fetch the name and the firmware version of each device as part of the listing,
// so no handle is opened here. Types and register names are checked first, which keeps usage
// errors ahead of any device traffic.
int RunList(const ListOptions& o) {
  const int type = ParseDeviceType(o.type);
  const int connection = ParseConnectionType(o.connection);
  if (type == QVD_dtDEMO) Usage("the in-process device (DEMO) is opened, never listed");
  const Register name_reg = Resolve(kNameRegister), firmware_reg = Resolve(kFirmwareRegister);
  // The order here fixes the record's layout: with the two swapped, the name and the firmware
  // version would both be taken from the wrong bytes.
  const int addresses[2] = {name_reg.address, firmware_reg.address};
  const int num_regs[2] = {kNameRegs, kFirmwareRegs};
  std::vector<int> types(kMaxDevices), connections(kMaxDevices), serials(kMaxDevices),
      ips(kMaxDevices);
  std::vector<unsigned char> bytes(static_cast<size_t>(kMaxDevices) * kBytesPerDevice);
  int found = 0;
  Check(QVD_ListAllExtended(type, connection, 2, addresses, num_regs, kMaxDevices, &found,
                            types.data(), connections.data(), serials.data(), ips.data(),
                            bytes.data()),
        "cannot list the devices");

  // Starts as an array, not null, so that finding nothing prints [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (!o.json && found > 0)
    std::printf("%-7s %-10s %-10s %-15s %-8s %s\n", "TYPE", "CONNECTION", "SERIAL", "ADDRESS",
                "FIRMWARE", "NAME");
  // Bounded by the buffers as well as by found, which keeps the indexes valid should found exceed
  // kMaxDevices.
  for (int i = 0; i < found && i < kMaxDevices; i++) {
    const unsigned char* device = &bytes[static_cast<size_t>(i) * kBytesPerDevice];
    float firmware = 0;
    // The offset counts registers, not bytes: the firmware version begins right after the name's
    // kNameRegs registers.
    QVD_ByteArrayToFLOAT32(device, kNameRegs, 1, &firmware);
    // Widened to double here, then printed by the register's type: as a FLOAT32, 1.03 shows as
    // 1.03 and not as 1.0299999713897705.
    const Value firmware_value{firmware, ""};
    const bool network = IsNetwork(connections[i]);
    const std::string address = network ? IpText(ips[i]) : "-";
    if (o.json) {
      list.push_back(
          {{"type", DeviceTypeName(types[i])},
           {"connection", ConnectionTypeName(connections[i])},
           {"serial", serials[i]},
           {"address", network ? nlohmann::ordered_json(address) : nlohmann::ordered_json()},
           {"firmware", JsonValue(firmware_reg, firmware_value)},
           {"name", NameFromBytes(device)}});
    } else {
      std::printf("%-7s %-10s %-10d %-15s %-8s %s\n", DeviceTypeName(types[i]).c_str(),
                  ConnectionTypeName(connections[i]).c_str(), serials[i], address.c_str(),
                  FormatValue(firmware_reg, firmware_value).c_str(), NameFromBytes(device).c_str());
    }
  }
  if (o.json) PrintJson(list);
  // Comes after the output, so --json prints [] and still ends with status 1.
  if (found == 0) Fail("no device found");
  return kOk;
}

namespace {
// HARDWARE_INSTALLED's bits.
std::string InstalledText(long long bits) {
  static const char* const kOptions[] = {"high-resolution ADC", "WiFi", "real-time clock",
                                         "microSD"};
  std::string out;
  // Bit b selects kOptions[b]: 13 (binary 1101) gives "high-resolution ADC, real-time clock,
  // microSD". Bits from 4 up add no text; RunInfo prints the number beside the names.
  for (int b = 0; b < 4; b++)
    if (bits & (1LL << b)) out += (out.empty() ? "" : ", ") + std::string(kOptions[b]);
  return out.empty() ? "none" : out;
}
}  // namespace

// Reads everything before printing, so a failed read leaves standard output empty. fields, regs
// and values run in parallel by index. The device is closed on return and also when a Failure
// passes through.
int RunInfo(const InfoOptions& o) {
  Device device(o.selection);
  int type = 0, connection = 0, serial = 0, ip = 0, port = 0, max_packet = 0;
  Check(QVD_GetHandleInfo(device.handle(), &type, &connection, &serial, &ip, &port, &max_packet),
        "cannot get the handle's information");
  // Key, register: what the device says of itself.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"name", "DEVICE_NAME_DEFAULT"},
      {"product_id", "PRODUCT_ID"},
      {"hardware_version", "HARDWARE_VERSION"},
      {"firmware_version", "FIRMWARE_VERSION"},
      {"bootloader_version", "BOOTLOADER_VERSION"},
      {"hardware_installed", "HARDWARE_INSTALLED"}};
  std::vector<Register> regs;
  for (const auto& f : fields) regs.push_back(Resolve(f.second));
  const std::vector<Value> values = ReadAll(device.handle(), regs);
  const bool network = IsNetwork(connection);

  if (o.json) {
    nlohmann::ordered_json j = {
        {"type", DeviceTypeName(type)},
        {"connection", ConnectionTypeName(connection)},
        {"serial", serial},
        {"address", network ? nlohmann::ordered_json(IpText(ip)) : nlohmann::ordered_json()},
        {"port", network ? nlohmann::ordered_json(port) : nlohmann::ordered_json()},
        {"max_packet_bytes", max_packet}};
    for (size_t i = 0; i < fields.size(); i++) j[fields[i].first] = JsonValue(regs[i], values[i]);
    PrintJson(j);
    return kOk;
  }
  std::printf("type: %s\n", DeviceTypeName(type).c_str());
  std::printf("connection: %s\n", ConnectionTypeName(connection).c_str());
  std::printf("serial: %d\n", serial);
  if (network)
    std::printf("address: %s port %d\n", IpText(ip).c_str(), port);
  else
    std::printf("address: -\n");
  std::printf("max packet: %d bytes\n", max_packet);
  // Stops short of the last field: hardware_installed must stay last in fields, since
  // values.back() below takes its value for the line that spells out the bits. Underscores become
  // spaces, so product_id prints as "product id".
  for (size_t i = 0; i + 1 < fields.size(); i++) {
    std::string key = fields[i].first;
    for (char& c : key)
      if (c == '_') c = ' ';
    std::printf("%s: %s\n", key.c_str(), FormatValue(regs[i], values[i]).c_str());
  }
  const long long installed = std::llround(values.back().number);
  std::printf("hardware installed: %lld (%s)\n", installed, InstalledText(installed).c_str());
  return kOk;
}

}  // namespace qvd_tool
