/*
 * Gives each export its own RasterWriter and returns that writer's verdict.
 */
#include "export/raster_writer.h"
#include "filter/raster_filter.h"

extern "C" {

bool GraphicExport(OzStream& stream, const Graphic& graphic, FilterConfigItem* configItem) {
  RasterWriter writer;
  return writer.WriteRaster(graphic, stream, configItem);
}
}
