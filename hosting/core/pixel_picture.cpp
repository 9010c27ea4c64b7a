/*
 * Turns a caller's pixel buffer into a Graphic: the size is checked, then the layout, then a
 * bitmap is made with its palette, its rows are filled, and the opacity, where it is wanted and
 * there is some, goes into an 8-bit mask. The checks come first because the later steps narrow
 * width and height to 32 bits and read through the caller's pointers without looking again.
 * Nothing is kept between calls.
 */
#include "core/pixel_picture.h"

#include <cstring>
#include <string>

#include "core/error.h"

namespace raster_core {
namespace {

constexpr size_t kPaletteEntryBytes = 3;
constexpr size_t kMostPaletteEntries = 256;

size_t StrideOf(const PixelPicture& picture) {
  return picture.stride != 0 ? picture.stride
                             : static_cast<size_t>(PixelRowBytes(
                                   picture.mode, static_cast<uint32_t>(picture.width)));
}

const uint8_t* RowOf(const PixelPicture& picture, uint32_t y) {
  return picture.pixels + StrideOf(picture) * y;
}

// Reads one byte a pixel, so it suits Palette rows alone; bytes between the width and the stride
// are padding and do not count.
unsigned HighestIndex(const PixelPicture& picture) {
  unsigned highest = 0;
  for (uint32_t y = 0; y < picture.height; ++y) {
    const uint8_t* row = RowOf(picture, y);
    for (uint64_t x = 0; x < picture.width; ++x) highest = row[x] > highest ? row[x] : highest;
  }
  return highest;
}

BitmapPalette PaletteGiven(const PixelPicture& picture) {
  BitmapPalette palette;
  palette.reserve(kMostPaletteEntries);
  for (size_t i = 0; i < picture.paletteEntries; ++i) {
    const uint8_t* entry = picture.palette + kPaletteEntryBytes * i;
    palette.emplace_back(entry[0], entry[1], entry[2]);
  }
  return palette;
}

// The palette given, grown with black to cover every index used: an index past the palette's end
// has no colour, and such pixels are shown black, as the readers of files show them.
BitmapPalette PaletteOf(const PixelPicture& picture) {
  BitmapPalette palette = PaletteGiven(picture);
  // A palette of 256 entries already covers every value a byte can hold, so the scan over all
  // pixels is skipped.
  if (palette.size() < kMostPaletteEntries) {
    const unsigned highest = HighestIndex(picture);
    // With 4 entries and a highest index of 9 the palette grows to 10, entries 4 to 9 black; with
    // no entries and every index 0 it gets one black entry.
    if (highest >= palette.size()) palette.resize(highest + 1, BitmapColor(0, 0, 0));
  }
  return palette;
}

// CheckLayout lets through 0 or 2 entries for this mode, so the fallback stands for no palette
// given.
BitmapPalette BilevelPalette(const PixelPicture& picture) {
  if (picture.paletteEntries == 2) return PaletteGiven(picture);
  return {BitmapColor(0, 0, 0), BitmapColor(255, 255, 255)};
}

Bitmap BitmapOf(const PixelPicture& picture) {
  const auto width = static_cast<uint32_t>(picture.width);
  const auto height = static_cast<uint32_t>(picture.height);
  switch (picture.mode) {
    case PixelMode::Bilevel:
      return Bitmap(width, height, 1, BilevelPalette(picture));
    case PixelMode::Grey:
      return Bitmap(width, height, 8, GreyPalette());
    case PixelMode::Palette:
      return Bitmap(width, height, 8, PaletteOf(picture));
    case PixelMode::Rgb:
    case PixelMode::Rgba:
      break;
  }
  return Bitmap(width, height, 24);
}

// Red, green, blue (and opacity) to the bitmap's blue, green, red.
void CopyColourRows(const PixelPicture& picture, Bitmap& bitmap) {
  const size_t step = picture.mode == PixelMode::Rgba ? 4 : 3;
  for (uint32_t y = 0; y < bitmap.GetHeight(); ++y) {
    const uint8_t* from = RowOf(picture, y);
    uint8_t* to = bitmap.GetScanlineForWrite(y);
    for (uint32_t x = 0; x < bitmap.GetWidth(); ++x, from += step, to += 3) {
      to[0] = from[2];
      to[1] = from[1];
      to[2] = from[0];
    }
  }
}

void CopyRows(const PixelPicture& picture, Bitmap& bitmap) {
  if (picture.mode == PixelMode::Rgb || picture.mode == PixelMode::Rgba) {
    CopyColourRows(picture, bitmap);
    return;
  }
  // The bitmap's rows are laid out as packed rows of the picture.
  const size_t rowBytes = bitmap.GetScanlineSize();
  // Row by row, because the caller's stride may be longer than the bitmap's row; the padding is
  // left behind.
  for (uint32_t y = 0; y < bitmap.GetHeight(); ++y)
    std::memcpy(bitmap.GetScanlineForWrite(y), RowOf(picture, y), rowBytes);
  // Ten pixels take 2 bytes and leave 6 bits unused: 0xFF << 6 cut to a byte is 0xC0, which keeps
  // the top two. A width that is a multiple of 8 must stay out, as the mask would then be 0 and
  // wipe eight real pixels.
  if (picture.mode == PixelMode::Bilevel && picture.width % 8 != 0) {
    // The bits after the last pixel of a row are not pixels: the bitmap keeps them clear.
    const auto unused = static_cast<unsigned>(8 - picture.width % 8);
    for (uint32_t y = 0; y < bitmap.GetHeight(); ++y)
      bitmap.GetScanlineForWrite(y)[rowBytes - 1] &= static_cast<uint8_t>(0xFF << unused);
  }
}

// Call it when HasOpacity holds: in the modes other than Rgba it copies from `opacity` without
// testing for null.
Bitmap OpacityMask(const PixelPicture& picture) {
  const auto width = static_cast<uint32_t>(picture.width);
  Bitmap mask = NewAlphaMask(width, static_cast<uint32_t>(picture.height));
  for (uint32_t y = 0; y < mask.GetHeight(); ++y) {
    uint8_t* to = mask.GetScanlineForWrite(y);
    if (picture.mode != PixelMode::Rgba) {
      const size_t stride = picture.opacityStride != 0 ? picture.opacityStride : width;
      std::memcpy(to, picture.opacity + stride * y, width);
      continue;
    }
    const uint8_t* from = RowOf(picture, y);
    for (uint32_t x = 0; x < width; ++x) to[x] = from[4 * x + 3];
  }
  return mask;
}

bool HasOpacity(const PixelPicture& picture) {
  return picture.mode == PixelMode::Rgba || picture.opacity != nullptr;
}

[[noreturn]] void Refuse(const std::string& line) {
  throw Error(Cause::Usage, line);
}

// Must follow the size check, since the row length is worked out from the width cut to 32 bits.
// The struct holds no buffer lengths, so the caller answers for the buffers reaching as far as the
// strides and the height say.
void CheckLayout(const PixelPicture& picture) {
  if (picture.pixels == nullptr) Refuse("the picture has no pixel buffer");
  const uint64_t rowBytes = PixelRowBytes(picture.mode, static_cast<uint32_t>(picture.width));
  if (picture.stride != 0 && picture.stride < rowBytes)
    Refuse("a stride of " + std::to_string(picture.stride) + " bytes is shorter than a row of " +
           std::to_string(rowBytes));
  if (picture.opacityStride != 0 && picture.opacityStride < picture.width)
    Refuse("an opacity stride of " + std::to_string(picture.opacityStride) +
           " bytes is shorter than a row of " + std::to_string(picture.width));
  if (picture.paletteEntries > kMostPaletteEntries)
    Refuse("a palette of " + std::to_string(picture.paletteEntries) + " entries is more than 256");
  if (picture.paletteEntries != 0 && picture.palette == nullptr)
    Refuse("the palette has entries but no buffer");
  if (picture.mode == PixelMode::Bilevel && picture.paletteEntries != 0 &&
      picture.paletteEntries != 2)
    Refuse("a 1-bit picture takes a palette of 2 entries, not " +
           std::to_string(picture.paletteEntries));
  if (picture.mode != PixelMode::Palette && picture.mode != PixelMode::Bilevel &&
      picture.paletteEntries != 0)
    Refuse("only palette and 1-bit pictures have a palette");
  if (picture.mode == PixelMode::Rgba && picture.opacity != nullptr)
    Refuse("pictures with alpha hold their opacity in their pixels");
}

}  // namespace

// The width is widened before the arithmetic, so neither the rounding up nor the product wraps at
// 32 bits. For 10 pixels, Bilevel gives (10 + 7) / 8 = 2 bytes and Rgba 40.
uint64_t PixelRowBytes(PixelMode mode, uint32_t width) {
  switch (mode) {
    case PixelMode::Bilevel:
      return (uint64_t{width} + 7) / 8;
    case PixelMode::Grey:
    case PixelMode::Palette:
      return width;
    case PixelMode::Rgb:
      return uint64_t{width} * 3;
    case PixelMode::Rgba:
      break;
  }
  return uint64_t{width} * 4;
}

void CheckPixelPictureSize(uint64_t width, uint64_t height, uint64_t maxPixels, Cause invalid) {
  if (width == 0 || height == 0) throw Error(invalid, "picture has no pixels");
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  // Comes before the pixel count, whose product could otherwise wrap and slip under the limit. A
  // count equal to the limit passes.
  if (width > Bitmap::kMaxDimension || height > Bitmap::kMaxDimension)
    throw Error(invalid, size + " pixels is larger than a bitmap can be");
  // Both factors are below 2^31, so the product fits in 64 bits.
  if (width * height > maxPixels)
    throw Error(Cause::TooLarge,
                size + " pixels is above the limit of " + std::to_string(maxPixels) + " pixels");
}

Graphic PictureFromPixels(const PixelPicture& picture, uint64_t maxPixels, bool keepOpacity) {
  CheckPixelPictureSize(picture.width, picture.height, maxPixels);
  CheckLayout(picture);
  Bitmap bitmap = BitmapOf(picture);
  CopyRows(picture, bitmap);
  if (!keepOpacity || !HasOpacity(picture)) return Graphic(std::move(bitmap));
  return WithAlpha(std::move(bitmap), OpacityMask(picture));
}

BitmapPalette GreyPalette() {
  BitmapPalette palette;
  palette.reserve(256);
  // The counter is wider than a byte: a uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (unsigned i = 0; i < 256; ++i) {
    const auto level = static_cast<uint8_t>(i);
    palette.emplace_back(level, level, level);
  }
  return palette;
}

Bitmap NewAlphaMask(uint32_t width, uint32_t height) {
  return Bitmap(width, height, 8, GreyPalette());
}

// Scans the mask as one run of bytes from its first row and stops at the first that is not 255;
// the mask is then moved into the result. When the scan finds none, the mask is dropped.
Graphic WithAlpha(Bitmap bitmap, Bitmap alpha) {
  const size_t size = alpha.GetSizeBytes();
  const uint8_t* opacity = alpha.GetScanline(0);
  for (size_t i = 0; i < size; ++i)
    if (opacity[i] != 255) return Graphic(BitmapEx(std::move(bitmap), std::move(alpha)));
  return Graphic(std::move(bitmap));
}

}  // namespace raster_core
