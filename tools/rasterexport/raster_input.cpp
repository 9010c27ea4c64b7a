#include "tools/rasterexport/raster_input.h"

#include <exception>

#include "tools/common/modules.h"
#include "tools/common/raster_import.h"

const ImportModule& RasterInput::Module() const {
  std::call_once(loaded_, [this] {
    try {
      module_ = LoadModule<ImportModule>(
          ModulePath(std::nullopt, kImportModuleName, "raster files cannot be read"));
    } catch (const std::exception& error) {
      error_ = error.what();
    }
  });
  if (!module_) throw ToolError(error_);
  return *module_;
}

RasterReaderHook RasterInput::ReaderFor(const std::string& input, size_t slot) const {
  return [this, input, slot](StreamSource& source, const ReadOptions& options) {
    try {
      const ImportRequest request{.maxPixels = options.maxPixels,
                                  .holdMemory = options.reserveMemory,
                                  .rowsRead = options.rowsRead};
      return ImportRaster(Module(), source, request, input, slot).graphic;
    } catch (const ToolError& error) {
      throw PictureError(error.what());
    }
  };
}
