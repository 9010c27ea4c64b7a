// A filter module that stops inside the rows of a file and answers that it wrote it all: the
// header of a 4 x 4 depth-8 file with its colour map, then one row of the four.
#include "filter/raster_filter.h"
#include "filter/raster_format.h"

extern "C" {

RASTER_FILTER_EXPORT bool GraphicExport(OzStream& stream, const Graphic&, FilterConfigItem*) {
  raster_format::Header header;
  header.magic = raster_format::kMagic;
  header.width = header.height = 4;
  header.depth = 8;
  header.length = 16;
  header.type = static_cast<uint32_t>(raster_format::Type::Standard);
  header.mapType = static_cast<uint32_t>(raster_format::MapType::EqualRgb);
  header.mapLength = 3;
  uint8_t bytes[raster_format::kHeaderSize + 3 + 4] = {};
  raster_format::StoreHeader(header, bytes);
  for (const uint8_t byte : bytes) stream << byte;
  return stream.Flush();
}

RASTER_FILTER_EXPORT const VersionRecord* GetVersionInfo() {
  static const VersionRecord record = {"00:00:00", "Jan  1 2000", "0", "short", "0", "test"};
  return &record;
}
}
