/*
 * Builds the callable through which the picture reader hands a raster stream to the import module,
 * passing on the read options' pixel limit, memory hook and row callbacks.
 */
#include "rasterexport/raster_input.h"

#include "batch/module_guard.h"
#include "command_line/modules.h"
#include "core/import.h"

RasterReaderHook RasterReaderFor(const std::string& input, size_t slot) {
  // `input` and `slot` are captured by value, since the hook is called after this function has
  // returned.
  return [input, slot](StreamSource& source, const ReadOptions& options,
                       raster_core::RowReceiver* rows) {
    // Loaded inside the lambda, so making a hook costs nothing.
    const ImportModule& module = LoadModule<ImportModule>({}, "raster files cannot be read");
    raster_core::ImportRequest request{.maxPixels = options.maxPixels,
                                       .holdMemory = options.reserveMemory,
                                       .rowsRead = options.rowsRead,
                                       .rows = rows};
    request.aroundModule = module_guard::Around(slot, input, "the import module ended the program");
    return raster_core::ImportRaster(module, source, request).graphic;
  };
}
