// The two analog outputs. Their values are the stored register values; the
// bench carries them to the analog inputs they are wired to.
#include "models.h"

namespace qvd::device {

namespace {

class Dac : public DacModel {
 public:
  explicit Dac(Engine& e) : DacModel(e) {}

  double Output(int channel) override {
    const Register* r = engine_.Reg(channel == 0 ? "DAC0" : "DAC1");
    return r ? engine_.Value(*r) : 0.0;
  }
};

}  // namespace

std::unique_ptr<Subsystem> MakeDac(Engine& e) { return std::make_unique<Dac>(e); }

}  // namespace qvd::device
