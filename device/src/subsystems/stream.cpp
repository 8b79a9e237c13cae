// The stream engine. Scans are made lazily, whenever anyone looks (a
// request, a take, a question about the next transfer), each at its own
// time: scan k of an internally clocked stream at t0 + k periods of the
// 80 MHz core clock, of an externally clocked one at every DIVISOR-th
// rising edge on CIO3. Since the buffer is only emptied by takes, a scan
// made late finds it as full as it would have been on time; scans that do
// not fit are dropped and counted, and a long gap costs only the scans
// that fit (stream-out positions advance arithmetically).
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "models.h"
#include "qvd/protocol/calibration.h"
#include "qvd/protocol/stream_frame.h"

namespace qvd::device {

namespace {

constexpr int kMaxAddresses = 128;
constexpr int kClockInput = 19;  // CIO3
constexpr int kClockExternal = 2;
constexpr int kTokenWords = static_cast<int>(proto::kStreamTokenSize / 4);

// The addresses of registers 0 to n-1 of a family, as the map places them:
// the first and the step to the next.
struct Block {
  Block(const Engine& e, const std::string& prefix, const std::string& suffix, int count)
      : first(e.Need(prefix + "0" + suffix).address),
        stride(e.Need(prefix + "1" + suffix).address - first),
        n(count) {
    if (stride <= 0) throw MapMismatch(prefix + "0" + suffix + " and on are out of order");
  }
  // The register's index in the block, or -1.
  int IndexOf(int address) const {
    const int i = (address - first) / stride;
    return address >= first && (address - first) % stride == 0 && i < n ? i : -1;
  }
  int first, stride, n;
};

class Stream : public StreamSubsystem {
 public:
  explicit Stream(Engine& e)
      : StreamSubsystem(e),
        out_(e.Peer<StreamOutSubsystem>("stream_out")),
        ef_(e.Peer<DioEfSubsystem>("dio_ef")),
        lines_(e.lines()),
        enable_(e.Need("STREAM_ENABLE")),
        rate_(e.Need("STREAM_SCANRATE_HZ")),
        num_addresses_(e.Need("STREAM_NUM_ADDRESSES")),
        settling_(e.Need("STREAM_SETTLING_US")),
        resolution_(e.Need("STREAM_RESOLUTION_INDEX")),
        num_scans_reg_(e.Need("STREAM_NUM_SCANS")),
        clock_source_(e.Need("STREAM_CLOCK_SOURCE")),
        divisor_reg_(e.Need("STREAM_EXTERNAL_CLOCK_DIVISOR")),
        trigger_(e.Need("STREAM_TRIGGER_INDEX")),
        buffer_size_(e.Need("STREAM_BUFFER_SIZE_BYTES")),
        host_scans_(e.Need("STREAM_HOST_SCANS_PER_READ")),
        host_transfers_(e.Need("STREAM_HOST_TRANSFERS_PER_SECOND")),
        scans_made_(e.Need("STREAM_SCANS_MADE")),
        dac_reg_{&e.Need("DAC0"), &e.Need("DAC1")},
        capture_reg_(e.Need("STREAM_DATA_CAPTURE_16")),
        ain_block_(e, "AIN", "", Bench::kNumAin),
        line_block_(e, "DIO", "", Bench::kNumDio),
        read_a_block_(e, "DIO", "_EF_READ_A", Bench::kNumDio),
        out_block_(e, "STREAM_OUT", "", StreamOutSubsystem::kChannels),
        states_{e.Need("FIO_STATE").address, e.Need("EIO_STATE").address,
                e.Need("CIO_STATE").address, e.Need("MIO_STATE").address},
        dio_state_(e.Need("DIO_STATE").address),
        timer_(e.Need("SYSTEM_TIMER_20HZ").address),
        already_running_(e.Code("QVDE_STREAM_ALREADY_RUNNING")),
        not_running_(e.Code("QVDE_STREAM_NOT_RUNNING")),
        not_streamable_(e.Code("QVDE_STREAM_ADDRESS_NOT_STREAMABLE")),
        out_of_range_(e.Code("QVDE_VALUE_OUT_OF_RANGE")),
        no_external_clock_(e.Code("QVDE_STREAM_EXTERNAL_CLOCK_NOT_SUPPORTED")),
        no_trigger_(e.Code("QVDE_STREAM_TRIGGER_NOT_SUPPORTED")),
        too_fast_(e.Code("QVDE_STREAM_SCAN_RATE_TOO_HIGH")),
        active_(e.Code("QVDE_STREAM_IS_ACTIVE")) {
    for (int i = 0; i < kMaxAddresses; ++i)
      scan_list_[i] = &e.Need("STREAM_SCANLIST_ADDRESS" + std::to_string(i));
    for (int i = 0; i < kTokenWords; ++i)
      token_reg_[i] = &e.Need("STREAM_CHANNEL_TOKEN" + std::to_string(i));
    for (int i = 0; i < Bench::kNumAin; ++i) {
      ain_range_[i] = &e.Need("AIN" + std::to_string(i) + "_RANGE");
      ain_negative_[i] = &e.Need("AIN" + std::to_string(i) + "_NEGATIVE_CH");
    }
  }

  void Bind(const Register& r, Behaviour& b) override {
    if (&r == &enable_) {
      b.read = [this, &r](uint8_t* out, size_t) {
        proto::EncodeValue(r.type, state_ != State::kIdle ? 1 : 0, out);
      };
      b.act = [this, &r](const uint8_t* data, size_t) {
        return proto::DecodeValue(r.type, data) != 0 ? Start() : Stop();
      };
    } else if (const int word = TokenWord(r); word >= 0) {
      // A fresh token for each reader, so that the channel goes to the last
      // host that asked; reading the rest of it keeps it.
      b.read = [this, &r, word](uint8_t* out, size_t) {
        if (word == 0) NewToken();
        const uint8_t* w = &token_[4 * word];
        proto::EncodeValue(
            r.type,
            double(uint32_t{w[0]} << 24 | uint32_t{w[1]} << 16 | uint32_t{w[2]} << 8 | w[3]), out);
      };
    } else if (&r == &scans_made_) {
      // A host held up by a full buffer of its own asks how far it is behind:
      // the frames it has not taken yet tell of a past that is long gone.
      b.read = [this, &r](uint8_t* out, size_t) {
        proto::EncodeValue(r.type, static_cast<uint32_t>(produced_), out);
      };
    } else if (&r == &capture_reg_) {
      b.read = [this, &r](uint8_t* out, size_t) { proto::EncodeValue(r.type, capture_, out); };
    } else if (&r != &host_scans_ && &r != &host_transfers_) {
      // The stream's settings hold still while it runs; the host's may change.
      b.check_write = [this](const uint8_t*, size_t) {
        return state_ != State::kIdle ? active_ : 0;
      };
      b.same_in_family = true;  // the scan list's 128 addresses, among others
    }
  }

  void PowerUp() override {
    if (state_ != State::kIdle) End(proto::StreamStatus::kReset);
    token_valid_ = false;
    engine_.SetValue(buffer_size_, engine_.row().stream_buffer_bytes);
  }

  bool ClaimChannel(const uint8_t* token, size_t size) override {
    if (!token_valid_ || size != proto::kStreamTokenSize) return false;
    // In constant time, so that the time taken says nothing of the token.
    uint8_t diff = 0;
    for (size_t i = 0; i < size; ++i) diff |= static_cast<uint8_t>(token[i] ^ token_[i]);
    if (diff != 0) return false;
    token_valid_ = false;  // used once
    return true;
  }

  void SetChannelLimit(double samples_per_second) override {
    channel_limit_ = samples_per_second;
    // A new taker: what an ended stream left untaken is not for it.
    if (state_ == State::kIdle) {
      segments_.clear();
      buffered_ = 0;
      pending_skip_ = 0;
      final_pending_ = false;
    }
  }

  void CatchUp(Tick now) override { Advance(now); }

  // Makes every scan due up to now.
  void Advance(Tick now) {
    if (state_ == State::kIdle) return;
    if (state_ == State::kArmed) {
      Tick edge;
      if (!lines_.NextEdge(&trigger_watch_, now, false, &edge)) return;
      lines_.Detach(&trigger_watch_);
      Run(edge);
    }
    const Tick present = engine_.present();
    for (int i = 0; i < 2; ++i) dac_[i] = engine_.Value(*dac_reg_[i]);
    if (!external_) {
      if (now >= t0_) {
        uint64_t due = static_cast<uint64_t>((now - t0_) / period_) + 1;
        if (num_scans_) due = std::min(due, num_scans_);
        if (due > produced_) Produce(due - produced_, ScanTime(produced_), period_);
      }
    } else {
      Tick edge;
      while ((!num_scans_ || produced_ < num_scans_) &&
             lines_.NextEdge(&clock_watch_, now, true, &edge)) {
        if (++edges_ % divisor_ == 0) Produce(1, edge, 0);
      }
    }
    for (const Out& o : outs_)
      if (o.dac >= 0) engine_.SetValue(*dac_reg_[o.dac], dac_[o.dac]);
    engine_.SetPresent(present);
    if (num_scans_ && produced_ >= num_scans_) End(proto::StreamStatus::kBurstComplete);
  }

  size_t Take(uint8_t* out, size_t cap, Tick now) override {
    Advance(now);
    last_take_ = now;
    size_t used = 0;
    while (!segments_.empty()) {
      Segment& g = segments_.front();
      if (!Skips(&g.skipped, out, cap, &used)) return used;
      const size_t room = cap - used;
      if (room < proto::kStreamHeaderSize) return used;
      const uint64_t k =
          std::min({g.count, uint64_t{proto::kMaxStreamFrameSamples / sps_}, capacity_ - head_,
                    uint64_t{(room - proto::kStreamHeaderSize) / (2 * sps_)}});
      if (k == 0) return used;
      proto::StreamFrameHeader h;
      h.sequence = sequence_;
      h.first_scan = g.first;
      h.skipped = static_cast<uint32_t>(g.skipped);
      h.device_backlog = Backlog(g.first + k);
      h.scans = static_cast<uint16_t>(k);
      h.samples_per_scan = static_cast<uint16_t>(sps_);
      used += proto::EncodeStreamFrame(h, &ring_[head_ * sps_], out + used, room);
      ++sequence_;
      g.first += k;
      g.count -= k;
      g.skipped = 0;
      reported_ = g.first;
      head_ = (head_ + k) % capacity_;
      buffered_ -= k;
      if (!g.count) segments_.pop_front();
    }
    // Scans dropped since the last one buffered are said now, with the
    // stream's end or in a frame of their own, so that every take accounts
    // for all scans made.
    if (final_pending_) {
      if (Skips(&pending_skip_, out, cap, &used) && Frame(final_, &pending_skip_, out, cap, &used))
        final_pending_ = false;
    } else if (pending_skip_ && sps_ && Skips(&pending_skip_, out, cap, &used) && pending_skip_) {
      Frame(proto::StreamStatus::kRunning, &pending_skip_, out, cap, &used);
    }
    return used;
  }

  void Report(StreamReport* r, size_t max_recent) const override {
    r->state = state_ == State::kRunning ? StreamReport::kRunning
               : state_ == State::kArmed ? StreamReport::kArmed
                                         : StreamReport::kIdle;
    if (state_ == State::kIdle) return;
    r->rate = engine_.Value(rate_);
    r->samples_per_scan = static_cast<int>(sps_);
    r->scans = produced_;
    r->backlog = buffered_;
    r->skipped = skipped_;
    // The newest scans sit just behind the write position, taken or not.
    const uint64_t window = std::min({kept_, capacity_, uint64_t{4096}});
    if (!window || !max_recent) return;
    const uint64_t step = (window + max_recent - 1) / max_recent;
    const uint64_t end = head_ + buffered_ + capacity_;  // one past the newest, unwrapped
    for (uint64_t k = (window - 1) / step * step + 1;; k -= step) {
      const uint16_t* s = &ring_[((end - k) % capacity_) * sps_];
      r->recent.insert(r->recent.end(), s, s + sps_);
      if (k == 1) break;
    }
  }

  Tick NextDue(Tick now) override {
    Advance(now);
    const bool running = state_ == State::kRunning;
    if (state_ == State::kIdle && !final_pending_ && !buffered_ && !pending_skip_) return kNever;
    Tick due = final_pending_ ? now : kNever;
    if (state_ != State::kIdle || buffered_ || pending_skip_) {
      const double tps = std::max(1.0, engine_.Value(host_transfers_));
      Tick periodic = last_take_ + static_cast<Tick>(kTicksPerSecond / tps);
      // Nothing to send before the next scan.
      if (running && !external_ && sps_ && !buffered_ && !pending_skip_)
        periodic = std::max(periodic, ScanTime(produced_));
      due = std::min(due, periodic);
    }
    if (state_ != State::kIdle && sps_) {
      // Half a buffer: the host has time to take it before scans are lost.
      const uint64_t half = std::max<uint64_t>(1, capacity_ / 2);
      uint64_t end = buffered_ >= half ? produced_ : produced_ + half - buffered_;
      // The host's next batch, counted from scan 0, the moment it is whole.
      if (const uint64_t s = static_cast<uint64_t>(engine_.Value(host_scans_))) {
        end = std::min(end, (reported_ / s + 1) * s);
        if (num_scans_) end = std::min(end, num_scans_);
      }
      due = std::min(due, When(end, due));
    }
    if (running && !sps_ && num_scans_ && !external_) due = std::min(due, ScanTime(num_scans_ - 1));
    return std::max(due, last_take_ + kTicksPerSecond / 1000);
  }

 private:
  enum class State { kIdle, kArmed, kRunning };
  enum class Kind : uint8_t { kAin, kState, kState32, kTimer, kCapture, kReadA };
  struct Entry {
    Kind kind;
    int index = 0;  // the analog input, the first line of a state, the line of READ_A
    int negative = 0;
    uint32_t mask = 0;
    double range = 0;
    proto::CountsMaker counts;
    Tick at = 0;  // after the scan's time: when the sample is taken
  };
  struct Out {
    int channel;
    int dac;  // 0 or 1, else -1 and reg
    const Register* reg;
  };
  // Scans buffered one after another; `skipped` were dropped just before.
  struct Segment {
    uint64_t first;
    uint64_t skipped;
    uint64_t count;
  };

  bool Active() const { return state_ != State::kIdle; }

  // Scans made from `from` on, buffered or dropped: what the host has not
  // received yet once it has the frame that ends there.
  uint32_t Backlog(uint64_t from) const {
    return static_cast<uint32_t>(std::min<uint64_t>(produced_ - from, UINT32_MAX));
  }

  int TokenWord(const Register& r) const {
    for (int i = 0; i < kTokenWords; ++i)
      if (&r == token_reg_[i]) return i;
    return -1;
  }
  void NewToken() {
    size_t got = 0;
    while (got < sizeof token_) {
      const ssize_t n = getrandom(token_ + got, sizeof token_ - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // no randomness: no channel can be claimed
        token_valid_ = false;
        return;
      }
      got += static_cast<size_t>(n);
    }
    token_valid_ = true;
  }

  Tick ScanTime(uint64_t k) const {
    if (k > static_cast<uint64_t>((kNever - t0_) / period_)) return kNever;
    return t0_ + static_cast<Tick>(k) * period_;
  }
  // When the scans before `end` will all have been made, as far as the
  // lines' edges now to come tell (the trigger's, the external clock's);
  // kNever when that is later than `by`.
  Tick When(uint64_t end, Tick by) const {
    if (produced_ >= end) return engine_.present();
    Tick t0 = t0_;
    if (state_ == State::kArmed) {
      t0 = lines_.PredictEdge(trigger_watch_, 1, false, by);
      // The clock's edges are watched from the trigger on: wake then.
      if (t0 == kNever || external_) return t0;
    } else if (external_) {
      // Each scan at the DIVISOR-th rising edge, counting those seen.
      const uint64_t edges = (end - produced_) * divisor_ - edges_ % divisor_;
      return lines_.PredictEdge(clock_watch_, edges, true, by);
    }
    if (end - 1 > static_cast<uint64_t>((kNever - t0) / period_)) return kNever;
    return t0 + static_cast<Tick>(end - 1) * period_;
  }

  int Start() {
    if (Active()) return already_running_;
    const int n = static_cast<int>(engine_.Value(num_addresses_));
    if (n < 1 || n > kMaxAddresses) return not_streamable_;
    const ModelRow& model = engine_.row();
    const int resolution = static_cast<int>(engine_.Value(resolution_));
    entries_.clear();
    outs_.clear();
    for (int i = 0; i < n; ++i) {
      const double address = engine_.Value(*scan_list_[i]);  // any 32-bit value
      if (address > 0xFFFF || !Compile(static_cast<int>(address), resolution))
        return not_streamable_;
    }
    const double rate = engine_.Value(rate_);
    // Slower than a scan in about 145 days is no rate the core clock makes.
    if (!(rate > 0) || kTicksPerSecond / rate > 1e15) return out_of_range_;
    const int clock = static_cast<int>(engine_.Value(clock_source_));
    const int trigger = static_cast<int>(engine_.Value(trigger_));
    if (!model.external_clock && clock == kClockExternal) return no_external_clock_;
    if (!model.trigger && trigger) return no_trigger_;
    if (clock != 0 && clock != kClockExternal) return out_of_range_;
    const int trigger_line = line_block_.IndexOf(trigger);
    if (trigger && (trigger_line < 0 || !(lines_.digital() >> trigger_line & 1u)))
      return out_of_range_;
    const std::vector<double>& rates = model.stream_rates;
    if (resolution >= static_cast<int>(rates.size())) return out_of_range_;

    const Tick period =
        std::max<Tick>(1, std::llround(static_cast<double>(kTicksPerSecond) / rate));
    const double actual = static_cast<double>(kTicksPerSecond) / static_cast<double>(period);
    const double samples = actual * n;
    // Each sample takes its conversion and the settling time before it.
    const double per_sample = 1 / rates[resolution] + engine_.Value(settling_) * 1e-6;
    if (!engine_.options().unlimited_stream_rate && samples * per_sample > 1 + 1e-9)
      return too_fast_;
    if (channel_limit_ > 0 && samples > channel_limit_) return too_fast_;
    // Samples one after another, each at the end of its settling time.
    for (size_t j = 0; j < entries_.size(); ++j)
      entries_[j].at =
          std::llround((static_cast<double>(j) * per_sample + engine_.Value(settling_) * 1e-6) *
                       kTicksPerSecond);

    // A new stream: whatever the last one left untaken goes.
    segments_.clear();
    final_pending_ = false;
    sps_ = entries_.size();
    all_ain_ = std::all_of(entries_.begin(), entries_.end(),
                           [](const Entry& e) { return e.kind == Kind::kAin; });
    capacity_ = sps_ ? static_cast<uint64_t>(engine_.Value(buffer_size_)) / 2 / sps_ : 0;
    ring_.assign(capacity_ * sps_, 0);
    head_ = buffered_ = 0;
    period_ = period;
    engine_.SetValue(rate_, actual);
    num_scans_ = static_cast<uint64_t>(engine_.Value(num_scans_reg_));
    divisor_ = std::max<uint64_t>(1, static_cast<uint64_t>(engine_.Value(divisor_reg_)));
    external_ = clock == kClockExternal;
    produced_ = edges_ = pending_skip_ = reported_ = skipped_ = kept_ = 0;
    sequence_ = 0;
    capture_ = 0;
    // Noise of its own, the same on every run.
    rng_ = Rng(engine_.bench().seed() ^ uint64_t{engine_.serial()} * 0x9E3779B97F4A7C15ull ^
               ++starts_ * 0xD1B54A32D192ED03ull);
    const Tick now = engine_.present();
    last_take_ = now;
    for (const Out& o : outs_) out_.Scanning(o.channel, true);
    if (trigger) {
      lines_.Attach(&trigger_watch_, trigger_line, now);
      state_ = State::kArmed;
    } else {
      Run(now);
    }
    return 0;
  }

  void Run(Tick t0) {
    state_ = State::kRunning;
    t0_ = t0;
    if (external_) lines_.Attach(&clock_watch_, kClockInput, t0);
  }

  int Stop() {
    if (!Active()) return not_running_;
    End(proto::StreamStatus::kStopped);
    return 0;
  }

  void End(proto::StreamStatus status) {
    for (const Out& o : outs_) out_.Scanning(o.channel, false);
    lines_.Detach(&trigger_watch_);
    lines_.Detach(&clock_watch_);
    if (status != proto::StreamStatus::kBurstComplete) {
      // Untaken scans are dropped, and said to be.
      for (const Segment& g : segments_) pending_skip_ += g.skipped + g.count;
      segments_.clear();
      buffered_ = 0;
    }
    state_ = State::kIdle;
    final_ = status;
    final_pending_ = true;
  }

  bool Compile(int address, int resolution) {
    Entry e;
    const int state = static_cast<int>(std::find(states_, states_ + 4, address) - states_);
    if (ain_block_.IndexOf(address) >= 0) {
      e.kind = Kind::kAin;
      e.index = ain_block_.IndexOf(address);
      e.range = engine_.Value(*ain_range_[e.index]);
      e.negative = static_cast<int>(engine_.Value(*ain_negative_[e.index]));
      e.counts = proto::CountsMaker(proto::AinCalibrationFor(
          CalibrationRecord(engine_.model(), engine_.serial()).data(),
          engine_.row().n2_calibration_layout, e.index, e.range, resolution));
    } else if (state < 4) {
      // FIO_STATE, EIO_STATE, CIO_STATE, MIO_STATE: their lines' first and count.
      static const int kFirst[] = {0, 8, 16, 20}, kWidth[] = {8, 8, 4, 3};
      e.kind = Kind::kState;
      e.index = kFirst[state];
      e.mask = ((1u << kWidth[state]) - 1) << e.index;
    } else if (address == dio_state_) {
      e.kind = Kind::kState32;
    } else if (address == timer_) {
      e.kind = Kind::kTimer;
    } else if (address == capture_reg_.address) {
      e.kind = Kind::kCapture;
    } else if (read_a_block_.IndexOf(address) >= 0) {
      e.kind = Kind::kReadA;
      e.index = read_a_block_.IndexOf(address);
    } else if (out_block_.IndexOf(address) >= 0) {
      const int channel = out_block_.IndexOf(address);
      const Register* target = out_.Target(channel);
      if (!target) return false;
      for (const Out& o : outs_)
        if (o.channel == channel) return true;  // played once a scan however often listed
      const int dac = target == dac_reg_[0] ? 0 : target == dac_reg_[1] ? 1 : -1;
      outs_.push_back({channel, dac, target});
      return true;
    } else {
      return false;
    }
    entries_.push_back(e);
    return true;
  }

  // n scans from `first` on, `step` apart.
  void Produce(uint64_t n, Tick first, Tick step) {
    const uint64_t fit = sps_ ? std::min(n, capacity_ - buffered_) : 0;
    if (fit) {
      if (segments_.empty() || pending_skip_) {
        segments_.push_back({produced_, pending_skip_, 0});
        pending_skip_ = 0;
      }
      // The ring's slot of each scan follows on, without a division each.
      uint64_t slot = (head_ + buffered_) % capacity_;
      for (uint64_t i = 0; i < fit; ++i) {
        Scan(first + static_cast<Tick>(i) * step, &ring_[slot * sps_]);
        if (++slot == capacity_) slot = 0;
      }
      segments_.back().count += fit;
      buffered_ += fit;
      produced_ += fit;
      kept_ += fit;
    }
    const uint64_t rest = n - fit;
    if (!rest) return;
    // Not kept: the outputs play on, and the scans count.
    const Tick last = first + static_cast<Tick>(rest + fit - 1) * step;
    for (const Out& o : outs_) {
      double v;
      if (out_.Skip(o.channel, rest, &v)) Put(o, v, last);
    }
    if (sps_) pending_skip_ += rest;
    skipped_ += rest;
    produced_ += rest;
  }

  void Put(const Out& o, double v, Tick t) {
    if (o.dac >= 0) {
      dac_[o.dac] = v;
    } else {
      engine_.SetPresent(t);
      engine_.Poke(*o.reg, v);
    }
  }

  // One scan's samples into s.
  void Scan(Tick t, uint16_t* s) {
    // Outputs first, so that a wire carries them to the inputs of this scan.
    for (const Out& o : outs_) {
      double v;
      if (out_.Next(o.channel, &v)) Put(o, v, t);
    }
    const Bench& bench = engine_.bench();
    auto ain = [&](const Entry& e) {
      return e.counts(MeasureAin(bench, e.index, e.negative, e.range, dac_, rng_, t + e.at));
    };
    if (all_ain_) {  // the common scan list, without a choice a sample
      for (const Entry& e : entries_) *s++ = ain(e);
      return;
    }
    uint32_t levels = 0;
    bool have_levels = false;
    auto level_bits = [&] {
      if (!have_levels) levels = lines_.LevelsAt(t);
      have_levels = true;
      return levels;
    };
    // A 32-bit value gives its low half; its high half waits for
    // STREAM_DATA_CAPTURE_16.
    auto split = [this](uint32_t v) {
      capture_ = static_cast<uint16_t>(v >> 16);
      return static_cast<uint16_t>(v);
    };
    for (const Entry& e : entries_) {
      switch (e.kind) {
        case Kind::kAin: *s++ = ain(e); break;
        case Kind::kState: *s++ = static_cast<uint16_t>((level_bits() & e.mask) >> e.index); break;
        case Kind::kState32: *s++ = split(level_bits()); break;
        case Kind::kTimer: *s++ = split(Timer20Hz(t)); break;
        case Kind::kReadA: *s++ = split(ef_.ReadA(e.index, t)); break;
        case Kind::kCapture: *s++ = capture_; break;
      }
    }
  }

  // Drops beyond one frame's field go ahead in empty frames of their own.
  bool Skips(uint64_t* skipped, uint8_t* out, size_t cap, size_t* used) {
    while (*skipped > UINT32_MAX) {
      uint64_t part = UINT32_MAX;
      if (!Frame(proto::StreamStatus::kRunning, &part, out, cap, used)) return false;
      *skipped -= UINT32_MAX;
    }
    return true;
  }

  // A frame without scans, after `*skipped` dropped ones (at most a field's
  // worth); false when it does not fit.
  bool Frame(proto::StreamStatus status, uint64_t* skipped, uint8_t* out, size_t cap,
             size_t* used) {
    proto::StreamFrameHeader h;
    h.status = status;
    h.sequence = sequence_;
    // An output-only stream sends no scans, so tells of none.
    const uint64_t drops = sps_ ? std::min<uint64_t>(*skipped, UINT32_MAX) : 0;
    h.first_scan = reported_ + drops;
    h.skipped = static_cast<uint32_t>(drops);
    h.device_backlog = Backlog(h.first_scan);
    const size_t n = proto::EncodeStreamFrame(h, nullptr, out + *used, cap - *used);
    if (!n) return false;
    *used += n;
    ++sequence_;
    reported_ = h.first_scan;
    *skipped -= drops;
    return true;
  }

  StreamOutSubsystem& out_;
  DioEfSubsystem& ef_;
  Lines& lines_;
  const Register &enable_, &rate_, &num_addresses_, &settling_, &resolution_, &num_scans_reg_,
      &clock_source_, &divisor_reg_, &trigger_, &buffer_size_, &host_scans_, &host_transfers_,
      &scans_made_;
  const Register* dac_reg_[2];
  // What a scan list may name.
  const Register& capture_reg_;
  const Block ain_block_, line_block_, read_a_block_, out_block_;
  const int states_[4];
  const int dio_state_, timer_;
  const Register* scan_list_[kMaxAddresses];
  const Register* token_reg_[kTokenWords];
  const Register* ain_range_[Bench::kNumAin];
  const Register* ain_negative_[Bench::kNumAin];
  const int already_running_, not_running_, not_streamable_, out_of_range_, no_external_clock_,
      no_trigger_, too_fast_, active_;
  double channel_limit_ = 0;
  uint8_t token_[proto::kStreamTokenSize] = {};
  bool token_valid_ = false;  // made by a read and not used yet

  State state_ = State::kIdle;
  std::vector<Entry> entries_;
  std::vector<Out> outs_;
  size_t sps_ = 0;  // samples per scan
  bool all_ain_ = false;
  Tick t0_ = 0, period_ = 1;
  uint64_t num_scans_ = 0;  // 0: until stopped
  bool external_ = false;
  uint64_t divisor_ = 1, edges_ = 0;
  Lines::Watch trigger_watch_, clock_watch_;
  Rng rng_{0};
  uint64_t starts_ = 0;
  double dac_[2] = {0, 0};
  uint16_t capture_ = 0;

  // The device buffer: a ring of whole scans.
  std::vector<uint16_t> ring_;
  uint64_t capacity_ = 0, head_ = 0, buffered_ = 0;
  std::deque<Segment> segments_;
  uint64_t produced_ = 0;            // scans made, dropped ones too
  uint64_t skipped_ = 0, kept_ = 0;  // of them dropped for want of room, and buffered
  uint64_t pending_skip_ = 0;        // dropped, not yet told
  uint64_t reported_ = 0;            // scans told of (sent or said to be dropped)
  uint32_t sequence_ = 0;
  Tick last_take_ = 0;
  bool final_pending_ = false;
  proto::StreamStatus final_ = proto::StreamStatus::kStopped;
};

}  // namespace

std::unique_ptr<Subsystem> MakeStream(Engine& e) { return std::make_unique<Stream>(e); }

}  // namespace qvd::device
