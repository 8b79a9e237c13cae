#include "lan.h"

#include <algorithm>
#include <chrono>

namespace qvd::device {

AddressBlock DhcpLease(uint32_t subnet, uint32_t serial) {
  const uint32_t net = 192u << 24 | 168u << 16 | subnet << 8;
  return {net | (2 + serial % 250), 0xFFFFFF00u, net | 1, net | 1};
}

TimePoint::duration NetworkDelay(const Engine& e, double seconds) {
  return std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::duration<double>(seconds * e.bench().network_time_scale()));
}

// How long the DHCP server takes to answer.
constexpr double kLeaseSeconds = 0.5;

void LanAddresses::Describe(const std::string& prefix, std::initializer_list<const char*> parts,
                            uint32_t subnet) {
  const AddressBlock lease = DhcpLease(subnet, engine_.serial());
  for (const std::string part : parts) {
    const std::string name = prefix + part;
    static_.Copy(name, name + "_DEFAULT");
    none_.Set(name, 0);
    const uint32_t leased = part == "IP"        ? lease.ip
                            : part == "SUBNET"  ? lease.subnet
                            : part == "GATEWAY" ? lease.gateway
                            : part == "DNS"     ? lease.dns
                                                : 0;
    lease_.Set(name, leased);
  }
}

void LanAddresses::Take(Timeline& timeline, TimePoint up, int track, bool dhcp) {
  if (!dhcp)
    static_.Apply();
  else
    timeline.At(up + NetworkDelay(engine_, kLeaseSeconds), track,
                [this](TimePoint) { lease_.Apply(); });
}

void Timeline::At(TimePoint t, int track, Step step) {
  entries_.push_back({t, seq_++, track, std::move(step)});
}

void Timeline::Cancel(int track) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [track](const Entry& e) { return e.track == track; }),
                 entries_.end());
}

void Timeline::RunUntil(TimePoint now) {
  for (;;) {
    auto next = std::min_element(
        entries_.begin(), entries_.end(),
        [](const Entry& a, const Entry& b) { return a.t != b.t ? a.t < b.t : a.seq < b.seq; });
    if (next == entries_.end() || next->t > now) return;
    const TimePoint at = next->t;
    Step step = std::move(next->step);
    entries_.erase(next);
    step(at);
  }
}

TimePoint PowerUpTime(const Engine& e, bool* booted) {
  const bool first = !*booted;
  *booted = true;
  // Longer than any chain of the interfaces' delays, whatever the scale.
  return first ? Present(e) - NetworkDelay(e, 60) - std::chrono::seconds(1) : Present(e);
}

}  // namespace qvd::device
