/*
 * Turns pixels that a caller already holds in memory into the host's Graphic. PictureFromPixels
 * drives the work: it checks the size, then the length of the buffers, and only then makes the
 * bitmap, copies the rows and, if asked, attaches an opacity mask. The copying helpers do no
 * bounds checks of their own and rely on those checks having passed. One table ties mode names to
 * mode values and serves lookup, listing and error messages.
 */
#include "host/readers/pixel_picture.h"

#include <cstring>
#include <string>

#include "host/readers/reader_internal.h"

namespace {

// In the order of PixelMode.
constexpr std::string_view kModeNames[] = {"1", "L", "P", "RGB", "RGBA"};
// NameOf indexes the table by mode and PixelModeNamed casts an index back to a mode, so the two
// must line up. Only the count is compared here: the order has to be kept by hand, and a mode
// added after Rgba needs this line changed too.
static_assert(static_cast<size_t>(PixelMode::Rgba) + 1 == std::size(kModeNames));

constexpr size_t kPaletteEntryBytes = 3;
constexpr size_t kMostPaletteEntries = 256;

std::string ModeList() {
  std::string list;
  // Gives "1, L, P, RGB or RGBA": nothing before the first name, " or " before the last, a comma
  // before the others.
  for (size_t i = 0; i < std::size(kModeNames); ++i)
    list += (i == 0                           ? ""
             : i + 1 == std::size(kModeNames) ? " or "
                                              : ", ") +
            std::string(kModeNames[i]);
  return list;
}

// `count` items of `size` bytes, or nothing when the product does not fit in 64 bits.
std::optional<uint64_t> Product(uint64_t count, uint64_t size) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(count, size, &product)) return std::nullopt;
  return product;
}

std::string_view NameOf(PixelMode mode) {
  return kModeNames[static_cast<size_t>(mode)];
}

// "a 4 x 3 picture of mode RGB"
std::string Subject(const PixelPicture& picture) {
  return "a " + std::to_string(picture.width) + " x " + std::to_string(picture.height) +
         " picture of mode " + std::string(NameOf(picture.mode));
}

// The length must match exactly, so a buffer that is too long is refused like one that is too
// short. An empty `expected` means the product overflowed, and no buffer can match that.
void CheckLength(const PixelPicture& picture, std::span<const uint8_t> bytes,
                 std::optional<uint64_t> expected, const char* what) {
  if (expected && bytes.size() == *expected) return;
  throw PixelPictureError(Subject(picture) + " has " +
                          (expected ? std::to_string(*expected) : "more than 2^64") + " bytes of " +
                          what + ", not " + std::to_string(bytes.size()));
}

unsigned HighestIndex(std::span<const uint8_t> indices) {
  unsigned highest = 0;
  for (const uint8_t index : indices) highest = index > highest ? index : highest;
  return highest;
}

// The palette given, grown with black to cover every index used: an index past the palette's end
// has no colour, and such pixels are shown black, as the readers of files show them.
BitmapPalette PaletteOf(const PixelPicture& picture) {
  const std::span<const uint8_t> bytes = picture.palette;
  if (bytes.size() % kPaletteEntryBytes != 0 ||
      bytes.size() > kMostPaletteEntries * kPaletteEntryBytes)
    throw PixelPictureError("the palette is " + std::to_string(bytes.size()) +
                            " bytes, not 3 for each of at most 256 entries");
  BitmapPalette palette;
  palette.reserve(kMostPaletteEntries);
  for (size_t i = 0; i < bytes.size(); i += kPaletteEntryBytes)
    palette.emplace_back(bytes[i], bytes[i + 1], bytes[i + 2]);
  // A full palette covers any index a byte can hold, so the scan over all pixels is left out for
  // it. With 2 entries given and a highest index of 5, the palette grows to 6 entries, 2 to 5
  // being black.
  if (palette.size() < kMostPaletteEntries && !picture.pixels.empty()) {
    const unsigned highest = HighestIndex(picture.pixels);
    if (highest >= palette.size()) palette.resize(highest + 1, BitmapColor(0, 0, 0));
  }
  return palette;
}

// Narrowing to 32 bits loses nothing, because CheckPixelPictureSize has already held both sides to
// Bitmap::kMaxDimension. RGBA gets a 24-bit bitmap like RGB, as its opacity goes to a separate
// mask.
Bitmap BitmapOf(const PixelPicture& picture) {
  const auto width = static_cast<uint32_t>(picture.width);
  const auto height = static_cast<uint32_t>(picture.height);
  switch (picture.mode) {
    case PixelMode::Bilevel:
      return Bitmap(width, height, 1, {BitmapColor(0, 0, 0), BitmapColor(255, 255, 255)});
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
  // For RGBA the source moves on 4 bytes a pixel, which steps over the opacity byte, while the
  // target moves on 3 in both modes.
  const size_t step = picture.mode == PixelMode::Rgba ? 4 : 3;
  const size_t rowBytes = static_cast<size_t>(PixelRowBytes(picture.mode, bitmap.GetWidth()));
  for (uint32_t y = 0; y < bitmap.GetHeight(); ++y) {
    const uint8_t* from = picture.pixels.data() + rowBytes * y;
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
  // The bitmap's rows are laid out as the picture's, one after another.
  std::memcpy(bitmap.GetScanlineForWrite(0), picture.pixels.data(), picture.pixels.size());
}

// Call this only when HasOpacity holds and CheckBuffers has passed: the memcpy takes its length
// from the opacity buffer, which must equal the mask's one byte a pixel.
Bitmap OpacityMask(const PixelPicture& picture) {
  Bitmap mask =
      NewAlphaMask(static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height));
  uint8_t* to = mask.GetScanlineForWrite(0);
  if (picture.mode != PixelMode::Rgba) {
    std::memcpy(to, picture.opacity.data(), picture.opacity.size());
    return mask;
  }
  // The mask has one byte a pixel, so its size is the pixel count and the whole picture can be
  // walked as one run. Pixel 2 takes its opacity from byte 4 * 2 + 3 = 11.
  const size_t pixels = mask.GetSizeBytes();
  for (size_t i = 0; i < pixels; ++i) to[i] = picture.pixels[4 * i + 3];
  return mask;
}

bool HasOpacity(const PixelPicture& picture) {
  return picture.mode == PixelMode::Rgba || !picture.opacity.empty();
}

void CheckBuffers(const PixelPicture& picture) {
  CheckLength(
      picture, picture.pixels,
      Product(PixelRowBytes(picture.mode, static_cast<uint32_t>(picture.width)), picture.height),
      "pixels");
  if (picture.mode != PixelMode::Palette && !picture.palette.empty())
    throw PixelPictureError("only pictures of mode P have a palette");
  if (picture.opacity.empty()) return;
  if (picture.mode == PixelMode::Rgba)
    throw PixelPictureError("pictures of mode RGBA hold their opacity in their pixels");
  // This plain product cannot overflow, since the size check that runs first has bounded both
  // sides.
  CheckLength(picture, picture.opacity, picture.width * picture.height, "opacity");
}

}  // namespace

std::span<const std::string_view> PixelModeNames() {
  return kModeNames;
}

// The match is exact, case included, so "rgb" is refused.
PixelMode PixelModeNamed(std::string_view name) {
  for (size_t i = 0; i < std::size(kModeNames); ++i)
    if (name == kModeNames[i]) return static_cast<PixelMode>(i);
  throw PixelPictureError("pictures of mode " + std::string(name) +
                          " are not written: convert them to " + ModeList());
}

// The width is widened to 64 bits first, since 3 or 4 times a large width can exceed 32 bits.
// Bilevel rows round up to whole bytes: 10 pixels take (10 + 7) / 8 = 2.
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

// Shares the file readers' check, so limits and wording agree, and turns its PictureError into the
// error type that callers of this interface expect.
void CheckPixelPictureSize(uint64_t width, uint64_t height, uint64_t maxPixels) {
  try {
    CheckPictureSize(width, height, ReadOptions{.maxPixels = maxPixels});
  } catch (const PictureError& error) {
    throw PixelPictureError(error.what());
  }
}

Graphic PictureFromPixels(const PixelPicture& picture, uint64_t maxPixels, bool keepOpacity) {
  CheckPixelPictureSize(picture.width, picture.height, maxPixels);
  CheckBuffers(picture);
  Bitmap bitmap = BitmapOf(picture);
  CopyRows(picture, bitmap);
  // When opacity is not wanted, no mask is built at all. WithAlpha in turn drops a mask that is
  // 255 throughout.
  if (!keepOpacity || !HasOpacity(picture)) return Graphic(std::move(bitmap));
  return WithAlpha(std::move(bitmap), OpacityMask(picture));
}
