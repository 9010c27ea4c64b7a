// Raster files as rasterexport reads them: through the import module, which is loaded from the
// program's module folder when the first raster input comes, so that a run without one needs none.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "host/app/loaded_module.h"
#include "host/readers/picture_reader.h"

class RasterInput {
 public:
  RasterInput() = default;
  RasterInput(const RasterInput&) = delete;
  RasterInput& operator=(const RasterInput&) = delete;

  // The reader of one input's raster file, for ReadOptions::readRaster: `input` names it should
  // the module end the program, `slot` is the worker's slot in module_guard.
  RasterReaderHook ReaderFor(const std::string& input, size_t slot) const;

 private:
  // Throws ToolError when the module cannot be loaded, for every raster input alike.
  const ImportModule& Module() const;

  mutable std::once_flag loaded_;
  mutable std::unique_ptr<ImportModule> module_;
  mutable std::string error_;
};
