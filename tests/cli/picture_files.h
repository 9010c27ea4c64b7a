// Pictures for the exporter's tests and samples, encoded with libpng and libjpeg or by hand (PNM).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/imaging.h"
#include "tests/support/pixel_rows.h"

// A PNG as libpng is to write it. `samples` holds the rows as PNG stores them: packed indices or
// grey levels for depths below 8, big-endian 16-bit samples for depth 16.
struct PngPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  int colorType = 0;  // PNG_COLOR_TYPE_*
  int bitDepth = 8;
  bool interlaced = false;
  std::vector<Color> palette;
  std::vector<uint8_t> transparency;  // tRNS entries for palette pictures
  std::vector<uint8_t> samples;
};
std::vector<uint8_t> EncodePng(const PngPicture& picture);

// `components` 1 (grey), 3 (RGB) or 4 (CMYK as Adobe writes it: inverted); samples interleaved.
std::vector<uint8_t> EncodeJpeg(uint32_t width, uint32_t height, int components,
                                const std::vector<uint8_t>& samples, int quality = 95,
                                bool progressive = false);

// Test pictures: sample values chosen so that every pixel of a row and every row differs.
// A palette picture of 2^bitDepth or `entries` colours, each row a shifted run of indices.
PngPicture PalettePng(uint32_t width, uint32_t height, int bitDepth, size_t entries);
// Grey levels of the given depth (1, 2, 4, 8 or 16).
PngPicture GreyPng(uint32_t width, uint32_t height, int bitDepth);
// Colour with 8 or 16 bits per channel, with or without alpha (or grey with alpha).
PngPicture ColourPng(uint32_t width, uint32_t height, int colorType, int bitDepth);

// The colours a PNG picture shows (alpha ignored, 16-bit samples reduced to 8 with rounding).
RgbaRows ColoursOf(const PngPicture& picture);

// A smooth colour picture and its colours, for JPEG (which only approximates what it stores).
std::vector<uint8_t> SmoothRgb(uint32_t width, uint32_t height);
RgbaRows RowsOfRgb(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb);

// Random bytes of a fixed seed: noise that compresses badly.
std::vector<uint8_t> NoiseBytes(size_t size, uint32_t seed);

std::vector<uint8_t> BytesOf(const std::string& text);

// A binary PPM of noise: a picture whose raster file is about as large as its pixels.
std::vector<uint8_t> NoisePpm(uint32_t width, uint32_t height, uint32_t seed);
