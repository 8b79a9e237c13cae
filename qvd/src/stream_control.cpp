/*
 * Runs at most one stream at a time on a device: sets the device up over the command channel,
 * hands the stream channel to a StreamClient, and takes both down again. Begin reserves the single
 * slot and lets Launch do the slow work without the lock. Reads and callbacks then work on their
 * own shared pointer to the client, so mu_ is held only to look at or change client_, starting_
 * and retired_. Stop and Close take the client out of the slot before they shut it. A callback
 * thread that could not join itself is parked in retired_ for a later call to join.
 */
#include "stream_control.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "config.h"
#include "maps.h"
#include "qvd/protocol/calibration.h"
#include "qvd/protocol/stream_frame.h"

namespace qvd {

namespace {

// A burst is collected in reads of at most this many scans.
constexpr uint64_t kBurstBatchScans = 4096;

}  // namespace

// Called for each Start and Burst, so a changed setting counts from the next stream on and leaves
// a running one alone.
StreamSettings StreamSettings::FromConfig() {
  const Config& c = Config::Get();
  StreamSettings s;
  s.scans_return = static_cast<int>(c.Number("QVD_STREAM_SCANS_RETURN"));
  s.timeout_mode = static_cast<int>(c.Number("QVD_STREAM_RECEIVE_TIMEOUT_MODE"));
  s.timeout_ms = static_cast<int>(c.Number("QVD_STREAM_RECEIVE_TIMEOUT_MS"));
  s.transfers_per_second = static_cast<int>(c.Number("QVD_STREAM_TRANSFERS_PER_SECOND"));
  s.buffer_scans = static_cast<uint64_t>(c.Number("QVD_STREAM_BUFFER_MAX_NUM_SCANS"));
  return s;
}

// The result goes to StreamClient::Begin, where 0 means a read waits without limit. With 100 scans
// per read at 1000 Hz and 100 transfers per second the wait is 200 + 10 = 210 ms; with 10 scans it
// would be 30 ms and is raised to 100.
int StreamSettings::WaitMs(int scans_per_read, double rate) const {
  if (scans_return != 2) return 0;
  if (timeout_mode == 2) return timeout_ms;
  if (!(rate > 0)) return 0;
  // Two batches' time plus one transfer period, at least 100 ms: a batch
  // late by more than that is not coming.
  const double ms = 2000.0 * scans_per_read / rate + 1000.0 / transfers_per_second;
  // The limit is tested on the double, because converting one beyond the range of int is
  // undefined.
  return ms >= INT_MAX ? INT_MAX : std::max(100, static_cast<int>(std::ceil(ms)));
}

// Ends the host's threads only; telling the device to stop is left to Stop and Close.
StreamControl::~StreamControl() {
  if (client_) {
    Retire(client_->Finish());
    client_.reset();
  }
  for (std::thread& t : retired_) {
    // This destructor may run on a callback thread. Joining itself is impossible, and destroying a
    // joinable std::thread would terminate the program.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // it holds what it needs, and ends on its own
    else
      t.join();
  }
}

// The copy keeps the client alive for its caller even when another thread stops the stream
// meanwhile.
std::shared_ptr<StreamClient> StreamControl::client() const {
  std::lock_guard<std::mutex> lock(mu_);
  return client_;
}

void StreamControl::Retire(std::thread t) {
  // Finish returns an empty thread when it has joined everything itself.
  if (!t.joinable()) return;
  std::lock_guard<std::mutex> lock(mu_);
  retired_.push_back(std::move(t));
}

void StreamControl::JoinRetired() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      // A Stop or Begin called from inside an old callback runs on a retired thread; that entry
      // stays for a later caller.
      if (it->get_id() == std::this_thread::get_id()) {
        ++it;
        continue;
      }
      done.push_back(std::move(*it));
      it = retired_.erase(it);
    }
  }
  // Outside the lock: the thread may still be in a callback that reads.
  for (std::thread& t : done) t.join();
}

int StreamControl::WriteName(const char* name, double value) {
  const proto::Register* r = Registers().Find(name);
  if (!r) return QVDE_INVALID_NAME;
  return device_.Write(r->address, r->type, &value, 1);
}

namespace {

int ReadName(StreamDevice& device, const char* name, double* value, int count = 1) {
  const proto::Register* r = Registers().Find(name);
  if (!r) return QVDE_INVALID_NAME;
  return device.Read(r->address, r->type, value, count);
}

// The analog input an address reads, or -1.
int AinOf(int address) {
  // An address without a register gives -1 too, so its samples would be passed on as plain counts.
  const proto::Register* r = Registers().AtAddress(address);
  return r && r->family == "AIN#" ? r->index : -1;
}

// Such addresses take a place in the device's scan list but bring no samples back, so Launch
// leaves them out of the width.
bool IsStreamOut(int address) {
  const proto::Register* r = Registers().AtAddress(address);
  return r && r->family == "STREAM_OUT#";
}

}  // namespace

int StreamControl::ReadInputs(const std::vector<int>& ain, std::vector<StreamInput>* inputs) {
  inputs->assign(ain.size(), StreamInput{});
  // Without an analog input the calibration is not needed, and the device is not asked.
  if (std::none_of(ain.begin(), ain.end(), [](int a) { return a >= 0; })) return 0;
  const bool n2 = device_.n2();
  const size_t floats = n2 ? proto::kN2CalibrationFloats : proto::kN6CalibrationFloats;
  double values[proto::kN6CalibrationFloats];
  // The memory hands out at most 13 values per read.
  for (size_t at = 0; at < floats; at += 13) {
    // For 30 floats the reads would take 13, 13 and 4 values, at byte offsets 0, 52 and 104.
    const size_t n = std::min<size_t>(13, floats - at);
    if (int rc = WriteName("CAL_MEMORY_READ_ADDRESS", proto::kCalibrationAddress + 4.0 * at))
      return rc;
    if (int rc = ReadName(device_, "CAL_MEMORY_READ_DATA", values + at, static_cast<int>(n)))
      return rc;
  }
  float record[proto::kN6CalibrationFloats];
  std::copy(values, values + floats, record);
  double resolution = 0;
  if (int rc = ReadName(device_, "STREAM_RESOLUTION_INDEX", &resolution)) return rc;
  for (size_t i = 0; i < ain.size(); ++i) {
    if (ain[i] < 0) continue;
    char name[24];
    std::snprintf(name, sizeof name, "AIN%d_RANGE", ain[i]);
    double range = 0;
    if (int rc = ReadName(device_, name, &range)) return rc;
    if (!(range > 0)) range = 10;  // 0 stands for the widest
    (*inputs)[i].analog = true;
    (*inputs)[i].cal =
        proto::AinCalibrationFor(record, n2, ain[i], range, static_cast<int>(resolution));
  }
  return 0;
}

// Sets *out only on success. On an early return the client and the channel are released with their
// local owners, and no thread has been started yet.
int StreamControl::Launch(const StreamSettings& settings, int scans_per_read, int num_addresses,
                          const int* scan_list, double* scan_rate,
                          std::shared_ptr<StreamClient>* out) {
  std::vector<int> ain;  // per input: its analog input, or -1
  std::vector<double> addresses(scan_list, scan_list + num_addresses);
  for (int i = 0; i < num_addresses; ++i) {
    if (scan_list[i] < 0 || scan_list[i] > 0xFFFF) return QVDE_INVALID_ADDRESS;
    if (!IsStreamOut(scan_list[i])) ain.push_back(AinOf(scan_list[i]));
  }
  const uint64_t width = ain.size();
  StreamLayout layout;
  layout.scans_per_read = scans_per_read;
  if (width) {
    // A sample takes two bytes, so with 8 inputs a scan takes 16, and the ring holds at most
    // kMaxStreamRingBytes / 16 scans. A list with no inputs keeps capacity 0, and its reads return
    // QVDE_STREAM_NO_OUTPUT_DATA.
    layout.capacity = static_cast<size_t>(
        std::min(settings.buffer_scans, kMaxStreamRingBytes / (sizeof(uint16_t) * width)));
    // A read waits until its whole batch is in the ring, which a smaller ring could never hold.
    if (layout.capacity < static_cast<uint64_t>(scans_per_read))
      return QVDE_STREAM_BUFFER_TOO_SMALL;
  }
  if (int rc = ReadInputs(ain, &layout.inputs)) return rc;

  // Everything is allocated before the device is told anything, and the
  // channel is connected, and accepted as ours, before it streams, so that
  // its first frame waits and a refused channel leaves nothing behind.
  auto client = std::make_shared<StreamClient>(std::move(layout));
  constexpr int kTokenWords = proto::kStreamTokenSize / 4;
  double words[kTokenWords];
  if (int rc = ReadName(device_, "STREAM_CHANNEL_TOKEN0", words, kTokenWords)) return rc;
  uint8_t token[proto::kStreamTokenSize];
  for (int i = 0; i < kTokenWords; ++i) {
    // Most significant byte first: the word 0x11223344 becomes the bytes 11 22 33 44. A double
    // holds any 32-bit word exactly.
    const auto w = static_cast<uint32_t>(words[i]);
    for (int b = 0; b < 4; ++b) token[4 * i + b] = static_cast<uint8_t>(w >> (24 - 8 * b));
  }
  int error = 0;
  std::unique_ptr<StreamChannel> channel = device_.OpenChannel(&error);
  if (!channel) return error ? error : QVDE_CONNECTION_FAILED;
  if (int rc = channel->Claim(token, sizeof token, device_.TimeoutMs())) return rc;
  const proto::Register* list = Registers().Find("STREAM_SCANLIST_ADDRESS0");
  if (!list) return QVDE_INVALID_NAME;
  // The first failure skips the remaining writes, and STREAM_ENABLE comes last so that the device
  // starts with the whole setup in place.
  int rc = WriteName("STREAM_SCANRATE_HZ", *scan_rate);
  if (!rc) rc = WriteName("STREAM_NUM_ADDRESSES", num_addresses);
  if (!rc) rc = device_.Write(list->address, list->type, addresses.data(), num_addresses);
  if (!rc) rc = WriteName("STREAM_HOST_SCANS_PER_READ", scans_per_read);
  if (!rc) rc = WriteName("STREAM_HOST_TRANSFERS_PER_SECOND", settings.transfers_per_second);
  if (!rc) rc = WriteName("STREAM_ENABLE", 1);
  if (rc) return rc;
  double actual = 0;
  if ((rc = ReadName(device_, "STREAM_SCANRATE_HZ", &actual))) {
    // The device streams already but no client will take its data, so it is stopped; the caller
    // gets the error of the failed read.
    WriteName("STREAM_ENABLE", 0);
    return rc;
  }
  *scan_rate = actual;
  // Stays null when the register is not known; the client then never asks.
  AskScansMade ask;
  if (const proto::Register* made = Registers().Find("STREAM_SCANS_MADE")) {
    // Keeps a reference to the device, which must outlive the client's use of it.
    ask = [&device = device_, address = made->address, type = made->type](uint32_t* n) {
      double v = 0;
      if (device.Read(address, type, &v, 1) != 0) return false;
      *n = static_cast<uint32_t>(v);
      return true;
    };
  }
  // The wait is worked out from the rate the device reports, not the one requested.
  client->Begin(std::move(channel), settings.WaitMs(scans_per_read, actual), std::move(ask));
  *out = std::move(client);
  return 0;
}

int StreamControl::Begin(const StreamSettings& settings, int scans_per_read, int num_addresses,
                         const int* scan_list, double* scan_rate) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (client_ || starting_) return QVDE_STREAM_ALREADY_RUNNING;
    // Keeps a second start out while Launch talks to the device without the lock.
    starting_ = true;
  }
  JoinRetired();
  std::shared_ptr<StreamClient> client;
  // Remains the result if Launch throws, and starting_ is still cleared below.
  int rc = QVDE_INTERNAL_ERROR;
  try {
    rc = Launch(settings, scans_per_read, num_addresses, scan_list, scan_rate, &client);
  } catch (...) {
    // Out of memory for the ring, or no thread: nothing has begun.
  }
  std::lock_guard<std::mutex> lock(mu_);
  starting_ = false;
  if (!rc) client_ = std::move(client);
  return rc;
}

int StreamControl::Start(int scans_per_read, int num_addresses, const int* scan_list,
                         double* scan_rate) {
  return Begin(StreamSettings::FromConfig(), scans_per_read, num_addresses, scan_list, scan_rate);
}

// A read may block for long, so it runs without mu_; a Stop from another thread can then get in
// and end it.
int StreamControl::Read(double* data, int* device_backlog, int* library_backlog) {
  const std::shared_ptr<StreamClient> c = client();
  if (!c) return QVDE_STREAM_NOT_RUNNING;
  return c->Read(data, c->scans_per_read(), device_backlog, library_backlog);
}

// The callback belongs to this client and goes with it: a new stream needs it set again.
int StreamControl::SetCallback(QVD_StreamReadCallback callback, void* arg) {
  const std::shared_ptr<StreamClient> c = client();
  if (!c) return QVDE_STREAM_NOT_RUNNING;
  return c->SetCallback(callback, arg);
}

// Empties the slot in one step, so of several threads that stop at once only one shuts the client.
std::shared_ptr<StreamClient> StreamControl::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::move(client_);
}

void StreamControl::Shut(const std::shared_ptr<StreamClient>& c, int* device_rc) {
  // Reads and callbacks end first: the device may take its time to answer.
  c->BeginStop();
  *device_rc = WriteName("STREAM_ENABLE", 0);
  // Called from inside the callback, Finish hands back that running thread, which is kept to be
  // joined later.
  Retire(c->Finish());
}

int StreamControl::Stop() {
  JoinRetired();
  const std::shared_ptr<StreamClient> c = Take();
  // Without a stream of ours the stop still goes out: it may end one that
  // another program left running.
  if (!c) return WriteName("STREAM_ENABLE", 0);
  int rc = 0;
  Shut(c, &rc);
  // A burst that ended by itself, or a device that ended it, is stopped.
  return rc == QVDE_STREAM_NOT_RUNNING || rc == QVDE_STREAM_BURST_COMPLETE ? 0 : rc;
}

// Unlike Stop, writes nothing to the device when no stream is held here, and drops the device's
// answer.
void StreamControl::Close() {
  if (const std::shared_ptr<StreamClient> c = Take()) {
    int ignored = 0;
    Shut(c, &ignored);
  }
}

int StreamControl::Burst(int num_addresses, const int* scan_list, double* scan_rate,
                         unsigned int num_scans, double* data) {
  // Checked before STREAM_NUM_SCANS is written, so that a running stream's setup is not touched;
  // Begin checks again under the lock.
  if (client()) return QVDE_STREAM_ALREADY_RUNNING;
  StreamSettings settings = StreamSettings::FromConfig();
  settings.scans_return = 1;  // a burst waits for all its scans
  // With a large enough buffer, 10000 scans are read as 4096, 4096 and 1808. The buffer setting
  // bounds the batch because Launch refuses one larger than the ring.
  const uint64_t batch = std::min<uint64_t>(
      {num_scans, kBurstBatchScans, std::max<uint64_t>(1, settings.buffer_scans)});
  if (int rc = WriteName("STREAM_NUM_SCANS", num_scans)) return rc;
  int rc = Begin(settings, static_cast<int>(batch), num_addresses, scan_list, scan_rate);
  if (!rc) {
    const std::shared_ptr<StreamClient> c = client();
    if (!c) rc = QVDE_STREAM_NOT_RUNNING;  // stopped by another thread already
    for (uint64_t done = 0; !rc && done < num_scans;) {
      const uint64_t n = std::min<uint64_t>(batch, num_scans - done);
      int device_backlog = 0, library_backlog = 0;
      // If the data end within a batch, the rest of it is filled with placeholders and the read
      // still returns 0; the next read returns the reason and ends the loop.
      rc =
          c->Read(data + done * c->width(), static_cast<int>(n), &device_backlog, &library_backlog);
      done += n;
    }
    const int stop = Stop();
    if (!rc) rc = stop;
  }
  // Done after a failure too, or a later Start would find this burst's count still set.
  const int reset = WriteName("STREAM_NUM_SCANS", 0);
  return rc ? rc : reset;
}

}  // namespace qvd
