#include "model_table.h"

#include <string>

#include "qvd/protocol/register_map.h"

namespace qvd::device {

namespace {

// N6: HS[0..3] and HR[0..3] as PSlope, NSlope, Center, Offset (the four
// ranges 10, 1, 0.1, 0.01 V), DAC[0..1] as Slope, Offset, the temperature
// sensor's slope and offset, the 10 uA and 200 uA current sources, the
// input bias current.
const std::vector<float> kN6Record = {
    3.15481e-4f,   3.15502e-4f,   33472.5f, -0.000812f,  // HS[0]
    3.15523e-5f,   3.15547e-5f,   33469.8f, -0.000094f,  // HS[1]
    3.15544e-6f,   3.15561e-6f,   33468.2f, 0.000011f,   // HS[2]
    3.15602e-7f,   3.15619e-7f,   33466.9f, 0.0000012f,  // HS[3]
    3.15439e-4f,   3.15461e-4f,   33481.1f, -0.000643f,  // HR[0]
    3.15486e-5f,   3.15508e-5f,   33478.4f, -0.000071f,  // HR[1]
    3.15507e-6f,   3.15526e-6f,   33476.6f, 0.000008f,   // HR[2]
    3.15562e-7f,   3.15583e-7f,   33475.3f, 0.0000009f,  // HR[3]
    13214.4521f,   102.3875f,                            // DAC[0]
    13198.7734f,   98.6612f,                             // DAC[1]
    -92.3795f,     465.1294f,                            // Temp_Slope, Temp_Offset
    0.0000100152f, 0.0002000931f,                        // ISource_10u, ISource_200u
    0.0000000150f,                                       // I_Bias
};

// N2: HV[0..3] (the +-10 V inputs) and LV, SpecV as Slope, Offset, then
// DAC[0..1], the temperature sensor, the input bias current.
const std::vector<float> kN2Record = {
    3.15624e-4f,   -10.412f,    // HV[0]
    3.15591e-4f,   -10.377f,    // HV[1]
    3.15658e-4f,   -10.455f,    // HV[2]
    3.15603e-4f,   -10.390f,    // HV[3]
    3.81471e-5f,   0.000813f,   // LV
    7.62939e-5f,   -0.002104f,  // SpecV
    13105.8828f,   95.2217f,    // DAC[0]
    13121.4092f,   101.7461f,   // DAC[1]
    -92.5331f,     467.3012f,   // Temp_Slope, Temp_Offset
    0.0000000120f,              // I_Bias
};

// The N6 and N6-Net: DAC0 to AIN0, DAC1 to AIN1; FIO0, FIO1, CIO3 (the
// external stream clock) and CIO2 (the counter input) on one net.
const Wiring kN6Wiring = {{"DAC0", "AIN0"}, {"DAC1", "AIN1"}, {"FIO0", "FIO1", "CIO3", "CIO2"}};
// The N2: the DACs as on the N6, FIO0 with FIO1, FIO6 (its PWM line) with CIO2.
const Wiring kN2Wiring = {{"DAC0", "AIN0"}, {"DAC1", "AIN1"}, {"FIO0", "FIO1"}, {"FIO6", "CIO2"}};

const std::vector<double> kN6Rates = {100000, 100000, 48000, 22000, 11000, 5500, 2500,
                                      1200,   600,    250,   120,   60,    30};
const std::vector<double> kN2Rates = {50000, 50000, 25000, 12000, 6000, 3000, 1500, 750, 375};

constexpr uint32_t kN6Installed = kHighResAdc | kRealTimeClock | kMicroSd;

}  // namespace

const std::vector<ModelRow>& ModelRows() {
  // In the order of enum class Model; the DAC's calibration lies after the
  // N2's 12 input floats and after the N6's 32.
  static const std::vector<ModelRow> rows = {
      {Model::kN2, "N2", 4, 440000001, proto::kModelN2, false, false, 1.00, 0, 0xF, 16384, kN2Rates,
       false, false, &kN2Wiring, &kN2Record, 0x2ull << 40, 12, true},
      {Model::kN6, "N6", 7, 470000001, proto::kModelN6, true, false, 1.30, kN6Installed, 0, 32768,
       kN6Rates, true, true, &kN6Wiring, &kN6Record, 0, 32, false},
      {Model::kN6Net, "N6-Net", 7, 470500001, proto::kModelN6Net, true, true, 1.30,
       kN6Installed | kWifiModule, 0, 32768, kN6Rates, true, true, &kN6Wiring, &kN6Record, 0, 32,
       false},
  };
  return rows;
}

const ModelRow& RowOf(Model model) {
  for (const ModelRow& r : ModelRows())
    if (r.model == model) return r;
  return ModelRows().front();
}

uint32_t DefaultSerial(Model model) { return RowOf(model).default_serial; }

bool ParseModel(const std::string& text, Model* model) {
  for (const ModelRow& r : ModelRows()) {
    if (text != r.name) continue;
    *model = r.model;
    return true;
  }
  return false;
}

const char* ModelName(Model model) { return RowOf(model).name; }
int DeviceType(Model model) { return RowOf(model).device_type; }
bool HasEthernet(Model model) { return RowOf(model).ethernet; }
bool HasWifi(Model model) { return RowOf(model).wifi; }

}  // namespace qvd::device
