/*
 * Writes what comes before the rows: the header's fields and, for depths up to 8, the palette.
 * WriteHeader takes the size and colorCount from the open access, and WriteColorMap relies on that
 * count, so the header goes first.
 */
#include <limits>

#include "filter/raster_writer.h"

bool RasterWriter::WriteHeader() noexcept {
  width = access->Width();
  height = access->Height();
  if (depth <= 8) {
    colorCount = access->GetPaletteEntryCount();
    if (colorCount == 0) status = false;
  }
  // A length beyond 32 bits would be written wrong: such a bitmap cannot be described.
  const uint64_t length = ImageDataLength(depth, width, height);
  if (!status || width == 0 || height == 0 || depth == 0 ||
      length > std::numeric_limits<uint32_t>::max()) {
    status = false;
    return false;
  }

  // A palette of 16 colours gives a map length of 48, the bytes WriteColorMap then writes plane by
  // plane.
  const bool hasColorMap = depth <= 8;
  *stream << kMagic << width << height << uint32_t{depth} << static_cast<uint32_t>(length)
          << kTypeByteEncoded << uint32_t{hasColorMap ? 1u : 0u}
          << uint32_t{hasColorMap ? 3u * colorCount : 0u};
  return true;
}

void RasterWriter::WriteColorMap() noexcept {
  for (uint16_t i = 0; i < colorCount; ++i) *stream << access->GetPaletteColor(i).GetRed();
  for (uint16_t i = 0; i < colorCount; ++i) *stream << access->GetPaletteColor(i).GetGreen();
  for (uint16_t i = 0; i < colorCount; ++i) *stream << access->GetPaletteColor(i).GetBlue();
}
