// The C boundary: every entry point checks its arguments, translates and
// delegates; no C++ exception crosses it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QuvaneM.h"
#include "config.h"
#include "devices.h"
#include "feedback.h"
#include "frames.h"
#include "handles.h"
#include "log.h"
#include "maps.h"
#include "names.h"
#include "qvd/protocol/ipv4.h"
#include "qvd/protocol/modbus.h"
#include "qvd/protocol/values.h"
#include "reconnect.h"
#include "session.h"
#include "thermocouple.h"

using namespace qvd;

namespace {

// 200 to 399 are warnings.
bool IsError(int rc) { return rc != 0 && (rc < 200 || rc > 399); }

// call: the entry point's name, for the debug log.
template <class F>
int Guard(const char* call, F&& f) {
  // Stands when f throws before giving a result, so the caller gets this code instead of the
  // exception.
  int rc = QVDE_INTERNAL_ERROR;
  try {
    rc = f();
  } catch (...) {
  }
  // Failures go to LogFailure whatever the mode. Successes and warnings make a debug line, whose
  // text is not even built when the debug log mode is 1.
  if (IsError(rc))
    LogFailure(call, rc);
  else if (Config::Value(LockFreeParam::kDebugLogMode) != 1)
    Log(kLogDebug, (std::string(call) + ": " + std::to_string(rc)).c_str());
  return rc;
}

// Resolves a name to its register; rc set on failure.
const proto::Register* Resolve(const char* name, int* rc) {
  if (!name) {
    *rc = QVDE_NULL_POINTER;
    return nullptr;
  }
  const proto::Register* r = FindRegister(name);
  if (!r) *rc = QVDE_INVALID_NAME;
  // On success rc is left as it was, so callers that test or return it later must start it at 0.
  return r;
}

// Copies text into a buffer of cap bytes and cuts it to leave room for the terminator: with cap
// 16, a text of 20 characters leaves 15 and a NUL, and the truncation warning is returned. cap
// must be at least 1, since cap - 1 would wrap round at 0.
int CopyText(const std::string& text, char* out, size_t cap) {
  const size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return n < text.size() ? QVDW_STRING_TRUNCATED : 0;
}

// Common end of the value calls. Callers finish their own argument checks before this, so a null
// pointer or a bad count is reported ahead of a bad handle.
int Transfer(int handle, const ValueFrame* frames, int count, int* error_address) {
  SessionRef s = FindSession(handle);
  if (!s) return QVDE_INVALID_HANDLE;
  return TransferValues(*s, frames, count, error_address);
}

// Moves a single value. A non-null in makes the frame a write, so a read must pass null there and
// its destination in out. No error address is reported, as the caller has just one register in
// play.
int TransferOne(int handle, int address, int type, const double* in, double* out) {
  const ValueFrame f{address, type, in != nullptr, 1, out, in};
  return Transfer(handle, &f, 1, nullptr);
}

// BatchFrames first turns the caller's parallel arrays into one list of frames. If it refuses
// them, its code is returned before the handle is looked up and nothing is sent.
int TransferBatch(int handle, const BatchArrays& batch, int* error_address) {
  const ValueFrame* frames = nullptr;
  if (int rc = BatchFrames(batch, &frames)) return rc;
  return Transfer(handle, frames, batch.count, error_address);
}

// The multi-value calls: one value per frame, all read or all written.
int OneValueEach(int handle, BatchArrays batch, int* error_address) {
  // The count is judged before the values pointer here, but after the pointers in PerFrame, so a
  // call with both wrong gets a different code from each.
  if (batch.count < 1 || batch.count > kMaxFrames) return QVDE_INVALID_COUNT;
  // A read call sets out and a write call sets in; neither being set means that the program passed
  // a null values array.
  if (!batch.in && !batch.out) return QVDE_NULL_POINTER;
  return TransferBatch(handle, batch, error_address);
}

// The batch calls: writes and value counts per frame, one values array.
int PerFrame(int handle, BatchArrays batch, int* error_address) {
  if (!batch.writes || !batch.num_values || !batch.out) return QVDE_NULL_POINTER;
  if (batch.count < 1 || batch.count > kMaxFrames) return QVDE_INVALID_COUNT;
  // A batch may mix reads and writes over the same array, so it serves as source and destination
  // at once.
  batch.in = batch.out;
  return TransferBatch(handle, batch, error_address);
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
  // rc must come in as 0. It is the only sign of a failed check here, so a leftover code would
  // turn a good register into null.
  return *rc ? nullptr : r;
}

// Sends the whole array as one frame that starts at the named register, with the type taken from
// the register map. The direction follows from in: non-null writes from it, null reads into out.
// When both are null, ResolveArray refuses the call, so a null write buffer is never taken for a
// read.
int NamedArray(int handle, const char* name, int num_values, const double* in, double* out,
               int* error_address) {
  int rc = 0;
  const proto::Register* r =
      ResolveArray(name, in ? static_cast<const void*>(in) : out, num_values, kMaxValues, &rc);
  if (!r) return rc;
  const ValueFrame f{r->address, r->type, in != nullptr, num_values, out, in};
  return Transfer(handle, &f, 1, error_address);
}

// Like NamedArray, but for raw bytes: only the register's address is used, not its type, and the
// count may go up to 2 * kMaxValues.
int NamedBytes(int handle, const char* name, int num_bytes, const uint8_t* in, uint8_t* out,
               int* error_address) {
  int rc = 0;
  const proto::Register* r =
      ResolveArray(name, in ? static_cast<const void*>(in) : out, num_bytes, 2 * kMaxValues, &rc);
  if (!r) return rc;
  SessionRef s = FindSession(handle);
  if (!s) return QVDE_INVALID_HANDLE;
  rc = TransferByteArray(*s, r->address, num_bytes, in != nullptr, in, out);
  // The whole transfer has one starting register, so any nonzero result is put down to that
  // address. Refusals before the transfer leave the error address untouched.
  if (rc && error_address) *error_address = r->address;
  return rc;
}

// The 50 bytes of a string register, read or written whole.
int StringTransfer(int handle, const char* name, const char* text, bool write,
                   uint8_t (&bytes)[QVD_STRING_MAX_SIZE]) {
  int rc = 0;
  const proto::Register* r = Resolve(name, &rc);
  if (!r) return rc;
  if (r->type != proto::kString) return QVDE_INVALID_DATA_TYPE;
  // text is only tested here, since the data travels in bytes. For a read it is the program's
  // output buffer, which has to be refused before the device is asked.
  if (!text) return QVDE_NULL_POINTER;
  SessionRef s = FindSession(handle);
  if (!s) return QVDE_INVALID_HANDLE;
  // The length comes from the register map while the buffer is fixed, so a string register's entry
  // must not span more than QVD_STRING_MAX_SIZE bytes.
  ByteFrame f{r->address, r->count, write, r->count, bytes};
  // TransferBytes wants a place for the failing address, but the string calls have no parameter to
  // return it in.
  int failed = 0;
  return TransferBytes(*s, &f, 1, &failed);
}

// What a stream start and a burst check alike.
int CheckStreamArguments(int num_addresses, const int* scan_list, const double* scan_rate) {
  if (!scan_list || !scan_rate) return QVDE_NULL_POINTER;
  if (num_addresses <= 0) return QVDE_INVALID_COUNT;
  if (num_addresses > QVD_STREAM_MAX_NUM_ADDRESSES) return QVDE_STREAM_TOO_MANY_ADDRESSES;
  // Written as "not greater than zero" so that NaN is refused along with zero and negative rates.
  if (!(*scan_rate > 0) || std::isinf(*scan_rate)) return QVDE_STREAM_INVALID_SCAN_RATE;
  return 0;
}

// Asks for a free handle before it opens anything, so a full table is reported without connecting
// to a device. The session is handed over to AddSession, which is also the only step given the
// handle pointer; a failed OpenDevice therefore leaves *handle as it was.
int Open(int device_type, int connection_type, const char* identifier, int* handle) {
  if (!identifier || !handle) return QVDE_NULL_POINTER;
  if (!HandleRoom()) return QVDE_MAX_DEVICES_OPEN;
  std::shared_ptr<Session> session;
  const OpenRequest req{device_type, connection_type, identifier};
  if (int rc = OpenDevice(req, &session)) return rc;
  return AddSession(std::move(session), handle);
}

}  // namespace

extern "C" {

QVD_API int QVD_Open(int DeviceType, int ConnectionType, const char* Identifier, int* Handle) {
  return Guard(__func__, [&] { return Open(DeviceType, ConnectionType, Identifier, Handle); });
}

QVD_API int QVD_OpenS(const char* DeviceType, const char* ConnectionType, const char* Identifier,
                      int* Handle) {
  return Guard(__func__, [&] {
    // Open tests the last two pointers again, but testing them here lets a null pointer be
    // reported ahead of a type text that does not parse.
    if (!DeviceType || !ConnectionType || !Identifier || !Handle) return QVDE_NULL_POINTER;
    int dt = 0, ct = 0;
    if (!ParseDeviceType(DeviceType, &dt)) return QVDE_INVALID_DEVICE_TYPE;
    if (!ParseConnectionType(ConnectionType, &ct)) return QVDE_INVALID_CONNECTION_TYPE;
    // Calls the helper rather than QVD_Open, which would add a second Guard and log the same call
    // twice.
    return Open(dt, ct, Identifier, Handle);
  });
}

QVD_API int QVD_Close(int Handle) {
  return Guard(__func__, [&] { return CloseHandle(Handle); });
}

QVD_API int QVD_CloseAll(void) {
  return Guard(__func__, [&] {
    // No outcome is passed on from here: the call returns 0 unless something throws.
    CloseAllHandles();
    return 0;
  });
}

QVD_API int QVD_GetHandleInfo(int Handle, int* DeviceType, int* ConnectionType, int* SerialNumber,
                              int* IPAddress, int* Port, int* MaxBytesPerMB) {
  return Guard(__func__, [&] {
    SessionRef s = FindSession(Handle);
    if (!s) return QVDE_INVALID_HANDLE;
    // Copied once, so the fields handed out below all come from the same snapshot.
    const HandleInfo h = s->info();
    // Each output is optional; a null pointer just skips that field.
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
  return Guard(__func__, [&] {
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
      // Zero is allowed: the address stays in the request but adds nothing to the bytes per
      // device.
      if (aNumRegs[i] < 0 || aNumRegs[i] > 255) return QVDE_INVALID_COUNT;
      req.addresses.push_back(aAddresses[i]);
      req.registers.push_back(aNumRegs[i]);
      // total is the number of registers per device. Counts of 2 and 3 give 5, so each device
      // takes 10 bytes of aBytes and the second one starts at offset 10.
      total += aNumRegs[i];
    }
    // Tested only now because aBytes may be null when no registers are asked for.
    if (total > 0 && !aBytes) return QVDE_NULL_POINTER;
    std::vector<Listing> found;
    *NumFound = 0;
    // The count already reads 0 here, so a failed listing leaves no stale number behind. The
    // argument refusals above leave it untouched.
    if (int rc = ListDevices(req, &found)) return rc;
    // The output arrays have room for MaxNumFound entries and the loop does not cut the list, so
    // ListDevices has to keep to req.max_found.
    for (size_t i = 0; i < found.size(); ++i) {
      aDeviceTypes[i] = found[i].info.device_type;
      aConnectionTypes[i] = found[i].info.connection_type;
      aSerialNumbers[i] = found[i].info.serial;
      aIPAddresses[i] = found[i].info.ip;
      // Each listing must bring a full 2 * total bytes, even for registers that could not be read,
      // or the copy would run past its end.
      if (total > 0) std::memcpy(aBytes + i * 2 * total, found[i].bytes.data(), 2 * total);
    }
    *NumFound = static_cast<int>(found.size());
    return 0;
  });
}

QVD_API int QVD_read_by_name(int Handle, const char* Name, double* Value) {
  return Guard(__func__, [&] {
    int rc = 0;
    const proto::Register* r = Resolve(Name, &rc);
    if (!r) return rc;
    // Comes after the name, so an unknown name is reported even when Value is null too.
    if (!Value) return QVDE_NULL_POINTER;
    return TransferOne(Handle, r->address, r->type, nullptr, Value);
  });
}

QVD_API int QVD_eWriteName(int Handle, const char* Name, double Value) {
  return Guard(__func__, [&] {
    int rc = 0;
    const proto::Register* r = Resolve(Name, &rc);
    if (!r) return rc;
    // Value is this function's own parameter. Its address stays good because Guard runs the lambda
    // before returning.
    return TransferOne(Handle, r->address, r->type, &Value, nullptr);
  });
}

QVD_API int QVD_multi_read_by_name(int Handle, int NumFrames, const char* const* aNames,
                                   double* aValues, int* ErrorAddress) {
  return Guard(__func__, [&] {
    // Only the arrays that this call has are filled in. The other members keep the defaults of
    // BatchArrays, so any new member needs a default that suits these callers.
    BatchArrays b;
    b.count = NumFrames;
    b.names = aNames;
    b.out = aValues;
    return OneValueEach(Handle, b, ErrorAddress);
  });
}

QVD_API int QVD_multi_write_by_name(int Handle, int NumFrames, const char* const* aNames,
                                    const double* aValues, int* ErrorAddress) {
  return Guard(__func__, [&] {
    BatchArrays b;
    b.count = NumFrames;
    b.names = aNames;
    // Marks the whole batch as writes, since this call has no array that says so for each frame.
    b.all_write = true;
    b.in = aValues;
    return OneValueEach(Handle, b, ErrorAddress);
  });
}

QVD_API int QVD_read_by_address(int Handle, int Address, int Type, double* Value) {
  return Guard(__func__, [&] {
    if (!Value) return QVDE_NULL_POINTER;
    // The register map is not consulted here; address and type go to the transfer just as the
    // program gave them.
    return TransferOne(Handle, Address, Type, nullptr, Value);
  });
}

QVD_API int QVD_write_by_address(int Handle, int Address, int Type, double Value) {
  return Guard(__func__, [&] { return TransferOne(Handle, Address, Type, &Value, nullptr); });
}

QVD_API int QVD_multi_read_by_address(int Handle, int NumFrames, const int* aAddresses,
                                      const int* aTypes, double* aValues, int* ErrorAddress) {
  return Guard(__func__, [&] {
    BatchArrays b;
    b.count = NumFrames;
    b.addresses = aAddresses;
    b.types = aTypes;
    b.out = aValues;
    return OneValueEach(Handle, b, ErrorAddress);
  });
}

QVD_API int QVD_multi_write_by_address(int Handle, int NumFrames, const int* aAddresses,
                                       const int* aTypes, const double* aValues,
                                       int* ErrorAddress) {
  return Guard(__func__, [&] {
    BatchArrays b;
    b.count = NumFrames;
    b.addresses = aAddresses;
    b.types = aTypes;
    b.all_write = true;
    b.in = aValues;
    return OneValueEach(Handle, b, ErrorAddress);
  });
}

QVD_API int QVD_names_batch_demo(int Handle, int NumFrames, const char* const* aNames,
                                 const int* aWrites, const int* aNumValues, double* aValues,
                                 int* ErrorAddress) {
  return Guard(__func__, [&] {
    BatchArrays b;
    b.count = NumFrames;
    b.names = aNames;
    b.writes = aWrites;
    b.num_values = aNumValues;
    // Set as out only; PerFrame points in at the same array.
    b.out = aValues;
    return PerFrame(Handle, b, ErrorAddress);
  });
}

QVD_API int QVD_addresses_batch_demo(int Handle, int NumFrames, const int* aAddresses,
                                     const int* aTypes, const int* aWrites, const int* aNumValues,
                                     double* aValues, int* ErrorAddress) {
  return Guard(__func__, [&] {
    BatchArrays b;
    b.count = NumFrames;
    b.addresses = aAddresses;
    b.types = aTypes;
    b.writes = aWrites;
    b.num_values = aNumValues;
    b.out = aValues;
    return PerFrame(Handle, b, ErrorAddress);
  });
}

QVD_API int QVD_read_by_nameArray(int Handle, const char* Name, int NumValues, double* aValues,
                                  int* ErrorAddress) {
  return Guard(__func__,
               [&] { return NamedArray(Handle, Name, NumValues, nullptr, aValues, ErrorAddress); });
}

QVD_API int QVD_eWriteNameArray(int Handle, const char* Name, int NumValues, const double* aValues,
                                int* ErrorAddress) {
  return Guard(__func__, [&] {
    // Both tests are made again in NamedArray, but only after the name lookup. Made here, they let
    // a null array or a bad count be reported ahead of an unknown name, whereas the read call
    // reports the name first.
    if (!aValues) return QVDE_NULL_POINTER;
    if (NumValues < 1 || NumValues > kMaxValues) return QVDE_INVALID_COUNT;
    return NamedArray(Handle, Name, NumValues, aValues, nullptr, ErrorAddress);
  });
}

QVD_API int QVD_read_by_nameByteArray(int Handle, const char* Name, int NumBytes, char* aBytes,
                                      int* ErrorAddress) {
  return Guard(__func__, [&] {
    // These are raw bytes, not text: no terminator is added, and NumBytes alone sets the length.
    return NamedBytes(Handle, Name, NumBytes, nullptr, reinterpret_cast<uint8_t*>(aBytes),
                      ErrorAddress);
  });
}

QVD_API int QVD_eWriteNameByteArray(int Handle, const char* Name, int NumBytes, const char* aBytes,
                                    int* ErrorAddress) {
  return Guard(__func__, [&] {
    return NamedBytes(Handle, Name, NumBytes, reinterpret_cast<const uint8_t*>(aBytes), nullptr,
                      ErrorAddress);
  });
}

QVD_API int QVD_eReadNameString(int Handle, const char* Name, char* String) {
  return Guard(__func__, [&] {
    // The device's bytes land in a local buffer first, so a failed read leaves String as it was.
    uint8_t bytes[QVD_STRING_MAX_SIZE] = {};
    if (int rc = StringTransfer(Handle, Name, String, false, bytes)) return rc;
    // A text that fills all 50 bytes arrives without a terminator, so the search is bounded. The
    // NUL then goes to String[50], which is why the program's buffer needs 51 bytes.
    const size_t n = strnlen(reinterpret_cast<char*>(bytes), QVD_STRING_MAX_SIZE);
    std::memcpy(String, bytes, n);
    String[n] = '\0';
    return 0;
  });
}

QVD_API int QVD_eWriteNameString(int Handle, const char* Name, const char* String) {
  return Guard(__func__, [&] {
    // Has to come before strnlen, which runs ahead of the null test in StringTransfer.
    if (!String) return QVDE_NULL_POINTER;
    uint8_t bytes[QVD_STRING_MAX_SIZE] = {};
    // Looks one byte past the limit, which is enough to tell a text that just fits (50) from a
    // longer one (51) without walking all of it.
    const size_t len = strnlen(String, QVD_STRING_MAX_SIZE + 1);
    // The rest of the buffer stays zero and the register is written whole, so a short text leaves
    // nothing of a longer one that was there before.
    std::memcpy(bytes, String, len < QVD_STRING_MAX_SIZE ? len : QVD_STRING_MAX_SIZE);
    if (int rc = StringTransfer(Handle, Name, String, true, bytes)) return rc;
    // The first 50 bytes have been written by now; the warning only says that the rest was
    // dropped. A nonzero result from the transfer takes precedence over it.
    return len > QVD_STRING_MAX_SIZE ? QVDW_STRING_TRUNCATED : 0;
  });
}

QVD_API int QVD_WriteRaw(int Handle, const unsigned char* Data, int NumBytes) {
  return Guard(__func__, [&] {
    if (!Data) return QVDE_NULL_POINTER;
    // A negative count must stop here, because the cast below would make it a huge size.
    if (NumBytes < 1) return QVDE_INVALID_COUNT;
    SessionRef s = FindSession(Handle);
    if (!s) return QVDE_INVALID_HANDLE;
    return s->WriteRaw(Data, static_cast<size_t>(NumBytes));
  });
}

QVD_API int QVD_ReadRaw(int Handle, unsigned char* Data, int NumBytes) {
  return Guard(__func__, [&] {
    if (!Data) return QVDE_NULL_POINTER;
    if (NumBytes < 1 || NumBytes > kMaxValues) return QVDE_INVALID_COUNT;
    SessionRef s = FindSession(Handle);
    if (!s) return QVDE_INVALID_HANDLE;
    return s->ReadRaw(Data, static_cast<size_t>(NumBytes));
  });
}

QVD_API int QVD_AddressesToMBFB(int MaxBytesPerMBFB, const int* aAddresses, const int* aTypes,
                                const int* aWrites, const int* aNumValues, const double* aValues,
                                int* NumFrames, unsigned char* aMBFBCommand) {
  return Guard(__func__, [&] {
    if (!aAddresses || !aTypes || !aWrites || !aNumValues || !aValues || !NumFrames ||
        !aMBFBCommand)
      return QVDE_NULL_POINTER;
    if (*NumFrames < 1 || *NumFrames > kMaxFrames) return QVDE_INVALID_COUNT;
    // Compared as int on purpose: against an unsigned size, a negative limit would convert to a
    // huge number and pass.
    if (MaxBytesPerMBFB < static_cast<int>(proto::kHeaderSize)) return QVDE_BUFFER_TOO_SMALL;
    const CommandFrames frames{*NumFrames, aAddresses, aTypes, aWrites, aNumValues};
    // NumFrames is both input and output. Its value was copied into frames above, so writing
    // through the pointer does not alter the batch being built.
    return BuildCommand(frames, aValues, static_cast<size_t>(MaxBytesPerMBFB), NumFrames,
                        aMBFBCommand);
  });
}

QVD_API int QVD_MBFBComm(int Handle, unsigned char UnitID, unsigned char* aMBFB,
                         int* ErrorAddress) {
  return Guard(__func__, [&] {
    if (!aMBFB) return QVDE_NULL_POINTER;
    SessionRef s = FindSession(Handle);
    if (!s) return QVDE_INVALID_HANDLE;
    // No buffer length is passed, so the program must have made aMBFB large enough for the reply:
    // a command that reads 4 registers needs 8 + 2 * 4 = 16 bytes.
    return ExchangeCommand(*s, UnitID, aMBFB, ErrorAddress);
  });
}

QVD_API int QVD_UpdateValues(const unsigned char* aMBFBResponse, const int* aTypes,
                             const int* aWrites, const int* aNumValues, int NumFrames,
                             double* aValues) {
  return Guard(__func__, [&] {
    if (!aMBFBResponse || !aTypes || !aWrites || !aNumValues || !aValues) return QVDE_NULL_POINTER;
    if (NumFrames < 1 || NumFrames > kMaxFrames) return QVDE_INVALID_COUNT;
    // The reply is unpacked without addresses, so types, writes and counts must describe the same
    // frames in the same order as the command did.
    const CommandFrames frames{NumFrames, nullptr, aTypes, aWrites, aNumValues};
    return ReadReply(aMBFBResponse, frames, aValues);
  });
}

QVD_API int QVD_NameToAddress(const char* Name, int* Address, int* Type) {
  return Guard(__func__, [&] {
    if (!Address) return QVDE_NULL_POINTER;
    int rc = 0;
    const proto::Register* r = Resolve(Name, &rc);
    *Address = r ? r->address : QVD_INVALID_NAME_ADDRESS;
    // Type is optional. For a name that does not resolve, both outputs are set to -1 rather than
    // left with old contents.
    if (Type) *Type = r ? r->type : -1;
    return rc;
  });
}

QVD_API int QVD_NamesToAddresses(int NumFrames, const char* const* aNames, int* aAddresses,
                                 int* aTypes) {
  return Guard(__func__, [&] {
    if (!aNames || !aAddresses) return QVDE_NULL_POINTER;
    if (NumFrames < 1 || NumFrames > kMaxFrames) return QVDE_INVALID_COUNT;
    int first = 0;
    for (int i = 0; i < NumFrames; ++i) {
      // Goes through the public call, so each name is logged by itself and a bad one does not end
      // the loop. With a good, a bad and a good name, the second address becomes -1 and the other
      // two are still filled in.
      int rc = QVD_NameToAddress(aNames[i], &aAddresses[i], aTypes ? &aTypes[i] : nullptr);
      // Keeps the first failure, so later ones do not hide it.
      if (rc && !first) first = rc;
    }
    return first;
  });
}

QVD_API int QVD_LookupConstantValue(const char* Scope, const char* ConstantName,
                                    double* ConstantValue) {
  return Guard(__func__, [&] {
    if (!Scope || !ConstantName || !ConstantValue) return QVDE_NULL_POINTER;
    auto v = Registers().ConstantValue(Scope, ConstantName);
    if (!v) return QVDE_INVALID_CONSTANT;
    *ConstantValue = *v;
    return 0;
  });
}

QVD_API int QVD_LookupConstantName(const char* Scope, double ConstantValue, char* ConstantName) {
  return Guard(__func__, [&] {
    if (!Scope || !ConstantName) return QVDE_NULL_POINTER;
    const std::string* name = Registers().ConstantName(Scope, ConstantValue);
    if (!name) {
      // Leaves an empty text, so a program that prints the buffer without checking the result
      // shows nothing stale.
      ConstantName[0] = '\0';
      return QVDE_INVALID_CONSTANT;
    }
    // The truncation warning is dropped here: a name longer than 255 characters comes back cut,
    // with result 0.
    CopyText(*name, ConstantName, QVD_MAX_NAME_SIZE);
    return 0;
  });
}

QVD_API int QVD_ErrorToString(int ErrorCode, char* ErrorString) {
  return Guard(__func__, [&] {
    if (!ErrorString) return QVDE_NULL_POINTER;
    const proto::ErrorInfo* e = ErrorConstantsMap().Error(ErrorCode);
    if (!e) {
      std::snprintf(ErrorString, QVD_MAX_NAME_SIZE, "Unrecognised result code %d", ErrorCode);
      return QVDE_INVALID_VALUE;
    }
    CopyText(e->text, ErrorString, QVD_MAX_NAME_SIZE);
    return 0;
  });
}

QVD_API int QVD_ErrorToName(int ErrorCode, char* ErrorName) {
  return Guard(__func__, [&] {
    if (!ErrorName) return QVDE_NULL_POINTER;
    const proto::ErrorInfo* e = ErrorConstantsMap().Error(ErrorCode);
    if (!e) {
      ErrorName[0] = '\0';
      return QVDE_INVALID_VALUE;
    }
    CopyText(e->name, ErrorName, QVD_MAX_NAME_SIZE);
    return 0;
  });
}

QVD_API int QVD_NumberToIP(unsigned int Number, char* IPv4String) {
  return Guard(__func__, [&] {
    if (!IPv4String) return QVDE_NULL_POINTER;
    CopyText(proto::FormatIPv4(Number), IPv4String, QVD_IPv4_STRING_SIZE);
    return 0;
  });
}

QVD_API int QVD_IPToNumber(const char* IPv4String, unsigned int* Number) {
  return Guard(__func__, [&] {
    if (!IPv4String || !Number) return QVDE_NULL_POINTER;
    // Parsed into a local, so *Number keeps its value when the text is refused.
    uint32_t n = 0;
    if (!proto::ParseIPv4(IPv4String, &n)) return QVDE_INVALID_IPV4_TEXT;
    *Number = n;
    return 0;
  });
}

QVD_API int QVD_ByteArrayToFLOAT32(const unsigned char* aBytes, int RegisterOffset, int NumFloats,
                                   float* aFLOAT32) {
  return Guard(__func__, [&] {
    if (!aBytes || !aFLOAT32) return QVDE_NULL_POINTER;
    if (RegisterOffset < 0 || NumFloats < 0) return QVDE_INVALID_COUNT;
    // The offset counts registers of two bytes and each float takes four: with RegisterOffset 3,
    // the float at index 2 starts at byte 6 + 8 = 14. A NumFloats of 0 succeeds and writes
    // nothing.
    for (int i = 0; i < NumFloats; ++i)
      aFLOAT32[i] =
          proto::Float32FromBytes(aBytes + 2 * static_cast<size_t>(RegisterOffset) + 4 * i);
    return 0;
  });
}

QVD_API int QVD_WriteLibraryConfigS(const char* Parameter, double Value) {
  return Guard(__func__, [&] {
    if (!Parameter) return QVDE_NULL_POINTER;
    // NaN compares false with any bound, so it is stopped before it can meet a range test.
    if (std::isnan(Value)) return QVDE_INVALID_VALUE;
    return Config::Get().Write(Parameter, Value);
  });
}

QVD_API int QVD_WriteLibraryConfigStringS(const char* Parameter, const char* String) {
  return Guard(__func__, [&] {
    if (!Parameter || !String) return QVDE_NULL_POINTER;
    return Config::Get().WriteString(Parameter, String);
  });
}

QVD_API int QVD_ReadLibraryConfigS(const char* Parameter, double* Value) {
  return Guard(__func__, [&] {
    if (!Parameter || !Value) return QVDE_NULL_POINTER;
    return Config::Get().Read(Parameter, Value);
  });
}

QVD_API int QVD_ReadLibraryConfigStringS(const char* Parameter, char* String) {
  return Guard(__func__, [&] {
    if (!Parameter || !String) return QVDE_NULL_POINTER;
    std::string text;
    if (int rc = Config::Get().ReadString(Parameter, &text)) return rc;
    // Unlike the constant and error lookups, this call passes the truncation warning on when the
    // text exceeds 255 characters.
    return CopyText(text, String, QVD_MAX_NAME_SIZE);
  });
}

QVD_API int QVD_eStreamStart(int Handle, int ScansPerRead, int NumAddresses, const int* aScanList,
                             double* ScanRate) {
  return Guard(__func__, [&] {
    if (int rc = CheckStreamArguments(NumAddresses, aScanList, ScanRate)) return rc;
    // Not part of the shared check, because a burst has no ScansPerRead.
    if (ScansPerRead <= 0) return QVDE_INVALID_COUNT;
    SessionRef s = FindSession(Handle);
    if (!s) return QVDE_INVALID_HANDLE;
    return s->streams().Start(ScansPerRead, NumAddresses, aScanList, ScanRate);
  });
}

QVD_API int QVD_eStreamRead(int Handle, double* aData, int* DeviceScanBacklog,
                            int* LibraryScanBacklog) {
  return Guard(__func__, [&] {
    // Both backlog pointers are required, unlike the optional outputs of QVD_GetHandleInfo.
    if (!aData || !DeviceScanBacklog || !LibraryScanBacklog) return QVDE_NULL_POINTER;
    SessionRef s = FindSession(Handle);
    if (!s) return QVDE_INVALID_HANDLE;
    return s->streams().Read(aData, DeviceScanBacklog, LibraryScanBacklog);
  });
}

QVD_API int QVD_eStreamStop(int Handle) {
  return Guard(__func__, [&] {
    SessionRef s = FindSession(Handle);
    if (!s) return QVDE_INVALID_HANDLE;
    return s->streams().Stop();
  });
}

QVD_API int QVD_SetStreamCallback(int Handle, QVD_StreamReadCallback Callback, void* Arg) {
  return Guard(__func__, [&] {
    SessionRef s = FindSession(Handle);
    if (!s) return QVDE_INVALID_HANDLE;
    // A null Callback is not refused here; it reaches SetCallback as given.
    return s->streams().SetCallback(Callback, Arg);
  });
}

QVD_API int QVD_StreamBurst(int Handle, int NumAddresses, const int* aScanList, double* ScanRate,
                            unsigned int NumScans, double* aData) {
  return Guard(__func__, [&] {
    if (int rc = CheckStreamArguments(NumAddresses, aScanList, ScanRate)) return rc;
    if (!aData) return QVDE_NULL_POINTER;
    // NumScans is unsigned, so zero is the one count left to refuse.
    if (NumScans == 0) return QVDE_INVALID_COUNT;
    SessionRef s = FindSession(Handle);
    if (!s) return QVDE_INVALID_HANDLE;
    return s->streams().Burst(NumAddresses, aScanList, ScanRate, NumScans, aData);
  });
}

// Runs outside Guard because it returns a time, not a result code, and so it leaves no line in the
// log. The clock's zero point is unspecified, so only the difference between two ticks has a
// meaning.
QVD_API long long QVD_GetHostTick(void) {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

QVD_API int QVD_Log(int Level, const char* String) {
  return Guard(__func__, [&] {
    if (!String) return QVDE_NULL_POINTER;
    // Guard logs this call as well, so the program's text can be followed by a debug line for
    // QVD_Log itself.
    Log(Level, String);
    return 0;
  });
}

QVD_API int QVD_RegisterDeviceReconnectCallback(int Handle, QVD_ReconnectCallback Callback) {
  return Guard(__func__, [&] {
    // The session is looked up only to prove that the handle is open; the callback is registered
    // under the handle number.
    SessionRef s = FindSession(Handle);
    if (!s) return QVDE_INVALID_HANDLE;
    SetReconnectCallback(Handle, Callback);
    return 0;
  });
}

QVD_API int QVD_TCVoltsToTemp(int TCType, double TCVolts, double CJTempK, double* pTCTempK) {
  return Guard(__func__, [&] {
    if (!pTCTempK) return QVDE_NULL_POINTER;
    // The inputs go on as given, NaN included; only the output pointer is checked at this level.
    return ThermocoupleKelvin(TCType, TCVolts, CJTempK, pTCTempK);
  });
}

}  // extern "C"
