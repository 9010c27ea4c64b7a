// An import module that answers yes to every file without reading it or handing over a row, as a
// module built before the row receiver existed would, for the program's tests.
#include "filter/raster_import.h"

extern "C" {

RASTER_FILTER_EXPORT bool GraphicImport(IzStream&, Graphic&, FilterConfigItem*) {
  return true;
}

RASTER_FILTER_EXPORT const VersionRecord* GetVersionInfo() {
  static const VersionRecord record = {"00:00:00", "Jan  1 2000", "0", "fake", "0", "test"};
  return &record;
}
}
