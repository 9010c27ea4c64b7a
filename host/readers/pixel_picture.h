// Pictures that a caller holds as pixels already, laid out as image libraries keep them (the
// modes of Pillow, by their names there): the one picture source besides files, for bindings.
//
//   mode   | a row holds                                    | becomes
//   -------+------------------------------------------------+--------------------------------------
//   "1"    | one bit a pixel, first pixel in the top bit,   | 1 bit, palette black then white
//          | 1 white; rows end on a byte                    |
//   "L"    | one grey byte a pixel                          | 8 bits, the 256 greys
//   "P"    | one palette index a pixel                      | 8 bits, the palette given, grown
//          |                                                | with black to the highest index used
//   "RGB"  | red, green, blue                               | 24 bits
//   "RGBA" | red, green, blue, opacity (255 opaque)         | 24 bits, the opacity as the mask
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/imaging.h"

// Why pixels cannot be taken, in a line: a mode of another name, a size above the limit, a buffer
// of another length than the size asks for.
class PixelPictureError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class PixelMode : uint8_t { Bilevel, Grey, Palette, Rgb, Rgba };

// "1", "L", "P", "RGB" and "RGBA", in that order.
std::span<const std::string_view> PixelModeNames();
// The mode of that name; throws PixelPictureError for any other name.
PixelMode PixelModeNamed(std::string_view name);

// Bytes of one row of `width` pixels.
uint64_t PixelRowBytes(PixelMode mode, uint32_t width);

struct PixelPicture {
  PixelMode mode = PixelMode::Rgb;
  uint64_t width = 0;
  uint64_t height = 0;
  // Rows top to bottom, PixelRowBytes each, nothing between them.
  std::span<const uint8_t> pixels;
  // "P" only: red, green and blue of each entry, at most 256 entries.
  std::span<const uint8_t> palette;
  // Optional, for the modes without opacity of their own: one byte a pixel, 255 opaque (what a
  // transparent index or colour makes of each pixel).
  std::span<const uint8_t> opacity;
};

// Throws PixelPictureError when a picture of this mode and size cannot be taken: one without
// pixels, larger than a bitmap can be, or of more than `maxPixels` pixels. Asked before the caller
// gathers the pixels, and again by PictureFromPixels.
void CheckPixelPictureSize(uint64_t width, uint64_t height, uint64_t maxPixels);

// The picture as the host's bitmap. With `keepOpacity`, pixels below full opacity go into the
// mask (none when every pixel is opaque); without, the colours are taken as they are stored and
// the opacity is not looked at. Throws PixelPictureError, and std::bad_alloc when memory runs out.
Graphic PictureFromPixels(const PixelPicture& picture, uint64_t maxPixels, bool keepOpacity);
