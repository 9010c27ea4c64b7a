// Raster files built field by field for the tests, in the layout that the format header gives:
// files of every kind that other writers make, and files that no writer should.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "host/imaging.h"
#include "tests/support/pixel_rows.h"

// A raster file by its fields and its bytes after the header.
struct RasterFixture {
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t depth = 8;
  uint32_t type = 1;
  uint32_t mapType = 0;
  std::vector<uint8_t> map = {};  // as stored: for map type 1 all reds, greens, then blues
  std::vector<uint8_t> data = {};
  // The length field; unset: the size of `data`.
  std::optional<uint32_t> length = {};
  // The map length field; unset: the size of `map`.
  std::optional<uint32_t> mapLength = {};

  std::vector<uint8_t> Bytes() const;
};

// A colour map of three planes from colours.
std::vector<uint8_t> PlanesOf(const std::vector<Color>& colours);

// Runs of three or more as run items, every other byte as itself (the marker escaped).
std::vector<uint8_t> RunLengthEncoded(const std::vector<uint8_t>& data);

// A raster file and the colours it shows. Pixels are given as palette indices (depth 1, 4 and 8)
// or colours (24 and 32); rows are padded as the format has them, and encoded for type 2.
struct RasterCase {
  const char* name;
  RasterFixture file;
  // Depth 32: the byte besides the colour as opacity, as --alpha reads it.
  RgbaRows colours;
};

using IndexOf = std::function<uint8_t(uint32_t y, uint32_t x)>;
using ColourOf = std::function<Color(uint32_t y, uint32_t x)>;

// Pixels of palette indices `index(y, x)`, shown through `map`; without a map, white and black at
// depth 1 and the greys from black to white at 4 and 8.
RasterCase IndexedCase(const char* name, uint32_t depth, uint32_t width, uint32_t height,
                       uint32_t type, const std::vector<Color>& map, const IndexOf& index);
// Pixels of colours `colour(y, x)`. Depth 32 has a byte besides the colour, first and varying (as
// opacity does), or with `paddingLast` last and 0 in every pixel, as padding of some writers is.
RasterCase ColourCase(const char* name, uint32_t depth, uint32_t width, uint32_t height,
                      uint32_t type, const ColourOf& colour, bool paddingLast = false);
// The case with a colour map of type 1 added, which depth 24 passes over.
RasterCase WithColourMap(RasterCase c, const std::vector<Color>& map);

// Colours and indices with no symmetry, for the cases' pixels.
Color Shade(uint32_t y, uint32_t x);
uint8_t Checks(uint32_t y, uint32_t x);
