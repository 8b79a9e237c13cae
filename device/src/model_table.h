// The models: one const row per product (N2, N6, N6-Net) with everything
// that differs between them. Code asks the row; nothing else switches on
// the model. A new model is a row here and its bit in the register map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qvd/device/device.h"

namespace qvd::device {

// HARDWARE_INSTALLED bits.
enum Installed : uint32_t {
  kHighResAdc = 1,
  kWifiModule = 2,
  kRealTimeClock = 4,
  kMicroSd = 8,
};

// Lines joined on the default bench: each wire names two or more
// terminals, as a bench file's "wires" do.
using Wiring = std::vector<std::vector<const char*>>;

struct ModelRow {
  Model model;
  const char* name;  // as users write it: --model N2
  int device_type;   // the product id the library opens it by
  uint32_t default_serial;
  uint32_t map_bit;  // the registers of the map it has (proto::ModelBit)
  bool ethernet;
  bool wifi;
  double hardware_version;
  uint32_t installed;     // HARDWARE_INSTALLED
  uint32_t analog_lines;  // DIO lines that are analog inputs only
  // The stream: its buffer in bytes of 2-byte samples (about 160 ms at the
  // top rate), samples per second by STREAM_RESOLUTION_INDEX (an index
  // past the end is not available), and what may start it.
  double stream_buffer_bytes;
  std::vector<double> stream_rates;
  bool external_clock;
  bool trigger;
  const Wiring* default_wiring;
  // The factory calibration record: its nominal floats, the seed of each
  // unit's deviation from them, where DAC0's slope and offset start, and
  // whether proto::AinCalibrationFor reads it in the N2's layout.
  const std::vector<float>* calibration;
  uint64_t calibration_seed;
  size_t dac_calibration_at;
  bool n2_calibration_layout;
};

const ModelRow& RowOf(Model model);
// Every row, in the order of enum class Model.
const std::vector<ModelRow>& ModelRows();

}  // namespace qvd::device
