/*
 * Exports each graphic through a fresh RasterWriter, so no state outlives the call.
 */
#include "filter/raster_filter.h"
#include "filter/raster_writer.h"

extern "C" {

bool GraphicExport(OzStream& stream, const Graphic& graphic, FilterConfigItem* configItem) {
  RasterWriter writer;
  return writer.WriteRaster(graphic, stream, configItem);
}
}
