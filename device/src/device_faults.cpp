/*
 * Keeps a device's fault settings at work: it counts down the replies to drop, writes trace lines,
 * and queues replies that must go out late. Hold adds to the back of the queue and TakeDue takes
 * from the front, which works because due times never decrease along it.
 */
#include "device_faults.h"

#include <algorithm>
#include <cstring>

#include "qvd/device/device.h"
#include "qvd/protocol/register_map.h"
#include "trace.h"

namespace qvd::device {

bool DeviceFaults::DropNext() {
  if (drops_ == 0) return false;
  --drops_;
  return true;
}

void DeviceFaults::Trace(const Device& device, const char* transport, const uint8_t* req,
                         size_t req_size, const uint8_t* reply, size_t reply_size) {
  const auto& map = device.options().map;
  const std::string where = trace_->label_devices()
                                ? std::to_string(device.options().serial) + " " + transport
                                : std::string(transport);
  // Letting go of the sink turns tracing() false, so a failed trace is not tried again.
  if (!trace_->Write(TraceLine(map ? *map : proto::RegisterMap::Builtin(), trace_->Seconds(),
                               where.c_str(), req, req_size, reply, reply_size)))
    trace_.reset();  // it failed, and said so
}

void DeviceFaults::Report(FaultStatus* f) const {
  f->latency = latency_;
  f->drops = drops_;
  const Clock::time_point now = Clock::now();
  if (stall_until_ > now)
    f->stall = std::chrono::ceil<std::chrono::milliseconds>(stall_until_ - now);
  if (trace_ && !trace_->failed()) f->trace = trace_->path();
}

void HeldReplies::Hold(Clock::time_point due, const uint8_t* reply, size_t size) {
  // If the last reply is due at 500 ms and a new one at 320, the new one also waits until 500.
  if (!held_.empty()) due = std::max(due, held_.back().first);
  held_.emplace_back(due, std::vector<uint8_t>(reply, reply + size));
}

size_t HeldReplies::TakeDue(Clock::time_point now, uint8_t* out, size_t cap) {
  size_t size = 0;
  // Stops at the first reply that is not due or does not fit whole; replies are not split.
  while (!held_.empty() && held_.front().first <= now &&
         size + held_.front().second.size() <= cap) {
    const std::vector<uint8_t>& reply = held_.front().second;
    std::memcpy(out + size, reply.data(), reply.size());
    size += reply.size();
    held_.pop_front();
  }
  return size;
}

void HeldReplies::AppendAll(std::vector<uint8_t>* out) const {
  for (const auto& [due, reply] : held_) out->insert(out->end(), reply.begin(), reply.end());
}

}  // namespace qvd::device
