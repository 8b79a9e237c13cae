#include <cstring>

#include "QuvaneM.h"
#include "qvd/protocol/framing.h"
#include "qvd/protocol/modbus.h"
#include "transport.h"

namespace qvd {

namespace {

// The device answers within Send(); Receive hands the reply over.
class InProcessTransport : public Transport {
 public:
  explicit InProcessTransport(RequestHandler handler) : handler_(std::move(handler)) {}

  int Send(const uint8_t* data, size_t size, Deadline&) override {
    // A raw write may carry several requests or part of one, as a socket would.
    while (size > 0) {
      size_t room = 0;
      uint8_t* tail = in_.Tail(&room);
      if (room == 0) return -QVDE_INCORRECT_NUM_COMMAND_BYTES_SENT;
      const size_t n = size < room ? size : room;
      std::memcpy(tail, data, n);
      in_.Grow(n);
      data += n;
      size -= n;
      Answer();
    }
    return 0;
  }

  long Receive(uint8_t* buffer, size_t cap, Deadline&) override {
    if (out_len_ == 0) return -QVDE_NO_RESPONSE_BYTES_RECEIVED;
    const size_t n = out_len_ < cap ? out_len_ : cap;
    std::memcpy(buffer, out_, n);
    std::memmove(out_, out_ + n, out_len_ - n);
    out_len_ -= n;
    return static_cast<long>(n);
  }

  size_t max_packet() const override { return kUsbMaxPacket; }

 private:
  // Hands every whole request to the device while its replies have room.
  void Answer() {
    size_t adu = 0;
    for (;;) {
      const proto::Framing f = in_.Next(&adu);
      if (f == proto::Framing::kBad) {
        in_.Clear();  // a device drops such a connection's input
        return;
      }
      if (f == proto::Framing::kNeedMore || out_len_ + proto::kMaxAdu > sizeof out_) return;
      // A request beyond answering gets no reply, as on a socket.
      out_len_ += handler_(in_.data(), adu, out_ + out_len_, sizeof out_ - out_len_);
      in_.Drop(adu);
    }
  }

  RequestHandler handler_;
  proto::AduAssembler in_;
  uint8_t out_[4 * proto::kMaxAdu];
  size_t out_len_ = 0;
};

}  // namespace

std::unique_ptr<Transport> ConnectInProcess(RequestHandler handler) {
  return std::make_unique<InProcessTransport>(std::move(handler));
}

}  // namespace qvd
