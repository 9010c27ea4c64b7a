/*
 * Assembles one version record at compile time and hands out its address through a C-linkage
 * function. The record has static storage, so callers must not free it.
 */
#include <array>
#include <cstddef>

#include "filter/build_settings.h"
#include "filter/module_boundary.h"

namespace {

// __DATE__ pads a one-digit day with a space ("Dec  8 2026"); the record has "Dec 8 2026".
constexpr auto BuildDate() {
  constexpr char kRaw[] = __DATE__;
  // Zero-filled, so the date stays null-terminated although the loop never copies the terminator.
  std::array<char, sizeof kRaw> date{};
  std::size_t out = 0;
  for (std::size_t in = 0; kRaw[in] != '\0'; ++in) {
    if (in == 4 && kRaw[in] == ' ') continue;
    date[out++] = kRaw[in];
  }
  return date;
}

constexpr auto kBuildDate = BuildDate();

constexpr VersionRecord kVersionRecord = {
    __TIME__,          kBuildDate.data(),   RASTER_RELEASE_NUMBER,
    RASTER_TREE_LABEL, RASTER_BUILD_NUMBER, RASTER_PLATFORM_LABEL,
};

}  // namespace

extern "C" const VersionRecord* GetVersionInfo() {
  return &kVersionRecord;
}
