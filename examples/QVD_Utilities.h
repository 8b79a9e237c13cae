/*
 * QVD_Utilities.h - what every example program shares: checking library
 * results, thin checked wrappers of common calls, and device identity
 * printing.
 *
 * Result codes: 0 success, 200..399 warning, anything else error. The OrDie
 * routines end the process on an error (the two write wrappers on any
 * non-zero result); the OrWarn routines only report.
 */
#ifndef QVD_UTILITIES_H
#define QVD_UTILITIES_H

#include "QVD_WaitForEnter.h"
#include "QuvaneM.h"

// Stored in an error address before a multi-value call; the library leaves
// it alone unless it names a failing register.
#define NO_ERROR_ADDRESS -2

#if defined(__GNUC__)
#define QVD_PRINTF_LIKE(fmt_index) __attribute__((format(printf, fmt_index, fmt_index + 1)))
#else
#define QVD_PRINTF_LIKE(fmt_index)
#endif

// Checkers: description is a printf format (without line end) naming the call.
void CheckOrDie(int err, const char* description, ...) QVD_PRINTF_LIKE(2);
void CheckOrDieWithAddress(int err, int errAddress, const char* description, ...)
    QVD_PRINTF_LIKE(3);
void PrintIfError(int err, const char* description, ...) QVD_PRINTF_LIKE(2);
void PrintIfErrorWithAddress(int err, int errAddress, const char* description, ...)
    QVD_PRINTF_LIKE(3);

// Wrappers: one library call each, checked as their names say.
int OpenOrDie(int deviceType, int connectionType, const char* identifier);
void CloseOrDie(int handle);
double ReadNameOrDie(int handle, const char* name);
int GetAddressFromNameOrDie(const char* name);
void WriteNameOrDie(int handle, const char* name, double value);
void WriteNameBatchOrDie(int handle, int numFrames, const char* const* names, const double* values);
void ReadNameBatchOrWarn(int handle, int numFrames, const char* const* names, double* values);
void WriteNameArrayOrDie(int handle, const char* name, int numValues, const double* values);
void ReadNameArrayOrDie(int handle, const char* name, int numValues, double* values);
void WriteNameByteArrayOrDie(int handle, const char* name, int numBytes, const char* bytes);
void ReadNameByteArrayOrDie(int handle, const char* name, int numBytes, char* bytes);
void WriteLibraryConfigOrWarn(const char* parameter, double value);

// Reads one register and prints it, or why it could not be read; never ends
// the program.
void ReadAndPrint(int handle, const char* name);

// Constant names of the library's type numbers; static texts.
const char* NumberToDeviceType(int deviceType);
const char* NumberToConnectionType(int connectionType);

void PrintDeviceInfo(int deviceType, int connectionType, int serialNumber, int ipAddress, int port,
                     int maxBytesPerPacket);
void PrintDeviceInfoFromHandle(int handle);
int GetDeviceType(int handle);

#endif
