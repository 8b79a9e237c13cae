#include "stream_client.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

namespace qvd {

namespace {

using proto::StreamStatus;

// What one receive may take: many frames (the largest fits several times),
// so that a transfer is one system call however the device batches.
constexpr size_t kReceiveBytes = 256 * 1024;

int Clamp(uint64_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

void FillPlaceholders(double* out, size_t n) {
  std::fill(out, out + n, QVD_SKIPPED_SCAN_PLACEHOLDER);
}

}  // namespace

StreamClient::StreamClient(StreamLayout layout)
    : layout_(std::move(layout)),
      sequence_(static_cast<uint16_t>(layout_.inputs.size())),
      rx_(new uint8_t[kReceiveBytes]),
      ring_(layout_.capacity, layout_.inputs.size()) {}

StreamClient::~StreamClient() {
  std::thread self = Finish();
  if (self.joinable()) self.detach();
}

void StreamClient::Begin(std::unique_ptr<StreamChannel> channel, int wait_ms, AskScansMade ask) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    wait_ms_ = wait_ms;
    ask_ = std::move(ask);
  }
  channel_ = std::move(channel);
  receiver_ = std::thread([this] { ReceiveLoop(); });
}

void StreamClient::BeginStop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  data_cv_.notify_all();
  room_cv_.notify_all();
}

std::thread StreamClient::Finish() {
  BeginStop();
  if (channel_) channel_->Interrupt();
  if (receiver_.joinable()) receiver_.join();
  std::thread callback;
  {
    std::lock_guard<std::mutex> lock(mu_);
    callback = std::move(callback_thread_);
  }
  if (callback.joinable()) {
    if (callback.get_id() == std::this_thread::get_id()) return callback;
    callback.join();
  }
  return {};
}

void StreamClient::End(int code) {
  std::lock_guard<std::mutex> lock(mu_);
  end_code_ = code;
  ++version_;
  data_cv_.notify_all();
}

void StreamClient::ReceiveLoop() {
  size_t held = 0;
  for (;;) {
    const long n = channel_->Receive(rx_.get() + held, kReceiveBytes - held);
    if (n == 0) return;  // interrupted: the stream is being stopped
    if (n < 0) return End(QVDE_STREAM_DEVICE_LOST);
    held += static_cast<size_t>(n);
    size_t used = 0;
    for (;;) {
      proto::StreamFrameHeader h;
      const uint8_t* payload = nullptr;
      size_t size = 0;
      const proto::StreamDecode d =
          proto::DecodeStreamFrame(rx_.get() + used, held - used, &h, &payload, &size);
      if (d == proto::StreamDecode::kNeedMore) break;
      if (d == proto::StreamDecode::kMalformed ||
          sequence_.Accept(h) != proto::StreamSequence::Fault::kNone)
        return End(QVDE_STREAM_DATA_INVALID);
      if (!Push(h, payload)) return;
      used += size;
      if (h.status == StreamStatus::kBurstComplete) return End(QVDE_STREAM_BURST_COMPLETE);
      if (h.status != StreamStatus::kRunning) return End(QVDE_STREAM_ENDED_BY_DEVICE);
    }
    std::memmove(rx_.get(), rx_.get() + used, held - used);
    held -= used;
  }
}

bool StreamClient::Push(const proto::StreamFrameHeader& h, const uint8_t* payload) {
  std::unique_lock<std::mutex> lock(mu_);
  // Until the whole frame is in, the device backlog counts what is still
  // in hand: no scan is ever out of the books.
  frame_backlog_ = h.device_backlog;
  frame_end_ = h.first_scan + h.scans;
  totals_.produced = std::max(made_known_, frame_end_ + h.device_backlog);
  if (stale_ && asked_ && frame_end_ + h.device_backlog >= made_known_) stale_ = false;
  in_hand_ = uint64_t{h.skipped} + h.scans;
  auto hold = [this] {
    ++holds_;
    stale_ = true;
    asked_ = false;
  };
  while (!ring_.AddGap(h.skipped)) {
    hold();
    room_cv_.wait(lock, [this] { return stopping_ || ring_.gap_room(); });
    if (stopping_) return false;
  }
  in_hand_ = h.scans;
  if (h.skipped) Added();
  const size_t width = ring_.width();
  size_t done = 0;
  while (done < h.scans) {
    // A full ring holds the receiver back, so the device's own buffer fills.
    if (ring_.room() == 0) hold();
    room_cv_.wait(lock, [this] { return stopping_ || ring_.room() > 0; });
    if (stopping_) return false;
    const size_t k = std::min<size_t>(ring_.room(), h.scans - done);
    ring_.AddScans(payload + 2 * done * width, k);
    done += k;
    in_hand_ -= k;
    Added();
  }
  return true;
}

void StreamClient::Added() {
  ++version_;
  // A reader or the callback thread waits for a whole read: wake it only
  // once that is there (or the ring is full), not for every few scans.
  const uint64_t size = ring_.size();
  const bool reader = size >= reader_wants_;
  const bool callback = callback_waits_ && size >= static_cast<uint64_t>(layout_.scans_per_read);
  if (!reader && !callback && ring_.room() > 0) return;
  reader_wants_ = UINT64_MAX;
  callback_waits_ = false;
  ++notifications_;
  data_cv_.notify_all();
}

void StreamClient::Copy(double* out, uint64_t scans) {
  const size_t width = ring_.width();
  ring_.Take(
      scans,
      [&](const uint16_t* samples, size_t n) {
        for (size_t s = 0; s < n; ++s) {
          for (size_t c = 0; c < width; ++c) {
            const uint16_t raw = samples[s * width + c];
            const StreamInput& in = layout_.inputs[c];
            double v = raw;
            if (in.analog) {
              v = proto::CountsToVolts(in.cal, raw);
              // A reading must never pass for a skipped scan.
              if (v == QVD_SKIPPED_SCAN_PLACEHOLDER) v = std::nextafter(v, 0.0);
            }
            *out++ = v;
          }
        }
        totals_.delivered += n;
      },
      [&](uint64_t n) {
        FillPlaceholders(out, n * width);
        out += n * width;
        totals_.placeholders += n;
      });
}

void StreamClient::Ask(std::unique_lock<std::mutex>& lock) {
  if (!ask_ || !stale_ || end_code_ != 0 || stopping_) return;
  const uint64_t holds = holds_;
  // Every scan up to here was made before the device answers.
  const uint64_t received = frame_end_;
  lock.unlock();
  uint32_t made = 0;
  const bool ok = ask_(&made);
  lock.lock();
  if (!ok) return;
  const uint32_t ahead = made - static_cast<uint32_t>(received);
  // A count behind what has arrived is no count of this stream.
  if (ahead > INT32_MAX) return;
  made_known_ = std::max(made_known_, received + ahead);
  if (holds_ == holds) asked_ = true;
}

void StreamClient::Backlogs(int* device_backlog, int* library_backlog) {
  // Scans before frame_end_ are in the books (read, in the ring or in
  // hand); the rest are the device's, in flight ones too.
  totals_.produced = std::max(made_known_, frame_end_ + frame_backlog_);
  totals_.library_backlog = ring_.size();
  totals_.device_backlog = totals_.produced - frame_end_ + in_hand_;
  *device_backlog = Clamp(totals_.device_backlog);
  *library_backlog = Clamp(totals_.library_backlog);
  last_read_ = totals_;
}

int StreamClient::Read(double* out, int scans, int* device_backlog, int* library_backlog) {
  std::unique_lock<std::mutex> lock(mu_);
  if (ring_.width() == 0) return QVDE_STREAM_NO_OUTPUT_DATA;
  const uint64_t want = static_cast<uint64_t>(scans);
  // Not ready: tells the receiver what to wake this reader for.
  auto ready = [&] {
    if (stopping_ || end_code_ != 0 || ring_.size() >= want) return true;
    reader_wants_ = std::min(reader_wants_, want);
    return false;
  };
  if (!ready()) {
    if (std::this_thread::get_id() == callback_id_) {
      Backlogs(device_backlog, library_backlog);
      return QVDE_STREAM_NO_SCANS_READY;
    }
    if (wait_ms_ > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms_);
      if (!data_cv_.wait_until(lock, until, ready)) {
        Ask(lock);
        Backlogs(device_backlog, library_backlog);
        return QVDE_NO_SCANS_RETURNED;
      }
    } else {
      data_cv_.wait(lock, ready);
    }
  }
  if (stopping_) return QVDE_STREAM_NOT_RUNNING;
  const size_t width = ring_.width();
  const uint64_t take = std::min(want, ring_.size());
  int rc = 0;
  if (take == 0) {
    // Past the end: the data came first, now the reason they ended.
    FillPlaceholders(out, want * width);
    rc = end_code_;
  } else {
    Copy(out, take);
    // The end came within this batch: the rest of it never was.
    FillPlaceholders(out + take * width, (want - take) * width);
    ++version_;
    room_cv_.notify_one();
  }
  // The callback thread asked before the call: a read from it never waits.
  if (std::this_thread::get_id() != callback_id_) Ask(lock);
  Backlogs(device_backlog, library_backlog);
  return rc;
}

int StreamClient::SetCallback(QVD_StreamReadCallback callback, void* arg) {
  std::unique_lock<std::mutex> lock(mu_);
  // The program may free the old callback's argument once this returns, so
  // a call in progress must end first; from inside it that would never be.
  if (in_call_ && std::this_thread::get_id() != callback_id_) {
    const uint64_t call = calls_;
    call_cv_.wait(lock, [&] { return !in_call_ || calls_ != call; });
  }
  if (stopping_) return QVDE_STREAM_NOT_RUNNING;
  callback_ = callback;
  callback_arg_ = arg;
  if (callback && !callback_thread_.joinable()) {
    // The thread keeps the client alive: a stop or close from inside the
    // callback lets go of it while the thread still runs.
    callback_thread_ = std::thread([self = shared_from_this()] { self->CallbackLoop(); });
    callback_id_ = callback_thread_.get_id();
  }
  data_cv_.notify_all();
  return 0;
}

void StreamClient::CallbackLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t batch = static_cast<uint64_t>(layout_.scans_per_read);
  uint64_t seen = ~uint64_t{0};  // version_ at the last call
  bool end_told = false;
  for (;;) {
    // A call per batch that is ready; one more when the data have ended, so
    // that the callback's read learns why. A callback that does not read
    // is not called again until something changes.
    auto due = [&] {
      if (stopping_) return true;
      if (callback_ && seen != version_ && (ring_.size() >= batch || (end_code_ != 0 && !end_told)))
        return true;
      callback_waits_ = true;
      return false;
    };
    data_cv_.wait(lock, due);
    if (stopping_) return;
    if (stale_ && ask_ && end_code_ == 0) {
      Ask(lock);
      if (!due()) continue;
      if (stopping_) return;
    }
    seen = version_;
    if (end_code_ != 0 && ring_.size() < batch) end_told = true;
    const QVD_StreamReadCallback callback = callback_;
    void* const arg = callback_arg_;
    in_call_ = true;
    ++calls_;
    lock.unlock();
    callback(arg);
    lock.lock();
    in_call_ = false;
    call_cv_.notify_all();
  }
}

uint64_t StreamClient::notifications() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notifications_;
}

uint64_t StreamClient::holds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return holds_;
}

StreamTotals StreamClient::totals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_read_;
}

}  // namespace qvd
