// Pictures that a caller holds as pixels already, laid out as image libraries keep them: the one
// picture source besides files, for the C API and the bindings.
//
//   mode     | a row holds                                   | becomes
//   ---------+-----------------------------------------------+-------------------------------------
//   Bilevel  | one bit a pixel, first pixel in the top bit;  | 1 bit, with the palette given, or
//            | rows end on a byte                            | black (0) then white (1)
//   Grey     | one grey byte a pixel                         | 8 bits, the 256 greys
//   Palette  | one palette index a pixel                     | 8 bits, the palette given, grown
//            |                                               | with black to the highest index used
//   Rgb      | red, green, blue                              | 24 bits
//   Rgba     | red, green, blue, opacity (255 opaque)        | 24 bits, the opacity as the mask
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "host/imaging.h"

namespace raster_core {

enum class PixelMode : uint8_t { Bilevel, Grey, Palette, Rgb, Rgba };

// Bytes of one row of `width` pixels, packed.
uint64_t PixelRowBytes(PixelMode mode, uint32_t width);

struct PixelPicture {
  PixelMode mode = PixelMode::Rgb;
  uint64_t width = 0;
  uint64_t height = 0;
  // Rows top to bottom, `stride` bytes from the start of one to the next (0: PixelRowBytes, the
  // rows packed).
  const uint8_t* pixels = nullptr;
  size_t stride = 0;
  // Bilevel (2 entries) and Palette (at most 256): red, green and blue of each entry.
  const uint8_t* palette = nullptr;
  size_t paletteEntries = 0;
  // Optional, for the modes without opacity of their own: one byte a pixel, 255 opaque (what a
  // transparent index or colour makes of each pixel), `opacityStride` bytes a row (0: width).
  const uint8_t* opacity = nullptr;
  size_t opacityStride = 0;
};

// Throws Error when a picture of this size cannot be taken: one without pixels or larger than a
// bitmap can be (`invalid`: Cause::Usage for pixels a caller hands over, Cause::Damaged for a
// file's), or of more than `maxPixels` pixels (Cause::TooLarge). Asked before the caller gathers
// the pixels, and again by PictureFromPixels.
void CheckPixelPictureSize(uint64_t width, uint64_t height, uint64_t maxPixels,
                           Cause invalid = Cause::Usage);

// The picture as the host's bitmap. With `keepOpacity`, pixels below full opacity go into the
// mask (none when every pixel is opaque); without, the colours are taken as they are stored and
// the opacity is not looked at. Throws Error (Cause::Usage for a picture that is not one, as
// CheckPixelPictureSize), and std::bad_alloc when memory runs out.
Graphic PictureFromPixels(const PixelPicture& picture, uint64_t maxPixels, bool keepOpacity);

// What every picture's maker shares: the 256 greys, entry i = (i, i, i); an 8-bit opacity mask of
// the picture's size, 255 opaque, filled in by the maker; and the picture with its mask, or without
// one when every pixel of the mask is opaque.
BitmapPalette GreyPalette();
Bitmap NewAlphaMask(uint32_t width, uint32_t height);
Graphic WithAlpha(Bitmap bitmap, Bitmap alpha);

}  // namespace raster_core
