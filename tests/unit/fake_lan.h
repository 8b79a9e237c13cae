// Devices whose emulated LAN a test sets: a host made with Wrap() serves
// devices that report, per serial number, the network state given to Set
// (until then their own), and are their own devices in everything else.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "qvd/device/device.h"
#include "qvd/protocol/ipv4.h"

namespace qvd::device::testing {

inline uint32_t Ip(const char* dotted) {
  uint32_t n = 0;
  proto::ParseIPv4(dotted, &n);
  return n;
}

class FakeLan {
 public:
  // Outlives the host it wraps for.
  std::function<std::unique_ptr<Device>(std::unique_ptr<Device>)> Wrap() {
    return [this](std::unique_ptr<Device> d) -> std::unique_ptr<Device> {
      return std::make_unique<Wrapped>(std::move(d), this);
    };
  }
  void Set(uint32_t serial, NetworkState n) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_[serial] = n;
  }

 private:
  class Wrapped : public Device {
   public:
    Wrapped(std::unique_ptr<Device> inner, FakeLan* lan) : inner_(std::move(inner)), lan_(lan) {}
    size_t Begin(const uint8_t* request, size_t size, uint8_t* reply, size_t cap,
                 PendingSave* save) override {
      return inner_->Begin(request, size, reply, cap, save);
    }
    size_t Finish(const PendingSave& save, uint8_t* reply, size_t size, size_t cap) override {
      return inner_->Finish(save, reply, size, cap);
    }
    size_t TakeStream(uint8_t* out, size_t cap) override { return inner_->TakeStream(out, cap); }
    DeviceClock::time_point NextStreamDue() override { return inner_->NextStreamDue(); }
    void SetStreamChannelLimit(double limit) override { inner_->SetStreamChannelLimit(limit); }
    bool ClaimStreamChannel(const uint8_t* t, size_t n) override {
      return inner_->ClaimStreamChannel(t, n);
    }
    NetworkState Network() override {
      {
        std::lock_guard<std::mutex> lock(lan_->mutex_);
        auto it = lan_->states_.find(options().serial);
        if (it != lan_->states_.end()) return it->second;
      }
      return inner_->Network();
    }
    const DeviceOptions& options() const override { return inner_->options(); }
    int device_type() const override { return inner_->device_type(); }

   private:
    std::unique_ptr<Device> inner_;
    FakeLan* lan_;
  };

  std::mutex mutex_;
  std::map<uint32_t, NetworkState> states_;
};

}  // namespace qvd::device::testing
