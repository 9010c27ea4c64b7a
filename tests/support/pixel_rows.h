// Pixels as a picture shows them, row by row: what a decoder gave and what a test expects, in one
// type, and the one comparison of two pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/imaging.h"

struct Rgba {
  constexpr Rgba() = default;
  constexpr Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255)
      : red(r), green(g), blue(b), alpha(a) {}
  // An opaque pixel of the colour: not explicit, so that rows of colours are written as such.
  constexpr Rgba(const Color& colour)
      : red(colour.GetRed()), green(colour.GetGreen()), blue(colour.GetBlue()) {}
  friend bool operator==(const Rgba&, const Rgba&) = default;

  uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};
using RgbaRows = std::vector<std::vector<Rgba>>;

// Empty when the pictures agree: the same size, the same opacity within `alphaTolerance`, and
// colours within `tolerance` where the pixel is visible at all (a fully transparent pixel's
// colour is whatever its encoder left). Otherwise the size, or the first pixel that differs.
std::string CompareRows(const RgbaRows& got, const RgbaRows& expected, int tolerance = 0,
                        int alphaTolerance = 0);

// The same pixels, opaque.
RgbaRows Opaque(RgbaRows rows);

// What a bitmap's pixels show, opaque: palette entries resolved, an index past the palette's end
// black, and depth 1 only the lowest index bit, as a file keeps it.
RgbaRows RowsOf(const Bitmap& bitmap);
// A picture's colours with its mask as opacity (255 without one).
RgbaRows RowsOf(const BitmapEx& picture);
RgbaRows RowsOf(const Graphic& picture);
