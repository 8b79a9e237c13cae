/*
 * QVD_StreamHelpers.h - what the stream programs share: making sure no
 * stream runs, the common stream configuration, read pacing, skipped-scan
 * reports, the one-scan print of a batch, and the plain input stream.
 *
 * Stream data: a read fills scans per read x input channels doubles, scan
 * after scan; every value of a scan the device had to skip is
 * SKIPPED_SCAN_PLACEHOLDER.
 */
#ifndef QVD_STREAM_HELPERS_H
#define QVD_STREAM_HELPERS_H

#include "QVD_Utilities.h"

// -9999.0: what the library stores in every value of a skipped scan.
#define SKIPPED_SCAN_PLACEHOLDER QVD_SKIPPED_SCAN_PLACEHOLDER

// Items of SetupStreamConfiguration.
enum {
  STREAM_CONFIG_TRIGGER = 1,  // make sure the stream is not triggered
  STREAM_CONFIG_CLOCK = 2,    // make sure the stream runs on its internal clock
  // Only the trigger and clock items, each with its value on its own line.
  STREAM_CONFIG_SHORT = 4,
};

// Stops a stream that another run may have left going.
void DisableStreamIfEnabled(int handle);

// Prints and writes the stream configuration: the items asked for, then
// (full form) resolution, settling, range and negative channel, the last
// item closed by lineEnd. Any write that does not return 0 ends the process.
void SetupStreamConfiguration(int handle, int items, double range = 0.0,
                              const char* lineEnd = "\n");

// Milliseconds SleepBeforeStreamRead waits: most of one batch, less the more
// the library already holds. scanRate is the requested rate.
int StreamReadSleepMs(int scansPerRead, double scanRate, int libraryBacklog);
void SleepBeforeStreamRead(int scansPerRead, double scanRate, int libraryBacklog);

// Reports the placeholders among channels x scans values; returns how many
// values (not scans) were placeholders.
int CountSkippedScanValues(int channels, int scans, const double* buffer);

// Prints the backlogs and the first scansToPrint scans of a batch whose scan
// list is two plain channels, then SYSTEM_TIMER_20HZ and
// STREAM_DATA_CAPTURE_16 (the timer's low and high halves).
void HardcodedPrintScans(const char* const* names, const double* buffer, int scansToPrint,
                         int scansPerRead, int channels, int deviceBacklog, int libraryBacklog);

// Ten blocking reads of an internally clocked input stream, each reported
// with its backlogs and first scan.
void RunBasicStream(int handle, const char* const* names, int channels, int scansPerRead,
                    double scanRate);

#endif
