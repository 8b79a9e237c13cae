// The digital lines as nets over time. The bench's wires join lines into
// nets; a net's level is what a bench input or event drives onto it, else
// low when any device output on it is low, else high (pulled up). Device
// outputs are the lines' latches, which commands set, and the waveforms of
// the extended features, which are functions of time. Times are core ticks
// (80 MHz) since the device's start.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include "qvd/device/bench.h"
#include "signals.h"

namespace qvd::device {

using Tick = int64_t;
constexpr Tick kNever = std::numeric_limits<Tick>::max();
constexpr Tick kTicksPerSecond = 80000000;

// A line driven high for `width` ticks, every `period` ticks from
// start + rise on; count 0: for ever, else that many pulses, then low.
struct Waveform {
  Tick start = 0;
  Tick rise = 0;
  Tick width = 0;
  Tick period = 1;
  uint64_t count = 0;

  int LevelAt(Tick t) const;
  Tick NextEdge(Tick after) const;  // the first edge later than `after`, or kNever
  uint64_t PulsesDone(Tick t) const;
  // Rising edges at or before t, counting one at start + rise as if the
  // line were low before: differences of two times at or after start
  // count the edges between them exactly.
  uint64_t RisesBy(Tick t) const;
};

// A line driven through timed levels (a serial port's frames, bit by bit):
// `before` until the first change, then each change's level from its time.
struct Sequence {
  int before = 1;
  std::vector<std::pair<Tick, int>> changes;  // in time order

  int LevelAt(Tick t) const;
  Tick NextEdge(Tick after) const;  // the first change later than `after`, or kNever
};

class Lines {
 public:
  // Follows one net's level, edge by edge.
  struct Watch {
    int net = -1;
    Tick time = 0;  // level known up to here
    int level = 1;
    // Edges that changes of the device's outputs made, at their times.
    std::deque<std::pair<Tick, int>> made;
    // A counting watch keeps no edges, only the number of rising ones.
    bool counting = false;
    uint64_t rising = 0;
  };

  Lines(const Bench& bench, Model model);

  // The lines that are digital on this model.
  uint32_t digital() const { return digital_; }

  uint32_t outputs() const { return outputs_; }
  uint32_t latches() const { return latches_; }
  // The device's own drive, from `at` on: which lines are outputs and
  // the levels their latches hold.
  void SetOutputs(uint32_t outputs, uint32_t latches, Tick at);
  // A waveform drives the line in place of its latch; null: none.
  void SetWaveform(int line, const Waveform* w, Tick at);
  // A sequence drives the line in place of its latch or waveform; null: none.
  void SetSequence(int line, const Sequence* s, Tick at);

  // Every line's level at t, a bit per line: an output's own drive, an
  // input's net. Cheapest when asked at times that do not go back.
  uint32_t LevelsAt(Tick t);
  // Drives the line's net from outside from `at` on, as a bench event at
  // that time would (later bench events still come at their times).
  void Drive(int line, int level, Tick at);

  // Watches the net of `line` from `from` on, until Detach.
  void Attach(Watch* w, int line, Tick from);
  void Detach(Watch* w);
  // The watched net's next edge up to `until` (only rising ones, or
  // both): true and its time in *at, or false with the watch moved to
  // `until`.
  bool NextEdge(Watch* w, Tick until, bool rising_only, Tick* at);
  // Where the watched net's n-th edge from here on (only rising ones, or
  // both) will be, were the device's outputs to stay as they are: its
  // time, or kNever when it is not by `until`. Moves nothing. It looks
  // kPredictChanges changes ahead at most, so that a fast clock costs a
  // bounded time: beyond them it gives the last one's time, a time to ask again.
  static constexpr int kPredictChanges = 4096;
  Tick PredictEdge(const Watch& w, uint64_t n, bool rising_only, Tick until) const;
  // For a counting watch: its rising edges from Attach up to `until`. A
  // net that one waveform drives is counted in one step, however fast.
  uint64_t Rising(Watch* w, Tick until);

 private:
  struct Net {
    uint32_t lines = 0;
    int input = -1;  // the line a bench input or event drives, -1 none
    int held = -1;   // that input's level before its first event
    std::vector<std::pair<Tick, int>> events;
    // A bench generator that drives it in place of `held`; an event's
    // level holds until the generator's next edge.
    const DigitalSignal* gen = nullptr;
  };

  int NetLevel(const Net& n, Tick t) const;
  // A driven line's own level, and its next change, by what drives it.
  int OwnLevel(int line, Tick t) const;
  Tick OwnNextEdge(int line, Tick after) const;
  int External(const Net& n, Tick t) const;  // -1: not driven from outside
  Tick NextChange(const Net& n, Tick after) const;
  // Moves the watch to the net's next change up to `until`, noting an
  // edge there; false when there is none.
  bool Step(Watch* w, Tick until);
  // Moves a counting watch over a stretch with no change from outside in
  // one step, when the net's level there is known in closed form.
  bool Skip(Watch* w, Tick until);
  // The same over a stretch where a generator alone drives the net.
  bool SkipGenerated(Watch* w, Tick a, Tick b);
  void Advance(Watch* w, Tick until);
  void Note(Watch* w, Tick at, int level);  // an edge the watch sees
  void Changing(Tick at);                   // before a change of the device's outputs
  void Changed(Tick at);                    // after it

  const uint32_t digital_;
  std::vector<Net> nets_;
  int net_of_[Bench::kNumDio];
  uint32_t outputs_ = 0;
  uint32_t latches_ = 0;
  uint32_t shaped_ = 0;  // lines a waveform drives
  Waveform wave_[Bench::kNumDio];
  uint32_t sequenced_ = 0;  // lines a sequence drives
  Sequence seq_[Bench::kNumDio];
  std::vector<Watch*> watches_;
  // LevelsAt's last answer holds for [cache_from_, cache_until_).
  uint32_t cache_ = 0;
  Tick cache_from_ = 0, cache_until_ = -1;
};

}  // namespace qvd::device
