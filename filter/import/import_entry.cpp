#include <cstdio>
#include <exception>

#include "filter/raster_import.h"
#include "import/raster_reader.h"

extern "C" {

bool GraphicImport(IzStream& stream, Graphic& graphic, FilterConfigItem* configItem) {
  // The reader takes results, not exceptions, from the host; this is the last guard that nothing
  // the host's code might still throw crosses into the caller's frames.
  try {
    RasterReader reader;
    return reader.ReadRaster(stream, graphic, configItem);
  } catch (const std::exception& error) {
    if (configItem != nullptr) {
      ImportReport& report = configItem->GetImportReport();
      std::snprintf(report.reason, sizeof report.reason, "%s", error.what());
    }
  } catch (...) {
  }
  return false;
}
}
