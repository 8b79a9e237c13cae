// The subsystems of the device: one row per owner name the register map
// gives, with the factory that builds it. Their lifecycle (Factory,
// PowerUp, CatchUp, Shutdown) runs in this order.
#include "models.h"

namespace qvd::device {

std::unique_ptr<Subsystem> MakeAin(Engine& e);
std::unique_ptr<Subsystem> MakeCalibration(Engine& e);
std::unique_ptr<Subsystem> MakeDac(Engine& e);
std::unique_ptr<Subsystem> MakeDio(Engine& e);
std::unique_ptr<Subsystem> MakeDioEf(Engine& e);
std::unique_ptr<Subsystem> MakeEthernet(Engine& e);
std::unique_ptr<Subsystem> MakeIdentity(Engine& e);
std::unique_ptr<Subsystem> MakeOneWire(Engine& e);
std::unique_ptr<Subsystem> MakePower(Engine& e);
std::unique_ptr<Subsystem> MakeScript(Engine& e);
std::unique_ptr<Subsystem> MakeStream(Engine& e);
std::unique_ptr<Subsystem> MakeStreamOut(Engine& e);
std::unique_ptr<Subsystem> MakeSystem(Engine& e);
std::unique_ptr<Subsystem> MakeUart(Engine& e);
std::unique_ptr<Subsystem> MakeWatchdog(Engine& e);
std::unique_ptr<Subsystem> MakeWifi(Engine& e);

const std::vector<SubsystemRow>& SubsystemRows() {
  static const std::vector<SubsystemRow> rows = {
      {"ain", MakeAin},
      {"calibration", MakeCalibration},
      {"dac", MakeDac},
      {"dio", MakeDio},
      {"dio_ef", MakeDioEf},
      {"ethernet", MakeEthernet},
      {"identity", MakeIdentity},
      {"onewire", MakeOneWire},
      {"power", MakePower},
      {"script", MakeScript},
      {"stream", MakeStream},
      {"stream_out", MakeStreamOut},
      {"system", MakeSystem},
      // After the stream, whose outputs may drive the line it receives on.
      {"uart", MakeUart},
      {"watchdog", MakeWatchdog},
      {"wifi", MakeWifi},
  };
  return rows;
}

}  // namespace qvd::device
