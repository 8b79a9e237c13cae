// The serial port: a UART on two digital lines. A frame is a start bit
// (low), the data bits least significant first, a parity bit (PARITY 1 odd,
// 2 even, 0 none) and the stop bits (high). ASYNCH_TX_GO queues the bytes
// and the TX line carries them bit by bit at the baud, from the request's
// time on, each frame right after the one before. The receiver follows the
// net of its RX line: a falling edge starts a frame, and each bit is
// sampled in its middle at the receiver's own baud. A frame whose start bit
// samples high was a glitch; one with a wrong parity bit or a stop bit that
// samples low is a framing error and is dropped; any other frame's data bits
// are the byte, received once its last stop bit has passed. So ends whose
// baud or framing differ get garbled bytes, or none. A byte that finds the
// receive buffer full is lost.
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "models.h"

namespace qvd::device {

namespace {

constexpr size_t kTxQueue = 512;  // bytes that may wait to be sent
constexpr uint32_t kMaxBaud = 115200;
constexpr int kNoParity = 0, kOdd = 1;

class Uart : public Subsystem {
 public:
  explicit Uart(Engine& e)
      : Subsystem(e),
        lines_(e.lines()),
        enable_(e.Need("ASYNCH_ENABLE")),
        rx_line_(e.Need("ASYNCH_RX_DIONUM")),
        tx_line_(e.Need("ASYNCH_TX_DIONUM")),
        data_bits_(e.Need("ASYNCH_NUM_DATA_BITS")),
        stop_bits_(e.Need("ASYNCH_NUM_STOP_BITS")),
        parity_(e.Need("ASYNCH_PARITY")),
        num_tx_(e.Need("ASYNCH_NUM_BYTES_TX")),
        rx_size_(e.Need("ASYNCH_RX_BUFFER_SIZE_BYTES")),
        baud_(e.Need("ASYNCH_BAUD")),
        data_tx_(e.Need("ASYNCH_DATA_TX")),
        tx_go_(e.Need("ASYNCH_TX_GO")),
        num_rx_(e.Need("ASYNCH_NUM_BYTES_RX")),
        data_rx_(e.Need("ASYNCH_DATA_RX")),
        is_enabled_(e.Code("QVDE_ASYNCH_IS_ENABLED")),
        baud_invalid_(e.Code("QVDE_ASYNCH_BAUD_INVALID")),
        too_many_(e.Code("QVDE_ASYNCH_TOO_MANY_BYTES")),
        settings_invalid_(e.Code("QVDE_ASYNCH_SETTINGS_INVALID")),
        not_enabled_(e.Code("QVDE_ASYNCH_NOT_ENABLED")) {}

  ~Uart() override { lines_.Detach(&watch_); }

  void Bind(const Register& r, Behaviour& b) override {
    if (&r == &enable_) {
      b.act = [this, &r](const uint8_t* data, size_t) {
        const bool on = proto::DecodeValue(r.type, data) != 0;
        if (on == on_) return 0;
        if (on) {
          if (int code = Start()) return code;
        } else {
          Stop();
        }
        engine_.SetValue(r, on);
        return 0;
      };
    } else if (&r == &rx_line_ || &r == &tx_line_ || &r == &data_bits_ || &r == &stop_bits_ ||
               &r == &parity_ || &r == &rx_size_ || &r == &baud_) {
      // Checked when written, so that a request may switch the port off
      // and then change it.
      b.act = [this, &r](const uint8_t* data, size_t size) {
        if (on_) return is_enabled_;
        std::memcpy(engine_.Bytes(r), data, size);
        return 0;
      };
      if (&r == &baud_)
        b.check_write = [this, &r](const uint8_t* data, size_t) {
          const double v = proto::DecodeValue(r.type, data);
          return v >= 1 && v <= kMaxBaud ? 0 : baud_invalid_;
        };
    } else if (&r == &num_tx_) {
      b.write = [this, &r](const uint8_t* data, size_t size) {
        std::memcpy(engine_.Bytes(r), data, size);
        staged_.clear();
      };
    } else if (&r == &data_tx_) {
      // Checked when written, as writes before it in a request may stage.
      b.act = [this](const uint8_t* data, size_t size) {
        if (staged_.size() + size / 2 > kTxQueue) return too_many_;
        for (size_t i = 0; i + 1 < size; i += 2) staged_.push_back(proto::Get16(data + i));
        return 0;
      };
    } else if (&r == &tx_go_) {
      b.act = [this, &r](const uint8_t* data, size_t) {
        return proto::DecodeValue(r.type, data) != 0 ? Send() : 0;
      };
    } else if (&r == &num_rx_) {
      b.read = [this, &r](uint8_t* out, size_t) {
        Receive();
        proto::EncodeValue(r.type, static_cast<double>(rx_.size()), out);
      };
      b.check_write = [this, &r](const uint8_t* data, size_t) {
        return proto::DecodeValue(r.type, data) > Capacity() ? too_many_ : 0;
      };
    } else if (&r == &data_rx_) {
      b.check_read = [this](size_t size) { return size / 2 > Capacity() ? too_many_ : 0; };
      b.read = [this](uint8_t* out, size_t size) {
        Receive();
        for (size_t i = 0; i + 1 < size; i += 2) {
          uint16_t v = 0;
          if (!rx_.empty()) {
            v = rx_.front();
            rx_.pop_front();
          }
          proto::Put16(out + i, v);
        }
      };
    }
  }

  // Requests find it caught up; reads catch up themselves as well, for
  // whoever else reads registers.
  void CatchUp(Tick) override { Receive(); }

  void PowerUp() override {
    if (on_) Stop();
    rx_.clear();
    staged_.clear();
  }

 private:
  // One end's framing, as the settings give it.
  struct Frame {
    int data = 8;
    int parity = kNoParity;
    int stop = 1;
    uint32_t baud = 9600;

    int bits() const { return 1 + data + (parity != kNoParity) + stop; }
    // Where bit k of a frame begins, and its middle, from the start edge.
    Tick Edge(int64_t k) const { return k * kTicksPerSecond / baud; }
    Tick Middle(int k) const { return (2 * k + 1) * kTicksPerSecond / (2 * Tick{baud}); }
    // The parity bit's level for these data bits.
    int ParityBit(uint32_t v) const {
      const int ones = __builtin_popcount(v);
      return (ones + (parity == kOdd ? 1 : 0)) & 1;
    }
  };

  size_t Capacity() { return static_cast<size_t>(engine_.Value(rx_size_)); }
  Tick Now() const { return engine_.present(); }

  int Start() {
    const int rx = static_cast<int>(engine_.Value(rx_line_));
    const int tx = static_cast<int>(engine_.Value(tx_line_));
    frame_.data = static_cast<int>(engine_.Value(data_bits_));
    frame_.parity = static_cast<int>(engine_.Value(parity_));
    frame_.stop = static_cast<int>(engine_.Value(stop_bits_));
    frame_.baud = static_cast<uint32_t>(engine_.Value(baud_));
    const uint32_t digital = lines_.digital();
    if (rx == tx || !(digital >> rx & 1u) || !(digital >> tx & 1u) || frame_.data < 1 ||
        frame_.stop < 1)
      return settings_invalid_;
    if (frame_.baud < 1 || frame_.baud > kMaxBaud) return baud_invalid_;
    tx_pin_ = tx;
    on_ = true;
    rx_.clear();
    // The RX line listens; the TX line idles high.
    lines_.SetOutputs(lines_.outputs() & ~(1u << rx), lines_.latches(), Now());
    tx_seq_ = Sequence();
    tx_ends_.clear();
    lines_.SetSequence(tx, &tx_seq_, Now());
    lines_.Attach(&watch_, rx, Now());
    level_ = watch_.level;
    in_frame_ = false;
    return 0;
  }

  // Bytes received so far stay in the buffer; a frame on its way is cut.
  void Stop() {
    Receive();
    lines_.Detach(&watch_);
    lines_.SetSequence(tx_pin_, nullptr, Now());
    on_ = false;
  }

  int Send() {
    if (!on_) return not_enabled_;
    const Tick now = Now();
    while (!tx_ends_.empty() && tx_ends_.front() <= now) tx_ends_.pop_front();
    const size_t count = static_cast<size_t>(engine_.Value(num_tx_));
    if (tx_ends_.size() + count > kTxQueue) return too_many_;
    // The line's drive from now on: what is already on its way, then these.
    tx_seq_.before = tx_seq_.LevelAt(now);
    tx_seq_.changes.erase(
        tx_seq_.changes.begin(),
        std::upper_bound(tx_seq_.changes.begin(), tx_seq_.changes.end(), now,
                         [](Tick x, const std::pair<Tick, int>& c) { return x < c.first; }));
    Tick t0 = tx_ends_.empty() ? now : tx_ends_.back();
    int level = tx_seq_.changes.empty() ? tx_seq_.before : tx_seq_.changes.back().second;
    const uint32_t mask = (1u << frame_.data) - 1;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t v = (i < staged_.size() ? staged_[i] : 0) & mask;
      const int bits = frame_.bits();
      for (int k = 0; k < bits; ++k) {
        int b = 1;  // a stop bit
        if (k == 0)
          b = 0;
        else if (k <= frame_.data)
          b = v >> (k - 1) & 1u;
        else if (k == frame_.data + 1 && frame_.parity != kNoParity)
          b = frame_.ParityBit(v);
        if (b == level) continue;
        tx_seq_.changes.push_back({t0 + frame_.Edge(k), b});
        level = b;
      }
      t0 += frame_.Edge(bits);
      tx_ends_.push_back(t0);
    }
    staged_.clear();
    lines_.SetSequence(tx_pin_, &tx_seq_, now);
    return 0;
  }

  // The RX net's level at t; t never goes back.
  int LevelAt(Tick t) {
    Tick at;
    while (lines_.NextEdge(&watch_, t, false, &at)) level_ ^= 1;
    return level_;
  }

  // Takes in every frame that has ended by now.
  void Receive() {
    if (!on_) return;
    const Tick now = Now();
    for (;;) {
      if (!in_frame_) {
        Tick at;
        do {
          if (!lines_.NextEdge(&watch_, now, false, &at)) return;
          level_ ^= 1;
        } while (level_);
        in_frame_ = true;
        start_checked_ = false;
        start_ = at;
      }
      if (!start_checked_) {
        const Tick middle = start_ + frame_.Middle(0);
        if (middle > now) return;
        if (LevelAt(middle)) {
          in_frame_ = false;
          continue;
        }
        start_checked_ = true;
      }
      const int bits = frame_.bits();
      if (start_ + frame_.Edge(bits) > now) return;
      uint32_t v = 0;
      for (int k = 0; k < frame_.data; ++k)
        v |= uint32_t(LevelAt(start_ + frame_.Middle(1 + k))) << k;
      int k = 1 + frame_.data;
      bool good = true;
      if (frame_.parity != kNoParity)
        good = LevelAt(start_ + frame_.Middle(k++)) == frame_.ParityBit(v);
      for (; k < bits; ++k) good = LevelAt(start_ + frame_.Middle(k)) && good;
      in_frame_ = false;
      if (good && rx_.size() < Capacity()) rx_.push_back(static_cast<uint16_t>(v));
    }
  }

  Lines& lines_;
  const Register &enable_, &rx_line_, &tx_line_, &data_bits_, &stop_bits_, &parity_, &num_tx_,
      &rx_size_, &baud_, &data_tx_, &tx_go_, &num_rx_, &data_rx_;
  const int is_enabled_, baud_invalid_, too_many_, settings_invalid_, not_enabled_;

  bool on_ = false;
  Frame frame_;  // both ends: one port sends and receives alike
  int tx_pin_ = 0;
  std::vector<uint16_t> staged_;  // ASYNCH_DATA_TX since the count or the last send
  Sequence tx_seq_;
  std::deque<Tick> tx_ends_;  // ends of the frames not yet sent
  Lines::Watch watch_;
  int level_ = 1;  // of the RX net, as far as the receiver has followed it
  bool in_frame_ = false, start_checked_ = false;
  Tick start_ = 0;  // the frame's falling edge
  std::deque<uint16_t> rx_;
};

}  // namespace

std::unique_ptr<Subsystem> MakeUart(Engine& e) { return std::make_unique<Uart>(e); }

}  // namespace qvd::device
