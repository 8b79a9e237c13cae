/*
 * Turns the bench's wiring and the device's own drive into levels and edges that can be asked for
 * at a tick. The constructor groups joined lines into nets, and later queries evaluate a net from
 * its outside events or generator and from the latches, waveforms and sequences on it. Changes of
 * the drive go through Changing and Changed, so that watches first consume edges under the old
 * drive and then note the jump to the new one. LevelsAt keeps its last answer until the earliest
 * next change, and Changed discards it.
 */
#include "lines.h"

#include <algorithm>
#include <cmath>

#include "model_table.h"

namespace qvd::device {

namespace {

// One bit per digital line; the shift is defined while kNumDio stays below 32.
constexpr uint32_t kAllLines = (1u << Bench::kNumDio) - 1;

// Calls f with each set bit's index, lowest first: 0b10100 gives f(2), then f(4). The loop
// condition also keeps zero from __builtin_ctz, whose result is undefined there.
template <typename F>
void ForEachBit(uint32_t bits, F f) {
  while (bits) {
    f(__builtin_ctz(bits));
    bits &= bits - 1;
  }
}

}  // namespace

// With start 100, rise 0, width 3, period 10 and count 2, the line is high at ticks 100 to 102 and
// 110 to 112, and low from 113 on.
int Waveform::LevelAt(Tick t) const {
  if (width <= 0) return 0;
  const Tick u = t - start - rise;
  if (u < 0) return 0;
  const Tick k = u / period;
  if (count && static_cast<uint64_t>(k) >= count) return 0;
  return u - k * period < width ? 1 : 0;
}

Tick Waveform::NextEdge(Tick after) const {
  if (width <= 0) return kNever;
  const Tick first = start + rise;
  if (after < first) return first;
  if (width >= period) return kNever;  // high for good
  const Tick u = after - first;
  const Tick k = u / period;
  if (count && static_cast<uint64_t>(k) >= count) return kNever;
  // Inside a pulse the next edge is its fall. With first 100, width 3 and period 10, asking after
  // 102 gives 103, and asking after 103 goes on to the rise at 110.
  if (u - k * period < width) return first + k * period + width;
  if (count && static_cast<uint64_t>(k + 1) >= count) return kNever;
  return first + (k + 1) * period;
}

// A pulse counts once its falling edge is reached: with pulses at 100 and 110 of width 3, tick 112
// gives 1 and tick 113 gives 2.
uint64_t Waveform::PulsesDone(Tick t) const {
  if (width <= 0 || width >= period) return 0;
  const Tick u = t - start - rise;
  if (u < 0) return 0;
  const Tick k = u / period;
  const uint64_t done = static_cast<uint64_t>(k) + (u - k * period >= width ? 1 : 0);
  return count ? std::min(done, count) : done;
}

int Sequence::LevelAt(Tick t) const {
  // Finds the first change later than t, so the entry before it is in force; a change at exactly t
  // already counts, and of several at one time the last holds.
  auto it = std::upper_bound(changes.begin(), changes.end(), t,
                             [](Tick x, const std::pair<Tick, int>& c) { return x < c.first; });
  return it == changes.begin() ? before : std::prev(it)->second;
}

Tick Sequence::NextEdge(Tick after) const {
  auto it = std::upper_bound(changes.begin(), changes.end(), after,
                             [](Tick x, const std::pair<Tick, int>& c) { return x < c.first; });
  return it == changes.end() ? kNever : it->first;
}

uint64_t Waveform::RisesBy(Tick t) const {
  if (width <= 0 || t < start + rise) return 0;
  if (width >= period) return 1;
  // The rise at the first pulse is number 1: with first 100 and period 10, t = 110 gives 10 / 10 +
  // 1 = 2.
  const uint64_t k = static_cast<uint64_t>((t - start - rise) / period) + 1;
  return count ? std::min(k, count) : k;
}

Lines::Lines(const Bench& bench, Model model) : digital_(kAllLines & ~RowOf(model).analog_lines) {
  for (int& n : net_of_) n = -1;
  for (int i = 0; i < Bench::kNumDio; ++i) {
    if (net_of_[i] >= 0) continue;
    Net net;
    net.lines = bench.Net(model, i);
    ForEachBit(net.lines, [&](int line) {
      // The net is appended after this loop, so the present size is the index it will get.
      net_of_[line] = static_cast<int>(nets_.size());
      if (bench.InputLevel(line) >= 0) {
        net.input = line;
        net.held = bench.InputLevel(line);
      }
      if (bench.Generator(line)) {
        net.input = line;
        // The pointer is kept, not a copy of the signal, so the generator must outlive this
        // object.
        net.gen = bench.Generator(line);
      }
    });
    for (const DigitalEvent& e : bench.events()) {
      if (!(net.lines >> e.line & 1u)) continue;
      net.input = e.line;  // the bench allows one driven line per net
      // Milliseconds become ticks at 80000 each, so 0.5 ms is tick 40000. The searches over events
      // need them in time order.
      net.events.push_back({std::llround(e.at_ms * (kTicksPerSecond / 1000)), e.level});
    }
    nets_.push_back(std::move(net));
  }
  nets_.shrink_to_fit();  // a device of many among 256: no spare capacity
}

int Lines::External(const Net& n, Tick t) const {
  if (n.input < 0) return -1;
  auto it = std::upper_bound(n.events.begin(), n.events.end(), t,
                             [](Tick x, const std::pair<Tick, int>& e) { return x < e.first; });
  if (!n.gen) return it == n.events.begin() ? n.held : std::prev(it)->second;
  // An event overrides the generator until the generator's next edge: with an event at 50 and that
  // edge at 80, tick 60 has the event's level and tick 80 the generator's.
  if (it != n.events.begin() && n.gen->NextEdge(std::prev(it)->first) > t)
    return std::prev(it)->second;
  return n.gen->LevelAt(t);
}

// A sequence takes precedence over a waveform, and a waveform over the latch. OwnNextEdge must
// keep the same order.
int Lines::OwnLevel(int line, Tick t) const {
  if (sequenced_ >> line & 1u) return seq_[line].LevelAt(t);
  return shaped_ >> line & 1u ? wave_[line].LevelAt(t) : latches_ >> line & 1u;
}

Tick Lines::OwnNextEdge(int line, Tick after) const {
  if (sequenced_ >> line & 1u) return seq_[line].NextEdge(after);
  return shaped_ >> line & 1u ? wave_[line].NextEdge(after) : kNever;
}

int Lines::NetLevel(const Net& n, Tick t) const {
  const int outside = External(n, t);
  if (outside >= 0) return outside;
  // Low wins: an output that drives low sinks the whole net.
  int level = 1;
  ForEachBit(n.lines & (outputs_ | shaped_ | sequenced_), [&](int line) {
    if (!OwnLevel(line, t)) level = 0;
  });
  return level;
}

// Gives the next time at which the level may change, not that it does: another output may still
// hold the net low. Note drops the times without a change.
Tick Lines::NextChange(const Net& n, Tick after) const {
  Tick next = kNever;
  if (n.input >= 0) {
    auto it = std::upper_bound(n.events.begin(), n.events.end(), after,
                               [](Tick x, const std::pair<Tick, int>& e) { return x < e.first; });
    if (it != n.events.end()) next = it->first;
    if (n.gen) next = std::min(next, n.gen->NextEdge(after));
    if (External(n, after) >= 0) return next;  // the device's outputs do not show
  }
  ForEachBit(n.lines & (shaped_ | sequenced_),
             [&](int line) { next = std::min(next, OwnNextEdge(line, after)); });
  return next;
}

uint32_t Lines::LevelsAt(Tick t) {
  // The cached word also answers later times before the earliest next change; a time before
  // cache_from_ is computed afresh.
  if (t >= cache_from_ && t < cache_until_) return cache_;
  uint32_t in = 0;
  Tick until = kNever;
  for (const Net& n : nets_) {
    if (NetLevel(n, t)) in |= n.lines;
    until = std::min(until, NextChange(n, t));
  }
  const uint32_t timed = shaped_ | sequenced_;
  uint32_t own = latches_ & ~timed;
  ForEachBit(timed, [&](int line) {
    if (OwnLevel(line, t)) own |= 1u << line;
    until = std::min(until, OwnNextEdge(line, t));
  });
  const uint32_t driven = outputs_ | timed;
  // A driven line shows its own drive, even where its net is at another level. Lines that are not
  // digital read 0.
  cache_ = ((own & driven) | (in & ~driven)) & digital_;
  cache_from_ = t;
  cache_until_ = until;
  return cache_;
}

void Lines::SetOutputs(uint32_t outputs, uint32_t latches, Tick at) {
  Changing(at);
  outputs_ = outputs & digital_;
  latches_ = latches & digital_;
  Changed(at);
}

void Lines::Drive(int line, int level, Tick at) {
  // The range test comes first, as the shift and the array index rely on it.
  if (line < 0 || line >= Bench::kNumDio || !(digital_ >> line & 1u)) return;
  Changing(at);
  Net& n = nets_[net_of_[line]];
  n.input = line;
  // Usually last; after events of the same time, so that the last drive holds.
  auto it = n.events.end();
  while (it != n.events.begin() && std::prev(it)->first > at) --it;
  n.events.insert(it, {at, level ? 1 : 0});
  Changed(at);
}

void Lines::SetWaveform(int line, const Waveform* w, Tick at) {
  if (line < 0 || line >= Bench::kNumDio || !(digital_ >> line & 1u)) return;
  Changing(at);
  if (w) {
    wave_[line] = *w;
    shaped_ |= 1u << line;
  } else {
    shaped_ &= ~(1u << line);
  }
  Changed(at);
}

void Lines::SetSequence(int line, const Sequence* s, Tick at) {
  if (line < 0 || line >= Bench::kNumDio || !(digital_ >> line & 1u)) return;
  Changing(at);
  if (s) {
    seq_[line] = *s;
    sequenced_ |= 1u << line;
  } else {
    // Unlike a waveform, a sequence owns a vector, so it is emptied as well as switched off.
    seq_[line] = Sequence();
    sequenced_ &= ~(1u << line);
  }
  Changed(at);
}

void Lines::Changing(Tick at) {
  // Edges the watches have not seen yet come before the change's own.
  for (Watch* w : watches_) Advance(w, at);
}

void Lines::Changed(Tick at) {
  // No time from 0 on lies before -1, so the next LevelsAt recomputes.
  cache_until_ = -1;
  for (Watch* w : watches_) {
    // A watch may already be past the change; its edge is then noted at its own time, so its times
    // do not go back.
    const Tick t = std::max(at, w->time);
    Note(w, t, NetLevel(nets_[w->net], t));
  }
}

// The line must be a valid index. The counting flag is left as the caller set it, and the watch
// must stay alive until Detach, because its address is kept.
void Lines::Attach(Watch* w, int line, Tick from) {
  w->net = net_of_[line];
  w->time = from;
  w->level = NetLevel(nets_[w->net], from);
  w->made.clear();
  w->rising = 0;
  if (std::find(watches_.begin(), watches_.end(), w) == watches_.end()) watches_.push_back(w);
}

void Lines::Detach(Watch* w) {
  watches_.erase(std::remove(watches_.begin(), watches_.end(), w), watches_.end());
}

bool Lines::Step(Watch* w, Tick until) {
  const Net& n = nets_[w->net];
  const Tick c = w->time < until ? NextChange(n, w->time) : kNever;
  if (c > until) {
    w->time = std::max(w->time, until);
    return false;
  }
  w->time = c;
  Note(w, c, NetLevel(n, c));
  return true;
}

void Lines::Note(Watch* w, Tick at, int level) {
  if (level == w->level) return;
  w->level = level;
  if (!w->counting)
    w->made.push_back({at, level});
  else if (level)
    ++w->rising;
}

// False leaves the stretch to Step. The time reached is just before the next event, so that Step
// handles the event itself.
bool Lines::Skip(Watch* w, Tick until) {
  const Net& n = nets_[w->net];
  const Tick a = w->time;
  if (a >= until || (!n.gen && External(n, a) >= 0)) return false;
  // Up to the tick before the outside next takes over.
  Tick b = until;
  auto it = std::upper_bound(n.events.begin(), n.events.end(), a,
                             [](Tick x, const std::pair<Tick, int>& e) { return x < e.first; });
  if (it != n.events.end()) b = std::min(b, it->first - 1);
  if (b <= a) return false;
  if (n.gen) return SkipGenerated(w, a, b);
  // The device's drive stays as it is up to `until` (Changing moves the
  // watches before any change of it).
  if (n.lines & sequenced_) return false;  // timed levels: edge by edge
  const uint32_t shaped = n.lines & shaped_;
  int level = 1;
  uint64_t rises = 0;
  if (n.lines & outputs_ & ~shaped_ & ~latches_) {
    level = 0;  // a latch holds the net low
  } else if (shaped & (shaped - 1)) {
    return false;  // two waveforms: edge by edge
  } else if (shaped) {
    const Waveform& wave = wave_[__builtin_ctz(shaped)];
    level = wave.LevelAt(b);
    // With rises at 100, 110 and 120, going from 102 to 125 counts 3 - 1 = 2; an edge at a itself
    // is not counted again.
    rises = wave.RisesBy(b) - wave.RisesBy(a);
  }
  w->rising += rises;
  w->time = b;
  w->level = level;
  return true;
}

bool Lines::SkipGenerated(Watch* w, Tick a, Tick b) {
  const Net& n = nets_[w->net];
  auto it = std::upper_bound(n.events.begin(), n.events.end(), a,
                             [](Tick x, const std::pair<Tick, int>& e) { return x < e.first; });
  // An event's level still holds: edge by edge until the generator takes over.
  if (it != n.events.begin() && n.gen->NextEdge(std::prev(it)->first) > a) return false;
  uint64_t rises;
  if (!n.gen->Rises(a, b, &rises)) return false;
  w->rising += rises;
  w->time = b;
  w->level = n.gen->LevelAt(b);
  return true;
}

void Lines::Advance(Watch* w, Tick until) {
  // Skip takes the long stretches and Step the single changes between them, until Step finds none
  // left.
  while ((w->counting && Skip(w, until)) || Step(w, until)) {
  }
}

uint64_t Lines::Rising(Watch* w, Tick until) {
  Advance(w, until);
  return w->rising;
}

Tick Lines::PredictEdge(const Watch& w, uint64_t n, bool rising_only, Tick until) const {
  if (n == 0) return w.time;
  // Edges already queued come first, and n is a local copy, so counting it down leaves the watch
  // alone.
  for (const auto& e : w.made) {
    if (e.first > until) return kNever;
    if ((!rising_only || e.second) && --n == 0) return e.first;
  }
  // As Step would go: change by change, from where the watch is.
  const Net& net = nets_[w.net];
  int level = w.level;
  int changes = 0;
  for (Tick t = w.time; t < until;) {
    t = NextChange(net, t);
    if (t == kNever || t > until) break;
    if (++changes > kPredictChanges) return t;
    const int now = NetLevel(net, t);
    if (now == level) continue;
    level = now;
    if ((!rising_only || now) && --n == 0) return t;
  }
  return kNever;
}

bool Lines::NextEdge(Watch* w, Tick until, bool rising_only, Tick* at) {
  for (;;) {
    // Step queues an edge through Note and this loop takes it out on the next pass. Queued edges
    // beyond `until` stay for a later call. A counting watch queues none, so this is for the other
    // kind.
    while (!w->made.empty() && w->made.front().first <= until) {
      const auto e = w->made.front();
      w->made.pop_front();
      if (!rising_only || e.second) {
        *at = e.first;
        return true;
      }
    }
    if (!Step(w, until)) return false;
  }
}

}  // namespace qvd::device
