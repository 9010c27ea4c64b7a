/*
 * Writes what precedes the image data. Prepare stores pointers to the caller's stream and access,
 * WriteHeader takes size and palette count from the access, and WriteColorMap relies on that
 * count, so they run in this order.
 */
#include <limits>

#include "export/raster_writer.h"

void RasterWriter::Prepare(OzStream& target, BitmapReadAccess* pixels, uint16_t writtenDepth,
                           Reference<XStatusIndicator> progress) noexcept {
  stream = &target;
  access = pixels;
  depth = writtenDepth;
  indicator = progress;
}

bool RasterWriter::WriteHeader() noexcept {
  width = access->Width();
  height = access->Height();
  if (depth <= 8) {
    colorCount = access->GetPaletteEntryCount();
    // Not returned at once: the check below refuses it before any byte is written.
    if (colorCount == 0) status = false;
  }
  // A length beyond 32 bits would be written wrong: such a bitmap cannot be described.
  const uint64_t length = raster_format::ImageDataLength(depth, width, height);
  if (!status || width == 0 || height == 0 || depth == 0 ||
      length > std::numeric_limits<uint32_t>::max()) {
    status = false;
    return false;
  }

  using raster_format::MapType;
  const bool hasColorMap = depth <= 8;
  const MapType mapType = hasColorMap ? MapType::EqualRgb : MapType::None;
  *stream << raster_format::kMagic << width << height << uint32_t{depth}
          << static_cast<uint32_t>(length)
          << static_cast<uint32_t>(raster_format::Type::ByteEncoded)
          << static_cast<uint32_t>(mapType) << uint32_t{hasColorMap ? 3u * colorCount : 0u};
  return true;
}

// One plane per channel, 3 * colorCount bytes in all, as the header's last field announces: 768
// for 256 colours. At depth 24 a fresh writer's count is still 0, so nothing is written.
void RasterWriter::WriteColorMap() noexcept {
  for (uint16_t i = 0; i < colorCount; ++i) *stream << access->GetPaletteColor(i).GetRed();
  for (uint16_t i = 0; i < colorCount; ++i) *stream << access->GetPaletteColor(i).GetGreen();
  for (uint16_t i = 0; i < colorCount; ++i) *stream << access->GetPaletteColor(i).GetBlue();
}
