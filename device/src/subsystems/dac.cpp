// The two analog outputs. Their values are the stored register values; the
// bench carries them to the analog inputs they are wired to.
#include "models.h"

namespace qvd::device {

namespace {

class Dac : public DacSubsystem {
 public:
  explicit Dac(Engine& e) : DacSubsystem(e), dac_{&e.Need("DAC0"), &e.Need("DAC1")} {}

  double Output(int channel) override {
    return channel == 0 || channel == 1 ? engine_.Value(*dac_[channel]) : 0.0;
  }

 private:
  const Register* dac_[Bench::kNumDac];
};

}  // namespace

std::unique_ptr<Subsystem> MakeDac(Engine& e) { return std::make_unique<Dac>(e); }

}  // namespace qvd::device
