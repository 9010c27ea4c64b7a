// Raster files as rasterexport reads them: through the import module, which the core loads from
// the module folder when the first raster input comes, so that a run without one needs none.
#pragma once

#include <cstddef>
#include <string>

#include "readers/picture_reader.h"

// The reader of one input's raster file, for ReadOptions::readRaster: `input` names it should the
// module end the program, `slot` is the worker's slot in module_guard.
RasterReaderHook RasterReaderFor(const std::string& input, size_t slot);
