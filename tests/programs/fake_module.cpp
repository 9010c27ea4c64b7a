// Filter modules that misbehave, for the program's tests: built once with FAKE_THROW (GraphicExport
// throws something that is not a std::exception) and once with FAKE_EXIT (it ends the process with
// status 0, as if all were well).
#include <cstdlib>

#include "filter/raster_filter.h"

extern "C" {

RASTER_FILTER_EXPORT bool GraphicExport(OzStream&, const Graphic&, FilterConfigItem*) {
#if defined(FAKE_THROW)
  throw 42;
#elif defined(FAKE_EXIT)
  std::exit(0);
#else
#error "build with FAKE_THROW or FAKE_EXIT"
#endif
}

RASTER_FILTER_EXPORT const VersionRecord* GetVersionInfo() {
  static const VersionRecord record = {"00:00:00", "Jan  1 2000", "0", "fake", "0", "test"};
  return &record;
}
}
