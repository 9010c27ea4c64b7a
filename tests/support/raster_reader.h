// A strict reader of raster files, for tests: it decodes what the filter writes, and the rows
// stored as they are (type 1) that the program's other forms write, and says exactly what is
// wrong with a file that it cannot decode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "filter/raster_format.h"
#include "host/imaging.h"
#include "tests/support/pixel_rows.h"

struct RasterImage {
  raster_format::Header header;
  std::vector<uint8_t> colorMap;   // the planes as stored: reds, greens, blues
  std::vector<uint8_t> imageData;  // decoded rows with their pad bytes
  size_t encodedSize = 0;          // bytes of encoded image data in the file
  uint64_t rowLength = 0;

  size_t PaletteSize() const { return colorMap.size() / 3; }
  BitmapColor PaletteColor(size_t i) const;
  // Depth 1 and 8: the palette index; depth 24: the colour.
  BitmapColor Pixel(uint32_t y, uint32_t x) const;
  // What the pixel shows: its palette entry (black past the map's end); at depth 1 without a map,
  // black for bit 1 and white for bit 0.
  Color Shown(uint32_t y, uint32_t x) const;
};

struct RasterReadResult {
  std::optional<RasterImage> image;
  std::string error;  // empty when image is set
};

uint32_t ReadBigEndian32(std::span<const uint8_t> bytes, size_t offset);

// Decodes a whole file of type 2, or of type 1 whose data is exactly the rows and whose length
// field is their size. Only depth 1 may come without a colour map. The length field of type 2 is
// taken as the size of the data before encoding, as the filter writes it, unless
// `lengthIsEncodedSize`, as the exporter program stores it.
RasterReadResult ReadRaster(std::span<const uint8_t> file, bool lengthIsEncodedSize = false);

// Decodes run-length encoded bytes; nullopt on a truncated item.
std::optional<std::vector<uint8_t>> DecodeRunLength(std::span<const uint8_t> encoded);

// The pixels of `bitmap` as the file must give them for the depth its bit count maps to: palette
// indices (lowest bit only for depth 1) or colours. Empty when they differ; else a description.
std::string ComparePixels(const RasterImage& image, const Bitmap& bitmap);

// Every pixel as Shown gives it, rows top to bottom.
RgbaRows ShownColours(const RasterImage& image);
// Empty when the pad bytes of every row and the bits after a depth-1 row's last pixel are zero;
// else where they are not.
std::string CheckPadding(const RasterImage& image);
