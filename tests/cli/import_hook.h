// Raster files read through the import module, as rasterexport reads them: for the tests that read
// pictures of every format in process. The test's target defines RASTER_IMPORT_MODULE.
#pragma once

#include "host/readers/picture_reader.h"
#include "hosting/core/import.h"
#include "hosting/core/modules.h"

inline RasterReaderHook ImportModuleHook() {
  static const raster_core::ImportModule module(RASTER_IMPORT_MODULE);
  return [](StreamSource& source, const ReadOptions& options, raster_core::RowReceiver* rows) {
    raster_core::ImportRequest request{.maxPixels = options.maxPixels,
                                       .holdMemory = options.reserveMemory,
                                       .rowsRead = options.rowsRead,
                                       .rows = rows};
    return raster_core::ImportRaster(module, source, request).graphic;
  };
}
