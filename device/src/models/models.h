// The device's models, one per file; each owns the registers whose owner
// field names it.
#pragma once

#include <memory>

#include "../engine.h"
#include "qvd/protocol/values.h"

namespace qvd::device {

std::unique_ptr<Subsystem> MakeIdentity(Engine& e);
std::unique_ptr<Subsystem> MakeAin(Engine& e);
std::unique_ptr<Subsystem> MakeDac(Engine& e);
std::unique_ptr<Subsystem> MakeDio(Engine& e);
std::unique_ptr<Subsystem> MakePower(Engine& e);
std::unique_ptr<Subsystem> MakeEthernet(Engine& e);
std::unique_ptr<Subsystem> MakeWifi(Engine& e);
std::unique_ptr<Subsystem> MakeCalibration(Engine& e);
std::unique_ptr<Subsystem> MakeSystem(Engine& e);

// What the analog inputs see of the analog outputs.
class DacModel : public Subsystem {
 public:
  using Subsystem::Subsystem;
  virtual double Output(int channel) = 0;  // volts
};

// MAC address register bytes: two zero bytes, then a locally administered
// address made from the serial number (ethernet.cpp).
void MacAddress(uint32_t serial, bool wifi, uint8_t* out);

}  // namespace qvd::device
