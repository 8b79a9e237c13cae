/*
 * QuvaneM.h - host library for Quvane N-series data-acquisition devices.
 *
 * Every function returns a result code: 0 success, 200..399 a warning,
 * anything else an error. QVD_ErrorToString gives the text of any code.
 * Register values cross this interface as doubles.
 *
 * Each call below says what it does, its arguments, its result codes and
 * where it may be called ("Threads:"). Besides the codes it names:
 * - a call that takes a Handle returns QVDE_INVALID_HANDLE for one that is
 *   not open, and one that takes pointers QVDE_NULL_POINTER for a null one
 *   that it needs (pointers it may do without say "may be null");
 * - a call that talks to the device may also return what the exchange met:
 *   QVDE_RECONNECT_FAILED (the device is gone; see Reconnection),
 *   QVDE_NO_RESPONSE_BYTES_RECEIVED (no reply in the timeout),
 *   QVDE_CONNECTION_CLOSED, QVDE_MALFORMED_RESPONSE and the other reply
 *   checks, or the device's refusal: the code it puts in LAST_ERR_DETAIL
 *   (QVDE_MB_ILLEGAL_ADDRESS, QVDE_REGISTER_READ_ONLY, ...);
 * - QVDE_INTERNAL_ERROR when the library ran out of memory or threads.
 * Every call may be made from several threads at once. The register and
 * packet calls on one handle are carried out one at a time; stream reads
 * go on beside them. A stream or reconnect callback may call the library,
 * on its own handle too; the few calls that behave otherwise there say so.
 */
#ifndef QUVANEM_H
#define QUVANEM_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define QVD_API __declspec(dllexport)
#else
#define QVD_API __attribute__((visibility("default")))
#endif

/* Device types */
#define QVD_dtDEMO -4 /* in-process emulated device, needs no hardware */
#define QVD_dtANY 0
#define QVD_dtN2 4
#define QVD_dtN6 7
#define QVD_dtNSERIES 84
#define QVD_dtVORDO 200

/* Connection types */
#define QVD_ctANY 0
#define QVD_ctUSB 1
#define QVD_ctTCP 2
#define QVD_ctETHERNET 3
#define QVD_ctWIFI 4
#define QVD_ctNETWORK_UDP 5
#define QVD_ctETHERNET_UDP 6
#define QVD_ctWIFI_UDP 7
#define QVD_ctNETWORK_ANY 8
#define QVD_ctETHERNET_ANY 9
#define QVD_ctWIFI_ANY 10

/* Data types of register addresses */
#define QVD_UINT16 0
#define QVD_UINT32 1
#define QVD_INT32 2
#define QVD_FLOAT32 3
#define QVD_STRING 98
#define QVD_BYTE 99

#define QVD_STRING_MAX_SIZE 50
#define QVD_MAX_NAME_SIZE 256
#define QVD_IPv4_STRING_SIZE 16

#define QVD_INVALID_NAME_ADDRESS -1
#define QVD_GND 199

/* Result codes and the reboot guard, from the register map's error table.
   Names and texts: QVD_ErrorToName, QVD_ErrorToString. */
#include "QuvaneM_codes.h"

/* Devices */

/* QVD_Open: opens a device and gives a handle to it.
   DeviceType: QVD_dtANY, QVD_dtN2, QVD_dtN6, QVD_dtNSERIES, or QVD_dtDEMO
   (the in-process device, over QVD_ctANY or QVD_ctUSB). ConnectionType: a
   QVD_ct* value; ANY tries USB, then Ethernet, then WiFi. Identifier:
   "QVD_idANY" (or "ANY", or empty), a serial number, an IPv4 address the
   device holds on the emulated LAN (or its loopback endpoint), or the
   device's name. Handle: receives the handle.
   Codes: QVDE_DEVICE_NOT_FOUND, QVDE_INVALID_DEVICE_TYPE,
   QVDE_INVALID_CONNECTION_TYPE, QVDE_NOT_SUPPORTED (the UDP types),
   QVDE_MAX_DEVICES_OPEN, QVDE_OLD_FIRMWARE (QVD_OLD_FIRMWARE_CHECK).
   Threads: any; from a callback too. */
QVD_API int QVD_Open(int DeviceType, int ConnectionType, const char *Identifier, int *Handle);
/* QVD_OpenS: QVD_Open with the types as text: "QVD_dtN6" or "N6",
   "QVD_ctUSB" or "USB", in any case.
   Codes: those of QVD_Open; QVDE_INVALID_DEVICE_TYPE or
   QVDE_INVALID_CONNECTION_TYPE for a text that names none.
   Threads: any; from a callback too. */
QVD_API int QVD_OpenS(const char *DeviceType, const char *ConnectionType, const char *Identifier,
                      int *Handle);
/* QVD_Close: stops the handle's stream, unregisters its callbacks and
   closes it; its number is never given out again.
   Codes: QVDE_INVALID_HANDLE.
   Threads: any; from the handle's own stream or reconnect callback too
   (no callback of the handle begins after it returns). */
QVD_API int QVD_Close(int Handle);
/* QVD_CloseAll: QVD_Close for every open handle.
   Codes: 0 always.
   Threads: any; from a callback too. */
QVD_API int QVD_CloseAll(void);
/* QVD_GetHandleInfo: what the handle is connected to: the device type, the
   connection type (USB for the in-process device), the serial number, the
   IPv4 address as a number and the port (for a handle opened by a LAN
   address: that address and port 502; USB: port 1), and the largest
   packet of its connection. Each output may be null.
   Codes: QVDE_INVALID_HANDLE.
   Threads: any; from a callback too. No device traffic. */
QVD_API int QVD_GetHandleInfo(int Handle, int *DeviceType, int *ConnectionType, int *SerialNumber,
                              int *IPAddress, int *Port, int *MaxBytesPerMB);
/* QVD_ListAllExtended: finds the devices of a type over a connection type
   and reads registers of each.
   NumAddresses (0 to 1024) ranges start at aAddresses[i] and span
   aNumRegs[i] (0 to 255) 16-bit registers; aBytes receives, per device in
   the order found, their bytes as the device sends them (2 x the sum of
   aNumRegs bytes each; may be null when that sum is 0). MaxNumFound (1 to
   65536): the room in each a* output array; NumFound receives how many
   were found.
   Codes: QVDE_INVALID_COUNT, QVDE_INVALID_DEVICE_TYPE,
   QVDE_INVALID_CONNECTION_TYPE; when devices answered and every one refused
   the registers asked for, the refusal's code. The interfaces are probed
   side by side, each within its open timeout (USB: its send/receive
   timeout); a device that does not give the registers in time is left out.
   Threads: any; from a callback too. */
QVD_API int QVD_ListAllExtended(int DeviceType, int ConnectionType, int NumAddresses,
                                const int *aAddresses, const int *aNumRegs, int MaxNumFound,
                                int *NumFound, int *aDeviceTypes, int *aConnectionTypes,
                                int *aSerialNumbers, int *aIPAddresses, unsigned char *aBytes);

/* Registers. A register is named as the map names it ("AIN0", "DAC1",
   "FIO3") or given by address and data type (QVD_UINT16 ... QVD_FLOAT32).
   The calls with ErrorAddress put there the address of the register that
   failed, when one did (ErrorAddress may be null). A value written to an
   integer register is rounded to it: QVDW_VALUE_ROUNDED (a warning) when
   that changed it. All of them: Threads: any; from a callback too. */

/* QVD_read_by_name: reads one register by name into Value.
   Codes: QVDE_INVALID_NAME. */
QVD_API int QVD_read_by_name(int Handle, const char *Name, double *Value);
/* QVD_eWriteName: writes Value to one register by name.
   Codes: QVDE_INVALID_NAME, QVDE_INVALID_VALUE (out of the type's range),
   QVDW_VALUE_ROUNDED. */
QVD_API int QVD_eWriteName(int Handle, const char *Name, double Value);
/* QVD_multi_read_by_name: reads NumFrames (1 to 1024) registers by name,
   one value each, into aValues, in as few packets as fit.
   Codes: QVDE_INVALID_COUNT, QVDE_INVALID_NAME. */
QVD_API int QVD_multi_read_by_name(int Handle, int NumFrames, const char *const *aNames,
                                   double *aValues, int *ErrorAddress);
/* QVD_multi_write_by_name: writes aValues[i] to register aNames[i], for
   NumFrames (1 to 1024) registers.
   Codes: QVDE_INVALID_COUNT, QVDE_INVALID_NAME, QVDE_INVALID_VALUE,
   QVDW_VALUE_ROUNDED. */
QVD_API int QVD_multi_write_by_name(int Handle, int NumFrames, const char *const *aNames,
                                    const double *aValues, int *ErrorAddress);
/* QVD_read_by_address: reads the register at Address as Type into Value.
   Codes: QVDE_INVALID_ADDRESS, QVDE_INVALID_DATA_TYPE. */
QVD_API int QVD_read_by_address(int Handle, int Address, int Type, double *Value);
/* QVD_write_by_address: writes Value to the register at Address as Type.
   Codes: QVDE_INVALID_ADDRESS, QVDE_INVALID_DATA_TYPE, QVDE_INVALID_VALUE,
   QVDW_VALUE_ROUNDED. */
QVD_API int QVD_write_by_address(int Handle, int Address, int Type, double Value);
/* QVD_multi_read_by_address: reads NumFrames (1 to 1024) registers, one
   value each of aTypes[i] at aAddresses[i], into aValues.
   Codes: QVDE_INVALID_COUNT, QVDE_INVALID_ADDRESS, QVDE_INVALID_DATA_TYPE. */
QVD_API int QVD_multi_read_by_address(int Handle, int NumFrames, const int *aAddresses,
                                      const int *aTypes, double *aValues, int *ErrorAddress);
/* QVD_multi_write_by_address: writes aValues[i] as aTypes[i] at
   aAddresses[i], for NumFrames (1 to 1024) registers.
   Codes: those of QVD_multi_read_by_address, QVDE_INVALID_VALUE,
   QVDW_VALUE_ROUNDED. */
QVD_API int QVD_multi_write_by_address(int Handle, int NumFrames, const int *aAddresses,
                                       const int *aTypes, const double *aValues, int *ErrorAddress);
/* QVD_names_batch_demo: NumFrames (1 to 1024) frames, each a read
   (aWrites[i] 0) or a write (1) of aNumValues[i] successive values from
   register aNames[i] on. aValues holds the values of every frame in turn:
   those of writes are sent, those of reads are replaced. At most 65536
   values in all.
   Codes: QVDE_INVALID_COUNT, QVDE_INVALID_NAME, QVDE_INVALID_VALUE,
   QVDW_VALUE_ROUNDED. */
QVD_API int QVD_names_batch_demo(int Handle, int NumFrames, const char *const *aNames,
                                 const int *aWrites, const int *aNumValues, double *aValues,
                                 int *ErrorAddress);
/* QVD_addresses_batch_demo: QVD_names_batch_demo with each frame's
   register given by aAddresses[i] and aTypes[i].
   Codes: QVDE_INVALID_COUNT, QVDE_INVALID_ADDRESS, QVDE_INVALID_DATA_TYPE,
   QVDE_INVALID_VALUE, QVDW_VALUE_ROUNDED. */
QVD_API int QVD_addresses_batch_demo(int Handle, int NumFrames, const int *aAddresses,
                                     const int *aTypes, const int *aWrites, const int *aNumValues,
                                     double *aValues, int *ErrorAddress);
/* QVD_read_by_nameArray: reads NumValues (1 to 65536) successive values
   from register Name on into aValues (a buffer register gives that many
   values of itself).
   Codes: QVDE_INVALID_NAME, QVDE_INVALID_COUNT. */
QVD_API int QVD_read_by_nameArray(int Handle, const char *Name, int NumValues, double *aValues,
                                  int *ErrorAddress);
/* QVD_eWriteNameArray: writes NumValues (1 to 65536) successive values
   from register Name on.
   Codes: QVDE_INVALID_NAME, QVDE_INVALID_COUNT, QVDE_INVALID_VALUE,
   QVDW_VALUE_ROUNDED. */
QVD_API int QVD_eWriteNameArray(int Handle, const char *Name, int NumValues, const double *aValues,
                                int *ErrorAddress);
/* QVD_read_by_nameByteArray: reads NumBytes (1 to 131072) bytes from
   register Name on into aBytes, as the device sends them.
   Codes: QVDE_INVALID_NAME, QVDE_INVALID_COUNT. */
QVD_API int QVD_read_by_nameByteArray(int Handle, const char *Name, int NumBytes, char *aBytes,
                                      int *ErrorAddress);
/* QVD_eWriteNameByteArray: writes NumBytes (1 to 131072) bytes from
   register Name on.
   Codes: QVDE_INVALID_NAME, QVDE_INVALID_COUNT. */
QVD_API int QVD_eWriteNameByteArray(int Handle, const char *Name, int NumBytes, const char *aBytes,
                                    int *ErrorAddress);
/* QVD_eReadNameString: reads a string register (QVD_STRING) into String,
   which must hold QVD_STRING_MAX_SIZE + 1 bytes; always terminated.
   Codes: QVDE_INVALID_NAME, QVDE_INVALID_DATA_TYPE (not a string
   register). */
QVD_API int QVD_eReadNameString(int Handle, const char *Name, char *String);
/* QVD_eWriteNameString: writes String to a string register; what is
   beyond QVD_STRING_MAX_SIZE bytes is cut off.
   Codes: QVDE_INVALID_NAME, QVDE_INVALID_DATA_TYPE, QVDW_STRING_TRUNCATED
   (a warning: the rest was written). */
QVD_API int QVD_eWriteNameString(int Handle, const char *Name, const char *String);

/* Packets */

/* QVD_WriteRaw: sends NumBytes (at least 1, at most the connection's
   packet) bytes to the device as they are; the reply waits for
   QVD_ReadRaw.
   Codes: QVDE_INVALID_COUNT, QVDE_BUFFER_TOO_SMALL (beyond a packet), and
   what sending meets.
   Threads: any; from a callback too. */
QVD_API int QVD_WriteRaw(int Handle, const unsigned char *Data, int NumBytes);
/* QVD_ReadRaw: receives NumBytes (1 to 65536) bytes from the device into
   Data, within the handle's timeout.
   Codes: QVDE_INVALID_COUNT, QVDE_NO_RESPONSE_BYTES_RECEIVED (nothing
   came), QVDE_INCORRECT_NUM_RESPONSE_BYTES_RECEIVED (fewer bytes came).
   Threads: any; from a callback too. */
QVD_API int QVD_ReadRaw(int Handle, unsigned char *Data, int NumBytes);
/* QVD_AddressesToMBFB: builds a feedback command (function 76) of
   *NumFrames (1 to 1024) frames, as in QVD_addresses_batch_demo, into
   aMBFBCommand, which holds MaxBytesPerMBFB bytes. *NumFrames receives how
   many frames fit. No device needed.
   Codes: QVDE_INVALID_COUNT, QVDE_BUFFER_TOO_SMALL (not even one frame
   fits), QVDE_INVALID_DATA_TYPE, QVDE_INVALID_ADDRESS, QVDE_INVALID_VALUE.
   Threads: any; from a callback too. */
QVD_API int QVD_AddressesToMBFB(int MaxBytesPerMBFB, const int *aAddresses, const int *aTypes,
                                const int *aWrites, const int *aNumValues, const double *aValues,
                                int *NumFrames, unsigned char *aMBFBCommand);
/* QVD_MBFBComm: sends a feedback command under UnitID and replaces it with
   the reply: aMBFB must hold 8 bytes plus two for every register the
   command reads. ErrorAddress (may be null) receives the address of the
   frame the device refused.
   Codes: QVDE_FUNCTION_MISMATCH, QVDE_LENGTH_MISMATCH, and what the
   exchange meets.
   Threads: any; from a callback too. */
QVD_API int QVD_MBFBComm(int Handle, unsigned char UnitID, unsigned char *aMBFB, int *ErrorAddress);
/* QVD_UpdateValues: decodes the read frames of a feedback reply into their
   places in aValues (the frames as given to QVD_AddressesToMBFB). No
   device needed.
   Codes: QVDE_INVALID_COUNT, QVDE_INVALID_DATA_TYPE.
   Threads: any; from a callback too. */
QVD_API int QVD_UpdateValues(const unsigned char *aMBFBResponse, const int *aTypes,
                             const int *aWrites, const int *aNumValues, int NumFrames,
                             double *aValues);

/* Streams. aScanList holds register addresses; *ScanRate is replaced with
   the rate the device uses. A read fills ScansPerRead scans of the input
   channels (stream-out entries of the scan list carry no data), scan after
   scan; every value of a scan the device had to skip is
   QVD_SKIPPED_SCAN_PLACEHOLDER, in its place. The backlogs are the scans
   still waiting in the device and in the library after the read. */
#define QVD_SKIPPED_SCAN_PLACEHOLDER -9999.0
#define QVD_STREAM_MAX_NUM_ADDRESSES 128
/* QVD_eStreamStart: starts a stream of NumAddresses (1 to
   QVD_STREAM_MAX_NUM_ADDRESSES) scan-list entries at *ScanRate scans per
   second, read ScansPerRead (at least 1) scans at a time.
   Codes: QVDE_INVALID_COUNT, QVDE_STREAM_TOO_MANY_ADDRESSES,
   QVDE_STREAM_INVALID_SCAN_RATE, QVDE_STREAM_ALREADY_RUNNING (the handle
   streams already), the device's refusals (QVDE_STREAM_SCAN_RATE_TOO_HIGH,
   QVDE_STREAM_ADDRESS_NOT_STREAMABLE, ...), QVDE_CONNECTION_FAILED (no
   stream channel).
   Threads: any; from a callback too. */
QVD_API int QVD_eStreamStart(int Handle, int ScansPerRead, int NumAddresses, const int *aScanList,
                             double *ScanRate);
/* QVD_eStreamRead: waits for the next ScansPerRead scans and copies them
   into aData (ScansPerRead x the input channels). After the last scans of
   a stream the device ended, a read gives placeholders and the reason.
   Codes: QVDE_STREAM_NOT_RUNNING, QVDE_NO_SCANS_RETURNED (the read timed
   out: QVD_STREAM_SCANS_RETURN, QVD_STREAM_RECEIVE_TIMEOUT_*),
   QVDE_STREAM_NO_OUTPUT_DATA (the scan list has no inputs),
   QVDE_STREAM_DEVICE_LOST, QVDE_STREAM_ENDED_BY_DEVICE,
   QVDE_STREAM_BURST_COMPLETE.
   Threads: any. From the stream's callback it never waits: without a
   whole read ready it returns QVDE_STREAM_NO_SCANS_READY at once. */
QVD_API int QVD_eStreamRead(int Handle, double *aData, int *DeviceScanBacklog,
                            int *LibraryScanBacklog);
/* QVD_eStreamStop: stops the handle's stream; a waiting read returns
   QVDE_STREAM_NOT_RUNNING, and no callback call begins after it returns.
   Without a stream of the handle it still tells the device to stop.
   Codes: the device's answer (a stream the device ended is stopped: 0).
   Threads: any; from the stream's callback too. */
QVD_API int QVD_eStreamStop(int Handle);
/* The stream callback: called on a library thread of the stream each time
   a whole read is ready, with the Arg it was set with. */
typedef void (*QVD_StreamReadCallback)(void *Arg);
/* QVD_SetStreamCallback: sets the running stream's callback (null: none).
   Returns once a call of the callback it replaces has ended, so that
   after it the old callback and Arg are no longer used; called from
   inside the callback, it returns at once.
   Codes: QVDE_STREAM_NOT_RUNNING.
   Threads: any; from the callback too (see above). */
QVD_API int QVD_SetStreamCallback(int Handle, QVD_StreamReadCallback Callback, void *Arg);
/* QVD_StreamBurst: starts a stream, collects NumScans (at least 1) scans
   into aData (NumScans x the input channels) and stops it.
   Codes: those of QVD_eStreamStart and QVD_eStreamRead.
   Threads: any; from a callback too, on a handle without a running stream
   (QVDE_STREAM_ALREADY_RUNNING otherwise). */
QVD_API int QVD_StreamBurst(int Handle, int NumAddresses, const int *aScanList, double *ScanRate,
                            unsigned int NumScans, double *aData);

/* Lookups and conversions: no device needed, no device traffic. All of
   them: Threads: any; from a callback too. */

/* QVD_NameToAddress: the address and data type (Type may be null) of a
   register name; for an unknown one QVD_INVALID_NAME_ADDRESS and -1.
   Codes: QVDE_INVALID_NAME. */
QVD_API int QVD_NameToAddress(const char *Name, int *Address, int *Type);
/* QVD_NamesToAddresses: QVD_NameToAddress for NumFrames (1 to 1024) names
   (aTypes may be null); every name is looked up.
   Codes: QVDE_INVALID_COUNT; the first name's failure, if any. */
QVD_API int QVD_NamesToAddresses(int NumFrames, const char *const *aNames, int *aAddresses,
                                 int *aTypes);
/* QVD_LookupConstantValue: the value of a named constant of the map in a
   scope (a register name or a constant group).
   Codes: QVDE_INVALID_CONSTANT. */
QVD_API int QVD_LookupConstantValue(const char *Scope, const char *ConstantName,
                                    double *ConstantValue);
/* QVD_LookupConstantName: the name of a constant's value in a scope, into
   ConstantName, which must hold QVD_MAX_NAME_SIZE bytes (empty when none).
   Codes: QVDE_INVALID_CONSTANT. */
QVD_API int QVD_LookupConstantName(const char *Scope, double ConstantValue, char *ConstantName);
/* QVD_ErrorToString: the text of a result code, from the error table in
   force (QVD_ERROR_CONSTANTS_FILE), into ErrorString, which must hold
   QVD_MAX_NAME_SIZE bytes.
   Codes: QVDE_INVALID_VALUE for a code the table lacks (the text then
   says so). */
QVD_API int QVD_ErrorToString(int ErrorCode, char *ErrorString);
/* QVD_ErrorToName: the name of a result code ("QVDE_INVALID_NAME"), from
   the same table, into ErrorName, which must hold QVD_MAX_NAME_SIZE bytes.
   Codes: QVDE_INVALID_VALUE for a code the table lacks (the name is then
   empty). */
QVD_API int QVD_ErrorToName(int ErrorCode, char *ErrorName);
/* QVD_NumberToIP: an IPv4 address as a number to dotted text, into
   IPv4String, which must hold QVD_IPv4_STRING_SIZE bytes.
   Codes: only QVDE_NULL_POINTER. */
QVD_API int QVD_NumberToIP(unsigned int Number, char *IPv4String);
/* QVD_IPToNumber: dotted IPv4 text to its number.
   Codes: QVDE_INVALID_IPV4_TEXT. */
QVD_API int QVD_IPToNumber(const char *IPv4String, unsigned int *Number);
/* QVD_ByteArrayToFLOAT32: NumFloats big-endian float32 values, as the
   device sends them, from 16-bit register RegisterOffset of aBytes on.
   Codes: QVDE_INVALID_COUNT (a negative offset or count). */
QVD_API int QVD_ByteArrayToFLOAT32(const unsigned char *aBytes, int RegisterOffset, int NumFloats,
                                   float *aFLOAT32);

/* Reconnection. While a handle's device is gone its calls return
   QVDE_RECONNECT_FAILED; the library reconnects it by itself, at each call
   and about every 100 ms on a thread of its own (QVD_AUTO_RECONNECT_STICKY_*
   say to what). */
typedef void (*QVD_ReconnectCallback)(int Handle);
/* QVD_RegisterDeviceReconnectCallback: Callback runs after each
   reconnection of the handle, on a library thread, never inside a library
   call of the program and holding no library lock, so it may call the
   library on Handle. A null Callback unregisters; so does QVD_Close,
   after which no callback of the handle begins.
   Codes: QVDE_INVALID_HANDLE.
   Threads: any; from a callback too. */
QVD_API int QVD_RegisterDeviceReconnectCallback(int Handle, QVD_ReconnectCallback Callback);

/* Thermocouples. QVD_TCVoltsToTemp: the temperature (kelvin) into
   *pTCTempK of a thermocouple of type TCType (QVD_tt*) giving TCVolts with
   its cold junction at CJTempK.
   Codes: QVDE_TC_TYPE_UNKNOWN, QVDE_TC_TYPE_NOT_SUPPORTED,
   QVDE_TC_VOLTS_OUT_OF_RANGE, QVDE_TC_CJ_TEMP_OUT_OF_RANGE.
   Threads: any; from a callback too. No device needed. */
#define QVD_ttB 6001
#define QVD_ttE 6002
#define QVD_ttJ 6003
#define QVD_ttK 6004
#define QVD_ttN 6005
#define QVD_ttR 6006
#define QVD_ttS 6007
#define QVD_ttT 6008
#define QVD_ttC 6009
QVD_API int QVD_TCVoltsToTemp(int TCType, double TCVolts, double CJTempK, double *pTCTempK);

/* Library settings: the QVD_* parameters (README: Library settings), in
   force for the whole process from the next call that uses them. All of
   them: Threads: any; from a callback too. */

/* QVD_WriteLibraryConfigS: sets a numeric parameter. A number out of its
   range, or not a whole one, is refused and changes nothing.
   Codes: QVDE_INVALID_CONFIG_NAME, QVDE_INVALID_VALUE, QVDE_NOT_SUPPORTED
   (a parameter that cannot be written). */
QVD_API int QVD_WriteLibraryConfigS(const char *Parameter, double Value);
/* QVD_WriteLibraryConfigStringS: sets a text parameter (a file name); a
   constants file is loaded at once.
   Codes: QVDE_INVALID_CONFIG_NAME, QVDE_CONSTANTS_FILE_INVALID (the one in
   force stays). */
QVD_API int QVD_WriteLibraryConfigStringS(const char *Parameter, const char *String);
/* QVD_ReadLibraryConfigS: a numeric parameter's value.
   Codes: QVDE_INVALID_CONFIG_NAME. */
QVD_API int QVD_ReadLibraryConfigS(const char *Parameter, double *Value);
/* QVD_ReadLibraryConfigStringS: a text parameter into String, which must
   hold QVD_MAX_NAME_SIZE bytes.
   Codes: QVDE_INVALID_CONFIG_NAME, QVDW_STRING_TRUNCATED. */
QVD_API int QVD_ReadLibraryConfigStringS(const char *Parameter, char *String);
/* QVD_GetHostTick: microseconds from a monotonic clock (not a result
   code). */
QVD_API long long QVD_GetHostTick(void);
/* QVD_Log: adds String to the debug log at Level, as QVD_DEBUG_LOG_MODE
   and QVD_DEBUG_LOG_LEVEL say.
   Codes: only QVDE_NULL_POINTER. */
QVD_API int QVD_Log(int Level, const char *String);

#ifdef __cplusplus
}
#endif

#endif /* QUVANEM_H */
