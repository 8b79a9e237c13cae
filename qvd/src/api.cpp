// The C boundary: every entry point checks its arguments, translates and
// delegates; no C++ exception crosses it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "QuvaneM.h"
#include "config.h"
#include "devices.h"
#include "frames.h"
#include "log.h"
#include "maps.h"
#include "qvd/protocol/ipv4.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/values.h"
#include "session.h"

using namespace qvd;

namespace {

constexpr int kMaxFrames = 1024;
constexpr int kMaxValues = 65536;
constexpr int kMaxOpen = 1024;

template <class F>
int Guard(F&& f) {
  try {
    return f();
  } catch (...) {
    return QVDE_INTERNAL_ERROR;
  }
}

std::mutex g_handles_mu;
std::map<int, std::shared_ptr<Session>> g_handles;
int g_next_handle = 1;  // never reused, so a stale handle cannot reach another device

std::shared_ptr<Session> Find(int handle) {
  std::lock_guard<std::mutex> lock(g_handles_mu);
  auto it = g_handles.find(handle);
  return it == g_handles.end() ? nullptr : it->second;
}

// Resolves a name to its register; rc set on failure.
const proto::Register* Resolve(const char* name, int* rc) {
  if (!name) {
    *rc = QVDE_NULL_POINTER;
    return nullptr;
  }
  const proto::Register* r = Registers().Find(name);
  if (!r) *rc = QVDE_INVALID_NAME;
  return r;
}

int CopyText(const std::string& text, char* out, size_t cap) {
  const size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return n < text.size() ? QVDW_STRING_TRUNCATED : 0;
}

int Values(int handle, const ValueFrame* frames, int count, int* error_address) {
  auto s = Find(handle);
  if (!s) return QVDE_INVALID_HANDLE;
  return TransferValues(*s, frames, count, error_address);
}

int Values(int handle, const std::vector<ValueFrame>& frames, int* error_address) {
  return Values(handle, frames.data(), static_cast<int>(frames.size()), error_address);
}

// Frames of the batch calls: a running index over one values array.
int BatchFrames(int num_frames, const int* writes, const int* num_values, double* values,
                std::vector<ValueFrame>* frames) {
  if (!writes || !num_values || !values) return QVDE_NULL_POINTER;
  if (num_frames < 1 || num_frames > kMaxFrames) return QVDE_INVALID_COUNT;
  long total = 0;
  frames->resize(num_frames);
  for (int i = 0; i < num_frames; ++i) {
    if (num_values[i] < 1 || num_values[i] > kMaxValues) return QVDE_INVALID_COUNT;
    (*frames)[i].write = writes[i] != 0;
    (*frames)[i].num_values = num_values[i];
    (*frames)[i].values = values + total;
    total += num_values[i];
    if (total > kMaxValues) return QVDE_INVALID_COUNT;
  }
  return 0;
}

int NameFrames(int num_frames, const char* const* names, std::vector<ValueFrame>* frames) {
  if (!names) return QVDE_NULL_POINTER;
  for (int i = 0; i < num_frames; ++i) {
    int rc = 0;
    const proto::Register* r = Resolve(names[i], &rc);
    if (!r) return rc;
    (*frames)[i].address = r->address;
    (*frames)[i].type = r->type;
  }
  return 0;
}

int AddressFrames(int num_frames, const int* addresses, const int* types,
                  std::vector<ValueFrame>* frames) {
  if (!addresses || !types) return QVDE_NULL_POINTER;
  for (int i = 0; i < num_frames; ++i) {
    (*frames)[i].address = addresses[i];
    (*frames)[i].type = types[i];
  }
  return 0;
}

// The multi-value calls: one value per frame, all read or all written.
template <class Locate>
int OneValueEach(int handle, int num_frames, bool write, const double* values, int* error_address,
                 Locate locate) {
  if (num_frames < 1 || num_frames > kMaxFrames) return QVDE_INVALID_COUNT;
  if (!values) return QVDE_NULL_POINTER;
  // Writes work on a copy: the caller's values are const.
  std::vector<double> copy;
  double* v = const_cast<double*>(values);
  if (write) {
    copy.assign(values, values + num_frames);
    v = copy.data();
  }
  std::vector<int> writes(num_frames, write ? 1 : 0), ones(num_frames, 1);
  std::vector<ValueFrame> f;
  int rc = BatchFrames(num_frames, writes.data(), ones.data(), v, &f);
  if (!rc) rc = locate(&f);
  return rc ? rc : Values(handle, f, error_address);
}

int Single(int handle, int address, int type, bool write, double* value) {
  const ValueFrame f{address, type, write, 1, value};
  return Values(handle, &f, 1, nullptr);
}

// The register of an array call, once its buffer and count are checked.
const proto::Register* ResolveArray(const char* name, const void* buffer, int count, int max,
                                    int* rc) {
  const proto::Register* r = Resolve(name, rc);
  if (!r) return nullptr;
  if (!buffer)
    *rc = QVDE_NULL_POINTER;
  else if (count < 1 || count > max)
    *rc = QVDE_INVALID_COUNT;
  return *rc ? nullptr : r;
}

int NamedArray(int handle, const char* name, int num_values, double* values, bool write,
               int* error_address) {
  int rc = 0;
  const proto::Register* r = ResolveArray(name, values, num_values, kMaxValues, &rc);
  if (!r) return rc;
  const ValueFrame f{r->address, r->type, write, num_values, values};
  return Values(handle, &f, 1, error_address);
}

int NamedBytes(int handle, const char* name, int num_bytes, uint8_t* bytes, bool write,
               int* error_address) {
  int rc = 0;
  const proto::Register* r = ResolveArray(name, bytes, num_bytes, 2 * kMaxValues, &rc);
  if (!r) return rc;
  auto s = Find(handle);
  if (!s) return QVDE_INVALID_HANDLE;
  std::vector<uint8_t> wire(num_bytes + 1, 0);
  if (write) std::memcpy(wire.data(), bytes, num_bytes);
  ByteFrame f{r->address, (num_bytes + 1) / 2, write, 1, wire.data()};
  int failed = 0;
  rc = TransferBytes(*s, &f, 1, &failed);
  if (rc) {
    if (error_address) *error_address = r->address;
    return rc;
  }
  if (!write) std::memcpy(bytes, wire.data(), num_bytes);
  return 0;
}

// The 50 bytes of a string register, read or written whole.
int StringTransfer(int handle, const char* name, const char* text, bool write,
                   uint8_t (&bytes)[QVD_STRING_MAX_SIZE]) {
  int rc = 0;
  const proto::Register* r = Resolve(name, &rc);
  if (!r) return rc;
  if (r->type != proto::kString) return QVDE_INVALID_DATA_TYPE;
  if (!text) return QVDE_NULL_POINTER;
  auto s = Find(handle);
  if (!s) return QVDE_INVALID_HANDLE;
  ByteFrame f{r->address, r->count, write, r->count, bytes};
  int failed = 0;
  return TransferBytes(*s, &f, 1, &failed);
}

}  // namespace

extern "C" {

QVD_API int QVD_Open(int DeviceType, int ConnectionType, const char* Identifier, int* Handle) {
  return Guard([&] {
    if (!Identifier || !Handle) return QVDE_NULL_POINTER;
    {
      std::lock_guard<std::mutex> lock(g_handles_mu);
      if (g_handles.size() >= static_cast<size_t>(kMaxOpen)) return QVDE_MAX_DEVICES_OPEN;
    }
    std::shared_ptr<Session> session;
    OpenRequest req{DeviceType, ConnectionType, Identifier};
    int rc = OpenDevice(req, &session);
    if (rc) {
      Log(2, "open failed");
      return rc;
    }
    std::lock_guard<std::mutex> lock(g_handles_mu);
    *Handle = g_next_handle++;
    g_handles[*Handle] = std::move(session);
    return 0;
  });
}

QVD_API int QVD_OpenS(const char* DeviceType, const char* ConnectionType, const char* Identifier,
                      int* Handle) {
  return Guard([&] {
    if (!DeviceType || !ConnectionType || !Identifier || !Handle) return QVDE_NULL_POINTER;
    int dt = 0, ct = 0;
    if (!ParseDeviceType(DeviceType, &dt)) return QVDE_INVALID_DEVICE_TYPE;
    if (!ParseConnectionType(ConnectionType, &ct)) return QVDE_INVALID_CONNECTION_TYPE;
    return QVD_Open(dt, ct, Identifier, Handle);
  });
}

QVD_API int QVD_Close(int Handle) {
  return Guard([&] {
    std::lock_guard<std::mutex> lock(g_handles_mu);
    return g_handles.erase(Handle) ? 0 : QVDE_INVALID_HANDLE;
  });
}

QVD_API int QVD_CloseAll(void) {
  return Guard([&] {
    std::lock_guard<std::mutex> lock(g_handles_mu);
    g_handles.clear();
    return 0;
  });
}

QVD_API int QVD_GetHandleInfo(int Handle, int* DeviceType, int* ConnectionType, int* SerialNumber,
                              int* IPAddress, int* Port, int* MaxBytesPerMB) {
  return Guard([&] {
    auto s = Find(Handle);
    if (!s) return QVDE_INVALID_HANDLE;
    const HandleInfo& h = s->info();
    if (DeviceType) *DeviceType = h.device_type;
    if (ConnectionType) *ConnectionType = h.connection_type;
    if (SerialNumber) *SerialNumber = h.serial;
    if (IPAddress) *IPAddress = h.ip;
    if (Port) *Port = h.port;
    if (MaxBytesPerMB) *MaxBytesPerMB = h.max_bytes;
    return 0;
  });
}

QVD_API int QVD_ListAllExtended(int DeviceType, int ConnectionType, int NumAddresses,
                                const int* aAddresses, const int* aNumRegs, int MaxNumFound,
                                int* NumFound, int* aDeviceTypes, int* aConnectionTypes,
                                int* aSerialNumbers, int* aIPAddresses, unsigned char* aBytes) {
  return Guard([&] {
    if (!NumFound || !aDeviceTypes || !aConnectionTypes || !aSerialNumbers || !aIPAddresses)
      return QVDE_NULL_POINTER;
    if (NumAddresses < 0 || NumAddresses > kMaxFrames || MaxNumFound < 1 || MaxNumFound > 65536)
      return QVDE_INVALID_COUNT;
    ListRequest req;
    req.device_type = DeviceType;
    req.connection_type = ConnectionType;
    req.max_found = MaxNumFound;
    int total = 0;
    if (NumAddresses > 0 && (!aAddresses || !aNumRegs)) return QVDE_NULL_POINTER;
    for (int i = 0; i < NumAddresses; ++i) {
      if (aNumRegs[i] < 0 || aNumRegs[i] > 255) return QVDE_INVALID_COUNT;
      req.addresses.push_back(aAddresses[i]);
      req.registers.push_back(aNumRegs[i]);
      total += aNumRegs[i];
    }
    if (total > 0 && !aBytes) return QVDE_NULL_POINTER;
    std::vector<Listing> found;
    *NumFound = 0;
    if (int rc = ListDevices(req, &found)) return rc;
    for (size_t i = 0; i < found.size(); ++i) {
      aDeviceTypes[i] = found[i].info.device_type;
      aConnectionTypes[i] = found[i].info.connection_type;
      aSerialNumbers[i] = found[i].info.serial;
      aIPAddresses[i] = found[i].info.ip;
      if (total > 0) std::memcpy(aBytes + i * 2 * total, found[i].bytes.data(), 2 * total);
    }
    *NumFound = static_cast<int>(found.size());
    return 0;
  });
}

QVD_API int QVD_read_by_name(int Handle, const char* Name, double* Value) {
  return Guard([&] {
    int rc = 0;
    const proto::Register* r = Resolve(Name, &rc);
    if (!r) return rc;
    if (!Value) return QVDE_NULL_POINTER;
    return Single(Handle, r->address, r->type, false, Value);
  });
}

QVD_API int QVD_eWriteName(int Handle, const char* Name, double Value) {
  return Guard([&] {
    int rc = 0;
    const proto::Register* r = Resolve(Name, &rc);
    if (!r) return rc;
    return Single(Handle, r->address, r->type, true, &Value);
  });
}

QVD_API int QVD_multi_read_by_name(int Handle, int NumFrames, const char* const* aNames,
                                   double* aValues, int* ErrorAddress) {
  return Guard([&] {
    return OneValueEach(
        Handle, NumFrames, false, aValues, ErrorAddress,
        [&](std::vector<ValueFrame>* f) { return NameFrames(NumFrames, aNames, f); });
  });
}

QVD_API int QVD_multi_write_by_name(int Handle, int NumFrames, const char* const* aNames,
                                    const double* aValues, int* ErrorAddress) {
  return Guard([&] {
    return OneValueEach(
        Handle, NumFrames, true, aValues, ErrorAddress,
        [&](std::vector<ValueFrame>* f) { return NameFrames(NumFrames, aNames, f); });
  });
}

QVD_API int QVD_read_by_address(int Handle, int Address, int Type, double* Value) {
  return Guard([&] {
    if (!Value) return QVDE_NULL_POINTER;
    return Single(Handle, Address, Type, false, Value);
  });
}

QVD_API int QVD_write_by_address(int Handle, int Address, int Type, double Value) {
  return Guard([&] { return Single(Handle, Address, Type, true, &Value); });
}

QVD_API int QVD_multi_read_by_address(int Handle, int NumFrames, const int* aAddresses,
                                      const int* aTypes, double* aValues, int* ErrorAddress) {
  return Guard([&] {
    return OneValueEach(Handle, NumFrames, false, aValues, ErrorAddress,
                        [&](std::vector<ValueFrame>* f) {
                          return AddressFrames(NumFrames, aAddresses, aTypes, f);
                        });
  });
}

QVD_API int QVD_multi_write_by_address(int Handle, int NumFrames, const int* aAddresses,
                                       const int* aTypes, const double* aValues,
                                       int* ErrorAddress) {
  return Guard([&] {
    return OneValueEach(Handle, NumFrames, true, aValues, ErrorAddress,
                        [&](std::vector<ValueFrame>* f) {
                          return AddressFrames(NumFrames, aAddresses, aTypes, f);
                        });
  });
}

QVD_API int QVD_names_batch_demo(int Handle, int NumFrames, const char* const* aNames,
                                 const int* aWrites, const int* aNumValues, double* aValues,
                                 int* ErrorAddress) {
  return Guard([&] {
    std::vector<ValueFrame> f;
    int rc = BatchFrames(NumFrames, aWrites, aNumValues, aValues, &f);
    if (!rc) rc = NameFrames(NumFrames, aNames, &f);
    return rc ? rc : Values(Handle, f, ErrorAddress);
  });
}

QVD_API int QVD_addresses_batch_demo(int Handle, int NumFrames, const int* aAddresses,
                                     const int* aTypes, const int* aWrites, const int* aNumValues,
                                     double* aValues, int* ErrorAddress) {
  return Guard([&] {
    std::vector<ValueFrame> f;
    int rc = BatchFrames(NumFrames, aWrites, aNumValues, aValues, &f);
    if (!rc) rc = AddressFrames(NumFrames, aAddresses, aTypes, &f);
    return rc ? rc : Values(Handle, f, ErrorAddress);
  });
}

QVD_API int QVD_read_by_nameArray(int Handle, const char* Name, int NumValues, double* aValues,
                                  int* ErrorAddress) {
  return Guard([&] { return NamedArray(Handle, Name, NumValues, aValues, false, ErrorAddress); });
}

QVD_API int QVD_eWriteNameArray(int Handle, const char* Name, int NumValues, const double* aValues,
                                int* ErrorAddress) {
  return Guard([&] {
    if (!aValues) return QVDE_NULL_POINTER;
    if (NumValues < 1 || NumValues > kMaxValues) return QVDE_INVALID_COUNT;
    std::vector<double> copy(aValues, aValues + NumValues);
    return NamedArray(Handle, Name, NumValues, copy.data(), true, ErrorAddress);
  });
}

QVD_API int QVD_read_by_nameByteArray(int Handle, const char* Name, int NumBytes, char* aBytes,
                                      int* ErrorAddress) {
  return Guard([&] {
    return NamedBytes(Handle, Name, NumBytes, reinterpret_cast<uint8_t*>(aBytes), false,
                      ErrorAddress);
  });
}

QVD_API int QVD_eWriteNameByteArray(int Handle, const char* Name, int NumBytes, const char* aBytes,
                                    int* ErrorAddress) {
  return Guard([&] {
    return NamedBytes(Handle, Name, NumBytes, reinterpret_cast<uint8_t*>(const_cast<char*>(aBytes)),
                      true, ErrorAddress);
  });
}

QVD_API int QVD_eReadNameString(int Handle, const char* Name, char* String) {
  return Guard([&] {
    uint8_t bytes[QVD_STRING_MAX_SIZE] = {};
    if (int rc = StringTransfer(Handle, Name, String, false, bytes)) return rc;
    const size_t n = strnlen(reinterpret_cast<char*>(bytes), QVD_STRING_MAX_SIZE);
    std::memcpy(String, bytes, n);
    String[n] = '\0';
    return 0;
  });
}

QVD_API int QVD_eWriteNameString(int Handle, const char* Name, const char* String) {
  return Guard([&] {
    if (!String) return QVDE_NULL_POINTER;
    uint8_t bytes[QVD_STRING_MAX_SIZE] = {};
    const size_t len = strnlen(String, QVD_STRING_MAX_SIZE + 1);
    std::memcpy(bytes, String, len < QVD_STRING_MAX_SIZE ? len : QVD_STRING_MAX_SIZE);
    if (int rc = StringTransfer(Handle, Name, String, true, bytes)) return rc;
    return len > QVD_STRING_MAX_SIZE ? QVDW_STRING_TRUNCATED : 0;
  });
}

QVD_API int QVD_WriteRaw(int Handle, const unsigned char* Data, int NumBytes) {
  return Guard([&] {
    if (!Data) return QVDE_NULL_POINTER;
    if (NumBytes < 1) return QVDE_INVALID_COUNT;
    auto s = Find(Handle);
    if (!s) return QVDE_INVALID_HANDLE;
    return s->WriteRaw(Data, static_cast<size_t>(NumBytes));
  });
}

QVD_API int QVD_ReadRaw(int Handle, unsigned char* Data, int NumBytes) {
  return Guard([&] {
    if (!Data) return QVDE_NULL_POINTER;
    if (NumBytes < 1 || NumBytes > kMaxValues) return QVDE_INVALID_COUNT;
    auto s = Find(Handle);
    if (!s) return QVDE_INVALID_HANDLE;
    return s->ReadRaw(Data, static_cast<size_t>(NumBytes));
  });
}

QVD_API int QVD_AddressesToMBFB(int MaxBytesPerMBFB, const int* aAddresses, const int* aTypes,
                                const int* aWrites, const int* aNumValues, const double* aValues,
                                int* NumFrames, unsigned char* aMBFBCommand) {
  return Guard([&] {
    if (!aAddresses || !aTypes || !aWrites || !aNumValues || !aValues || !NumFrames ||
        !aMBFBCommand)
      return QVDE_NULL_POINTER;
    if (*NumFrames < 1 || *NumFrames > kMaxFrames) return QVDE_INVALID_COUNT;
    if (MaxBytesPerMBFB < static_cast<int>(proto::kHeaderSize)) return QVDE_BUFFER_TOO_SMALL;
    const size_t max = MaxBytesPerMBFB < static_cast<int>(proto::kMaxAdu)
                           ? static_cast<size_t>(MaxBytesPerMBFB)
                           : proto::kMaxAdu;
    std::vector<uint8_t> data;
    std::vector<proto::FeedbackFrame> frames;
    std::vector<size_t> offsets;
    size_t req = proto::kHeaderSize, rep = proto::kHeaderSize, value = 0;
    for (int i = 0; i < *NumFrames; ++i) {
      const int regs = FrameRegisters(aTypes[i], aNumValues[i]);
      if (aNumValues[i] < 1 || aNumValues[i] > kMaxValues) return QVDE_INVALID_COUNT;
      if (regs <= 0) return QVDE_INVALID_DATA_TYPE;
      if (regs > 255 || aAddresses[i] < 0 || aAddresses[i] > 0xFFFF) return QVDE_INVALID_ADDRESS;
      proto::FeedbackFrame f{aWrites[i] != 0, static_cast<uint16_t>(aAddresses[i]),
                             static_cast<uint8_t>(regs), nullptr};
      if (req + proto::FeedbackRequestBytes(f) > max || rep + proto::FeedbackReplyBytes(f) > max)
        break;  // the frames from here on do not fit
      req += proto::FeedbackRequestBytes(f);
      rep += proto::FeedbackReplyBytes(f);
      offsets.push_back(data.size());
      if (f.write) {
        const size_t step = proto::ValueBytes(aTypes[i]);
        data.resize(data.size() + 2u * regs, 0);
        for (int k = 0; k < aNumValues[i]; ++k)
          if (!proto::EncodeValue(aTypes[i], aValues[value + k],
                                  data.data() + offsets.back() + k * step))
            return QVDE_INVALID_VALUE;
      }
      value += aNumValues[i];
      frames.push_back(f);
    }
    if (frames.empty()) return QVDE_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i].write) frames[i].data = data.data() + offsets[i];
    if (!proto::BuildFeedbackRequest(aMBFBCommand, max, 0, 1, frames.data(), frames.size()))
      return QVDE_BUFFER_TOO_SMALL;
    *NumFrames = static_cast<int>(frames.size());
    return 0;
  });
}

QVD_API int QVD_MBFBComm(int Handle, unsigned char UnitID, unsigned char* aMBFB,
                         int* ErrorAddress) {
  return Guard([&] {
    if (!aMBFB) return QVDE_NULL_POINTER;
    auto s = Find(Handle);
    if (!s) return QVDE_INVALID_HANDLE;
    proto::Mbap h;
    proto::ParseMbap(aMBFB, proto::kMbapSize, &h);
    const size_t size = proto::AduSize(h);
    if (h.length < 2 || size > s->max_packet() || aMBFB[7] != proto::kFnFeedback)
      return QVDE_INVALID_COUNT;
    proto::FeedbackFrame frames[256];
    const int n = proto::ParseFeedbackFrames(aMBFB + proto::kHeaderSize, size - proto::kHeaderSize,
                                             frames, 256);
    if (n < 0) return QVDE_INVALID_COUNT;
    size_t expected = 0;
    int addresses[256];
    for (int i = 0; i < n; ++i) {
      expected += proto::FeedbackReplyBytes(frames[i]);
      addresses[i] = frames[i].address;
    }
    if (proto::kHeaderSize + expected > s->max_packet()) return QVDE_BUFFER_TOO_SMALL;
    aMBFB[6] = UnitID;
    uint8_t reply[proto::kMaxAdu];
    size_t got = 0;
    int frame = -1;
    int rc = s->Exchange(aMBFB, size, proto::kFnFeedback, expected, reply, &got, &frame);
    if (rc) {
      if (ErrorAddress && frame >= 0 && frame < n) *ErrorAddress = addresses[frame];
      return rc;
    }
    std::memcpy(aMBFB, reply, got);
    return 0;
  });
}

QVD_API int QVD_UpdateValues(const unsigned char* aMBFBResponse, const int* aTypes,
                             const int* aWrites, const int* aNumValues, int NumFrames,
                             double* aValues) {
  return Guard([&] {
    if (!aMBFBResponse || !aTypes || !aWrites || !aNumValues || !aValues) return QVDE_NULL_POINTER;
    if (NumFrames < 1 || NumFrames > kMaxFrames) return QVDE_INVALID_COUNT;
    size_t needed = 0;
    for (int i = 0; i < NumFrames; ++i) {
      const int regs = FrameRegisters(aTypes[i], aNumValues[i]);
      if (aNumValues[i] < 1 || regs <= 0) return QVDE_INVALID_DATA_TYPE;
      if (!aWrites[i]) needed += 2u * regs;
    }
    proto::Mbap h;
    proto::ParseMbap(aMBFBResponse, proto::kMbapSize, &h);
    if (aMBFBResponse[7] != proto::kFnFeedback) return QVDE_FUNCTION_MISMATCH;
    if (h.length != needed + 2) return QVDE_LENGTH_MISMATCH;
    const uint8_t* p = aMBFBResponse + proto::kHeaderSize;
    size_t value = 0;
    for (int i = 0; i < NumFrames; ++i) {
      if (!aWrites[i]) {
        const size_t step = proto::ValueBytes(aTypes[i]);
        for (int k = 0; k < aNumValues[i]; ++k)
          aValues[value + k] = proto::DecodeValue(aTypes[i], p + k * step);
        p += 2u * FrameRegisters(aTypes[i], aNumValues[i]);
      }
      value += aNumValues[i];
    }
    return 0;
  });
}

QVD_API int QVD_NameToAddress(const char* Name, int* Address, int* Type) {
  return Guard([&] {
    if (!Address) return QVDE_NULL_POINTER;
    int rc = 0;
    const proto::Register* r = Resolve(Name, &rc);
    *Address = r ? r->address : QVD_INVALID_NAME_ADDRESS;
    if (Type) *Type = r ? r->type : -1;
    return rc;
  });
}

QVD_API int QVD_NamesToAddresses(int NumFrames, const char* const* aNames, int* aAddresses,
                                 int* aTypes) {
  return Guard([&] {
    if (!aNames || !aAddresses) return QVDE_NULL_POINTER;
    if (NumFrames < 1 || NumFrames > kMaxFrames) return QVDE_INVALID_COUNT;
    int first = 0;
    for (int i = 0; i < NumFrames; ++i) {
      int rc = QVD_NameToAddress(aNames[i], &aAddresses[i], aTypes ? &aTypes[i] : nullptr);
      if (rc && !first) first = rc;
    }
    return first;
  });
}

QVD_API int QVD_LookupConstantValue(const char* Scope, const char* ConstantName,
                                    double* ConstantValue) {
  return Guard([&] {
    if (!Scope || !ConstantName || !ConstantValue) return QVDE_NULL_POINTER;
    auto v = Registers().ConstantValue(Scope, ConstantName);
    if (!v) return QVDE_INVALID_CONSTANT;
    *ConstantValue = *v;
    return 0;
  });
}

QVD_API int QVD_LookupConstantName(const char* Scope, double ConstantValue, char* ConstantName) {
  return Guard([&] {
    if (!Scope || !ConstantName) return QVDE_NULL_POINTER;
    const std::string* name = Registers().ConstantName(Scope, ConstantValue);
    if (!name) {
      ConstantName[0] = '\0';
      return QVDE_INVALID_CONSTANT;
    }
    CopyText(*name, ConstantName, QVD_MAX_NAME_SIZE);
    return 0;
  });
}

QVD_API int QVD_ErrorToString(int ErrorCode, char* ErrorString) {
  return Guard([&] {
    if (!ErrorString) return QVDE_NULL_POINTER;
    const proto::ErrorInfo* e = ErrorTable().Error(ErrorCode);
    if (!e) {
      std::snprintf(ErrorString, QVD_MAX_NAME_SIZE, "Unrecognised result code %d", ErrorCode);
      return QVDE_INVALID_VALUE;
    }
    CopyText(e->text, ErrorString, QVD_MAX_NAME_SIZE);
    return 0;
  });
}

QVD_API int QVD_NumberToIP(unsigned int Number, char* IPv4String) {
  return Guard([&] {
    if (!IPv4String) return QVDE_NULL_POINTER;
    CopyText(proto::FormatIPv4(Number), IPv4String, QVD_IPv4_STRING_SIZE);
    return 0;
  });
}

QVD_API int QVD_IPToNumber(const char* IPv4String, unsigned int* Number) {
  return Guard([&] {
    if (!IPv4String || !Number) return QVDE_NULL_POINTER;
    uint32_t n = 0;
    if (!proto::ParseIPv4(IPv4String, &n)) return QVDE_INVALID_IPV4_TEXT;
    *Number = n;
    return 0;
  });
}

QVD_API int QVD_ByteArrayToFLOAT32(const unsigned char* aBytes, int RegisterOffset, int NumFloats,
                                   float* aFLOAT32) {
  return Guard([&] {
    if (!aBytes || !aFLOAT32) return QVDE_NULL_POINTER;
    if (RegisterOffset < 0 || NumFloats < 0) return QVDE_INVALID_COUNT;
    for (int i = 0; i < NumFloats; ++i)
      aFLOAT32[i] =
          proto::Float32FromBytes(aBytes + 2 * static_cast<size_t>(RegisterOffset) + 4 * i);
    return 0;
  });
}

QVD_API int QVD_WriteLibraryConfigS(const char* Parameter, double Value) {
  return Guard([&] {
    if (!Parameter) return QVDE_NULL_POINTER;
    if (std::isnan(Value)) return QVDE_INVALID_VALUE;
    return Config::Get().Write(Parameter, Value);
  });
}

QVD_API int QVD_WriteLibraryConfigStringS(const char* Parameter, const char* String) {
  return Guard([&] {
    if (!Parameter || !String) return QVDE_NULL_POINTER;
    return Config::Get().WriteString(Parameter, String);
  });
}

QVD_API int QVD_ReadLibraryConfigS(const char* Parameter, double* Value) {
  return Guard([&] {
    if (!Parameter || !Value) return QVDE_NULL_POINTER;
    return Config::Get().Read(Parameter, Value);
  });
}

QVD_API int QVD_ReadLibraryConfigStringS(const char* Parameter, char* String) {
  return Guard([&] {
    if (!Parameter || !String) return QVDE_NULL_POINTER;
    std::string text;
    if (int rc = Config::Get().ReadString(Parameter, &text)) return rc;
    return CopyText(text, String, QVD_MAX_NAME_SIZE);
  });
}

QVD_API long long QVD_GetHostTick(void) {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

QVD_API int QVD_Log(int Level, const char* String) {
  return Guard([&] {
    if (!String) return QVDE_NULL_POINTER;
    Log(Level, String);
    return 0;
  });
}

}  // extern "C"
