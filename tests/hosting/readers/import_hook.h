// Raster files read through the import module, as rasterexport reads them: for the tests that read
// pictures of every format in process. The test's target defines RASTER_IMPORT_MODULE.
#pragma once

#include "core/import.h"
#include "core/modules.h"
#include "readers/picture_reader.h"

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
