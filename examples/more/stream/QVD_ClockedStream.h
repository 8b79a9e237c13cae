/*
 * QVD_ClockedStream.h - a stream clocked by edges on the external clock
 * input, fed by a counted pulse train on DIO0, as the demonstration and the
 * test of it run it.
 */
#ifndef QVD_CLOCKED_STREAM_H
#define QVD_CLOCKED_STREAM_H

// The constants of one program's run.
struct ClockedStream {
  double receiveTimeoutMs;    // QVD_STREAM_RECEIVE_TIMEOUT_MS
  double transfersPerSecond;  // QVD_STREAM_TRANSFERS_PER_SECOND; 0: left as it is
  int writeConfiguration;     // the common configuration, without the clock item
  int numPulses;
  int pulseRateHz;  // printed only: divisor 8 and the roll value set it
  int rollValue;
  int pulsesAfterStart;  // start the pulse train only once the stream runs
  double scanRate;       // requested
  int scansPerRead;
  int numReads;  // attempts, whatever each one returns
  int blankLineBeforeBatch;
};

void SetupExternalClock(int handle);
void StartPulseOutput(int handle, int numPulses, int pulseRateHz, int rollValue);
void RunClockedStream(int handle, const ClockedStream* run);

#endif
