// The front panel's page, script and style, built into the binary
// (device/panel, embedded by embed.cmake).
#pragma once

#include <cstddef>

namespace qvd::device {

struct PanelAsset {
  const char* name;  // "index.html", "panel.js", ...
  const char* type;  // its Content-Type
  const unsigned char* data;
  size_t size;
};

extern const PanelAsset kPanelAssets[];
extern const size_t kPanelAssetCount;

}  // namespace qvd::device
