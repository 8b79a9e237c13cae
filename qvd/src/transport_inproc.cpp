#include <cstring>

#include "QuvaneM.h"
#include "qvd/device/device.h"
#include "qvd/protocol/modbus.h"
#include "transport.h"

namespace qvd {

namespace {

// The device answers within Send(); Receive hands the reply over.
class InProcessTransport : public Transport {
 public:
  explicit InProcessTransport(std::shared_ptr<device::Device> d) : device_(std::move(d)) {}

  int Send(const uint8_t* data, size_t size, int) override {
    // A raw write may carry several requests or part of one, as a socket would.
    if (size > sizeof(in_) - in_len_) return QVDE_INCORRECT_NUM_COMMAND_BYTES_SENT;
    std::memcpy(in_ + in_len_, data, size);
    in_len_ += size;
    size_t used = 0;
    proto::Mbap h;
    while (proto::ParseMbap(in_ + used, in_len_ - used, &h)) {
      const size_t adu = proto::AduSize(h);
      if (h.length < 2 || adu > proto::kMaxAdu) {
        in_len_ = 0;  // a device drops such a connection's input
        return 0;
      }
      if (in_len_ - used < adu) break;
      if (out_len_ + proto::kMaxAdu > sizeof out_) break;
      out_len_ += device_->Process(in_ + used, adu, out_ + out_len_, sizeof(out_) - out_len_);
      used += adu;
    }
    std::memmove(in_, in_ + used, in_len_ - used);
    in_len_ -= used;
    return 0;
  }

  long Receive(uint8_t* buffer, size_t cap, int) override {
    if (out_len_ == 0) return -QVDE_NO_RESPONSE_BYTES_RECEIVED;
    const size_t n = out_len_ < cap ? out_len_ : cap;
    std::memcpy(buffer, out_, n);
    std::memmove(out_, out_ + n, out_len_ - n);
    out_len_ -= n;
    return static_cast<long>(n);
  }

  size_t max_packet() const override { return kUsbMaxPacket; }

 private:
  std::shared_ptr<device::Device> device_;
  uint8_t in_[2 * proto::kMaxAdu];
  size_t in_len_ = 0;
  uint8_t out_[4 * proto::kMaxAdu];
  size_t out_len_ = 0;
};

}  // namespace

std::unique_ptr<Transport> ConnectInProcess(std::shared_ptr<device::Device> device) {
  return std::make_unique<InProcessTransport>(std::move(device));
}

}  // namespace qvd
