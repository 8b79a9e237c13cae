/*
 * QuvaneM.h - host library for Quvane N-series data-acquisition devices.
 *
 * Every function returns a result code: 0 success, 200..399 a warning,
 * anything else an error. QVD_ErrorToString gives the text of any code.
 * Register values cross this interface as doubles.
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
   Names and texts: QVD_ErrorToString. */
#include "QuvaneM_codes.h"

/* Devices */
QVD_API int QVD_Open(int DeviceType, int ConnectionType, const char *Identifier, int *Handle);
QVD_API int QVD_OpenS(const char *DeviceType, const char *ConnectionType, const char *Identifier,
                      int *Handle);
QVD_API int QVD_Close(int Handle);
QVD_API int QVD_CloseAll(void);
QVD_API int QVD_GetHandleInfo(int Handle, int *DeviceType, int *ConnectionType, int *SerialNumber,
                              int *IPAddress, int *Port, int *MaxBytesPerMB);
/* Probes the interfaces side by side, each within its open timeout (USB:
   its send/receive timeout); one that does not give the registers in time
   is left out. */
QVD_API int QVD_ListAllExtended(int DeviceType, int ConnectionType, int NumAddresses,
                                const int *aAddresses, const int *aNumRegs, int MaxNumFound,
                                int *NumFound, int *aDeviceTypes, int *aConnectionTypes,
                                int *aSerialNumbers, int *aIPAddresses, unsigned char *aBytes);

/* Registers */
QVD_API int QVD_read_by_name(int Handle, const char *Name, double *Value);
QVD_API int QVD_eWriteName(int Handle, const char *Name, double Value);
QVD_API int QVD_multi_read_by_name(int Handle, int NumFrames, const char *const *aNames,
                                   double *aValues, int *ErrorAddress);
QVD_API int QVD_multi_write_by_name(int Handle, int NumFrames, const char *const *aNames,
                                    const double *aValues, int *ErrorAddress);
QVD_API int QVD_read_by_address(int Handle, int Address, int Type, double *Value);
QVD_API int QVD_write_by_address(int Handle, int Address, int Type, double Value);
QVD_API int QVD_multi_read_by_address(int Handle, int NumFrames, const int *aAddresses,
                                      const int *aTypes, double *aValues, int *ErrorAddress);
QVD_API int QVD_multi_write_by_address(int Handle, int NumFrames, const int *aAddresses,
                                       const int *aTypes, const double *aValues, int *ErrorAddress);
QVD_API int QVD_names_batch_demo(int Handle, int NumFrames, const char *const *aNames,
                                 const int *aWrites, const int *aNumValues, double *aValues,
                                 int *ErrorAddress);
QVD_API int QVD_addresses_batch_demo(int Handle, int NumFrames, const int *aAddresses,
                                     const int *aTypes, const int *aWrites, const int *aNumValues,
                                     double *aValues, int *ErrorAddress);
QVD_API int QVD_read_by_nameArray(int Handle, const char *Name, int NumValues, double *aValues,
                                  int *ErrorAddress);
QVD_API int QVD_eWriteNameArray(int Handle, const char *Name, int NumValues, const double *aValues,
                                int *ErrorAddress);
QVD_API int QVD_read_by_nameByteArray(int Handle, const char *Name, int NumBytes, char *aBytes,
                                      int *ErrorAddress);
QVD_API int QVD_eWriteNameByteArray(int Handle, const char *Name, int NumBytes, const char *aBytes,
                                    int *ErrorAddress);
/* String must hold QVD_STRING_MAX_SIZE + 1 bytes. */
QVD_API int QVD_eReadNameString(int Handle, const char *Name, char *String);
QVD_API int QVD_eWriteNameString(int Handle, const char *Name, const char *String);

/* Packets */
QVD_API int QVD_WriteRaw(int Handle, const unsigned char *Data, int NumBytes);
QVD_API int QVD_ReadRaw(int Handle, unsigned char *Data, int NumBytes);
QVD_API int QVD_AddressesToMBFB(int MaxBytesPerMBFB, const int *aAddresses, const int *aTypes,
                                const int *aWrites, const int *aNumValues, const double *aValues,
                                int *NumFrames, unsigned char *aMBFBCommand);
/* aMBFB holds the command and receives the reply: it must hold 8 bytes plus
   two for every register the command reads. */
QVD_API int QVD_MBFBComm(int Handle, unsigned char UnitID, unsigned char *aMBFB, int *ErrorAddress);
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
QVD_API int QVD_eStreamStart(int Handle, int ScansPerRead, int NumAddresses, const int *aScanList,
                             double *ScanRate);
QVD_API int QVD_eStreamRead(int Handle, double *aData, int *DeviceScanBacklog,
                            int *LibraryScanBacklog);
QVD_API int QVD_eStreamStop(int Handle);
/* Called on a library thread each time a whole read is ready; a read
   inside the callback returns at once. No call begins after
   QVD_eStreamStop returns; the callback may stop the stream itself.
   Setting another callback, or none, returns once a call of the old one in
   progress has ended (at once from inside the callback). */
typedef void (*QVD_StreamReadCallback)(void *Arg);
QVD_API int QVD_SetStreamCallback(int Handle, QVD_StreamReadCallback Callback, void *Arg);
/* Starts, collects NumScans scans into aData (NumScans x input channels
   values) and stops. */
QVD_API int QVD_StreamBurst(int Handle, int NumAddresses, const int *aScanList, double *ScanRate,
                            unsigned int NumScans, double *aData);

/* Lookups and conversions (no device needed) */
QVD_API int QVD_NameToAddress(const char *Name, int *Address, int *Type);
QVD_API int QVD_NamesToAddresses(int NumFrames, const char *const *aNames, int *aAddresses,
                                 int *aTypes);
QVD_API int QVD_LookupConstantValue(const char *Scope, const char *ConstantName,
                                    double *ConstantValue);
/* ConstantName must hold QVD_MAX_NAME_SIZE bytes. */
QVD_API int QVD_LookupConstantName(const char *Scope, double ConstantValue, char *ConstantName);
/* ErrorString must hold QVD_MAX_NAME_SIZE bytes. */
QVD_API int QVD_ErrorToString(int ErrorCode, char *ErrorString);
/* IPv4String must hold QVD_IPv4_STRING_SIZE bytes. */
QVD_API int QVD_NumberToIP(unsigned int Number, char *IPv4String);
QVD_API int QVD_IPToNumber(const char *IPv4String, unsigned int *Number);
/* Big-endian register bytes, as the device sends them, to floats. */
QVD_API int QVD_ByteArrayToFLOAT32(const unsigned char *aBytes, int RegisterOffset, int NumFloats,
                                   float *aFLOAT32);

/* Reconnection. While a handle's device is gone its calls return
   QVDE_RECONNECT_FAILED; the library reconnects it by itself, at each call
   and about every 100 ms on a thread of its own (QVD_AUTO_RECONNECT_STICKY_*
   say to what). Callback then runs on a library thread, never inside a
   library call of the program and holding no library lock, so it may call
   the library on Handle. A null Callback unregisters; so does QVD_Close,
   after which no callback of the handle begins. QVDE_INVALID_HANDLE for a
   handle that is not open. */
typedef void (*QVD_ReconnectCallback)(int Handle);
QVD_API int QVD_RegisterDeviceReconnectCallback(int Handle, QVD_ReconnectCallback Callback);

/* Thermocouples: the temperature (kelvin) of a thermocouple of type TCType
   giving TCVolts with its cold junction at CJTempK. */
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

/* Library. A number out of a parameter's range, or not a whole one, is
   refused with QVDE_INVALID_VALUE and changes nothing. */
QVD_API int QVD_WriteLibraryConfigS(const char *Parameter, double Value);
QVD_API int QVD_WriteLibraryConfigStringS(const char *Parameter, const char *String);
QVD_API int QVD_ReadLibraryConfigS(const char *Parameter, double *Value);
/* String must hold QVD_MAX_NAME_SIZE bytes. */
QVD_API int QVD_ReadLibraryConfigStringS(const char *Parameter, char *String);
/* Microseconds from a monotonic clock. */
QVD_API long long QVD_GetHostTick(void);
QVD_API int QVD_Log(int Level, const char *String);

#ifdef __cplusplus
}
#endif

#endif /* QUVANEM_H */
