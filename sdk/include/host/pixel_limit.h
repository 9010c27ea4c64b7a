// The pixel limit that hosts and filters share by default.
#pragma once

#include <cstdint>

// The default of FilterConfigItem::GetMaxPixels and of the picture readers' limit: 2^28 pixels, a
// picture of 16384 x 16384.
inline constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;
