// What the Ethernet and WiFi interfaces share on the emulated LAN: its DHCP
// servers, delays as the bench scales them, and a timeline of what is due.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "models.h"

namespace qvd::device {

using TimePoint = DeviceClock::time_point;

struct AddressBlock {
  uint32_t ip, subnet, gateway, dns;
};

// The lease the DHCP server of 192.168.<subnet>.0/24 gives a device: the
// serial number picks the host, the server is also gateway and DNS.
AddressBlock DhcpLease(uint32_t subnet, uint32_t serial);

// A delay of the emulated network: seconds as on hardware, times the
// bench's network_time_scale.
TimePoint::duration NetworkDelay(const Engine& e, double seconds);

// The device time of the request being served: what a write schedules from.
inline TimePoint Present(const Engine& e) { return e.TimeAt(e.present()); }

// When a power-up brings the interfaces up. A device that qvd-device
// starts has been on a while: the first power-up happened long before, so
// its interfaces hold their addresses from the start; after that (a reboot)
// they take their time. *booted records the first.
TimePoint PowerUpTime(const Engine& e, bool* booted);

class Timeline;

// An interface's addresses (its IP, SUBNET, ... registers): none, those of
// its static configuration (their _DEFAULT registers), or the lease the DHCP
// server of 192.168.<subnet>.0/24 gives.
class LanAddresses {
 public:
  explicit LanAddresses(Engine& e) : engine_(e), static_(e), lease_(e), none_(e) {}
  // The registers PREFIX + part, for each part of IP, SUBNET, GATEWAY, DNS
  // and ALTDNS (the server names no alternative DNS).
  void Describe(const std::string& prefix, std::initializer_list<const char*> parts,
                uint32_t subnet);
  void Clear() const { none_.Apply(); }
  // Once the link is up at `up`: the static addresses at once, else the
  // lease after the server's delay (on the timeline's track).
  void Take(Timeline& timeline, TimePoint up, int track, bool dhcp);

 private:
  Engine& engine_;
  Presets static_, lease_, none_;
};

// Steps due at given times. The engine asks late (at the next request, or
// when the host asks), so each step runs with its own time and schedules
// what follows from there: the state is as exact as if it ran on time.
class Timeline {
 public:
  using Step = std::function<void(TimePoint at)>;
  // Steps of one track can be cancelled together.
  void At(TimePoint t, int track, Step step);
  void Cancel(int track);
  void Clear() { entries_.clear(); }
  // Runs every step due by now, in time order (at one time, in order given).
  void RunUntil(TimePoint now);

 private:
  struct Entry {
    TimePoint t;
    uint64_t seq;
    int track;
    Step step;
  };
  std::vector<Entry> entries_;
  uint64_t seq_ = 0;
};

}  // namespace qvd::device
