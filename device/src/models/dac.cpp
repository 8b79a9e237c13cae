// The two analog outputs. Their values are the stored register values; the
// bench carries them to the analog inputs they are wired to.
#include "models.h"

namespace qvd::device {

namespace {

class Dac : public DacModel {
 public:
  explicit Dac(Engine& e) : DacModel(e) {}

  double Output(int channel) override {
    if (!resolved_) {
      dac_[0] = engine_.Reg("DAC0");
      dac_[1] = engine_.Reg("DAC1");
      resolved_ = true;
    }
    const Register* r = channel == 0 || channel == 1 ? dac_[channel] : nullptr;
    return r ? engine_.Value(*r) : 0.0;
  }

 private:
  const Register* dac_[2] = {};
  bool resolved_ = false;
};

}  // namespace

std::unique_ptr<Subsystem> MakeDac(Engine& e) { return std::make_unique<Dac>(e); }

}  // namespace qvd::device
