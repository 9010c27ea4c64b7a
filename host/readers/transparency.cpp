/*
 * Blends pictures that have an opacity mask onto a single background colour, counts the pixels
 * that are not fully opaque, and reads colours from text. CompositeOnto hands back a picture
 * without such pixels unchanged. For bitmaps of at most 8 bits it first tries BlendPalette, which
 * keeps a palette, and goes on to BlendTrueColour's 24-bit result when the colours do not fit. The
 * Graphic overloads convert to BitmapEx and pass the work on.
 */
#include "host/readers/transparency.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace {

// Names are stored in lower case because ParseColour lowers its input before comparing. The array
// has static storage, so the span from ColourNames stays valid.
constexpr NamedColour kColourNames[] = {
    {"white", Color(255, 255, 255)},  {"black", Color(0, 0, 0)},
    {"grey", Color(128, 128, 128)},   {"gray", Color(128, 128, 128)},
    {"silver", Color(192, 192, 192)}, {"red", Color(255, 0, 0)},
    {"green", Color(0, 128, 0)},      {"lime", Color(0, 255, 0)},
    {"blue", Color(0, 0, 255)},       {"yellow", Color(255, 255, 0)},
    {"cyan", Color(0, 255, 255)},     {"magenta", Color(255, 0, 255)},
    {"orange", Color(255, 165, 0)},   {"navy", Color(0, 0, 128)},
};

// Shared by both Graphic overloads, so that counting and compositing work from the same
// conversion.
const GraphicConversionParameters kOwnSize(Size(0, 0), false, false, false);

// Adding 127 before dividing by 255 rounds to the nearest level. Front 200 over back 255 at alpha
// 128 gives (25600 + 32385 + 127) / 255 = 227. Alpha 255 returns the front exactly and alpha 0 the
// back.
uint8_t Blend(uint8_t front, uint8_t back, uint8_t alpha) {
  return static_cast<uint8_t>((unsigned{front} * alpha + unsigned{back} * (255u - alpha) + 127) /
                              255);
}

BitmapColor Blend(BitmapColor front, Color back, uint8_t alpha) {
  return BitmapColor(Blend(front.GetRed(), back.GetRed(), alpha),
                     Blend(front.GetGreen(), back.GetGreen(), alpha),
                     Blend(front.GetBlue(), back.GetBlue(), alpha));
}

// Gives the access back to the bitmap it came from. It keeps only a pointer, so the bitmap must
// outlive the Access.
struct AccessCloser {
  const Bitmap* bitmap;
  void operator()(BitmapReadAccess* access) const {
    const_cast<Bitmap*>(bitmap)->ReleaseAccess(access);
  }
};
using Access = std::unique_ptr<BitmapReadAccess, AccessCloser>;

// A null access becomes std::bad_alloc, so callers can use the result without testing it. The
// deleter does not run for null.
Access ReadAccess(const Bitmap& bitmap) {
  Access access(const_cast<Bitmap&>(bitmap).AcquireReadAccess(), AccessCloser{&bitmap});
  if (!access) throw std::bad_alloc();
  return access;
}

BitmapEx BlendTrueColour(const Bitmap& bitmap, const Bitmap& alpha, Color background) {
  Bitmap blended(bitmap.GetWidth(), bitmap.GetHeight(), 24);
  const Access pixels = ReadAccess(bitmap);
  uint8_t* bits = blended.GetScanlineForWrite(0);
  for (uint32_t y = 0; y < bitmap.GetHeight(); ++y) {
    const uint8_t* opacity = alpha.GetScanline(y);
    uint8_t* row = bits + blended.GetScanlineSize() * y;
    for (uint32_t x = 0; x < bitmap.GetWidth(); ++x, row += 3) {
      const BitmapColor colour =
          Blend(pixels->GetPixel(static_cast<int32_t>(y), static_cast<int32_t>(x)), background,
                opacity[x]);
      // The 24-bit rows hold blue first, then green and red.
      row[0] = colour.GetBlue(), row[1] = colour.GetGreen(), row[2] = colour.GetRed();
    }
  }
  return BitmapEx(std::move(blended));
}

// A palette picture: each (index, opacity) that occurs gets the blended colour. An index that
// is only ever seen at one opacity keeps its place with that colour; the other pairs take the
// entry of a colour already there or a new one. Null when more than 256 colours result.
std::optional<BitmapEx> BlendPalette(const Bitmap& bitmap, const Bitmap& alpha, Color background) {
  const uint32_t width = bitmap.GetWidth(), height = bitmap.GetHeight();
  const Access pixels = ReadAccess(bitmap);
  const BitmapPalette& original = bitmap.GetPalette();
  auto entry = [&](unsigned index) {
    return index < original.size() ? original[index] : BitmapColor(0, 0, 0);
  };
  // Which opacities each index is seen at.
  std::vector<std::bitset<256>> seen(256);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* opacity = alpha.GetScanline(y);
    for (uint32_t x = 0; x < width; ++x)
      seen[pixels->GetPixel(static_cast<int32_t>(y), static_cast<int32_t>(x)).GetIndex()].set(
          opacity[x]);
  }
  // Blending writes to this copy while entry() goes on reading `original`, so no colour is blended
  // twice.
  BitmapPalette palette = original;
  constexpr uint16_t kNone = 0xFFFF;
  // Each pair that occurs is filled in by one of the two loops below, so the final pass never
  // meets kNone. Index 3 at opacity 128 sits at 3 * 256 + 128 = 896.
  std::vector<uint16_t> mapped(256 * 256, kNone);  // [index * 256 + opacity]
  // Indices with a single opacity go first because they overwrite their own entry. Were the search
  // below to run earlier, it could match a colour that is then replaced, and pixels mapped to it
  // would change.
  for (unsigned index = 0; index < 256; ++index) {
    if (seen[index].count() != 1) continue;
    unsigned opacity = 0;
    while (!seen[index].test(opacity)) ++opacity;
    // An index past the palette's end counts as black; growing the palette gives it a place to
    // hold its blended colour.
    if (index >= palette.size()) palette.resize(index + 1, BitmapColor(0, 0, 0));
    palette[index] = Blend(entry(index), background, static_cast<uint8_t>(opacity));
    mapped[index * 256 + opacity] = static_cast<uint16_t>(index);
  }
  for (unsigned index = 0; index < 256; ++index) {
    if (seen[index].count() < 2) continue;
    for (unsigned opacity = 0; opacity < 256; ++opacity) {
      if (!seen[index].test(opacity)) continue;
      const BitmapColor colour = Blend(entry(index), background, static_cast<uint8_t>(opacity));
      // From here on entries are only appended, so a position once found stays right. Entries that
      // no pixel uses are searched too and count towards the 256.
      auto at = std::find(palette.begin(), palette.end(), colour);
      if (at == palette.end()) {
        if (palette.size() == 256) return std::nullopt;
        palette.push_back(colour);
        at = palette.end() - 1;
      }
      mapped[index * 256 + opacity] = static_cast<uint16_t>(at - palette.begin());
    }
  }
  // The depth is kept while the palette still fits it: a 1-bit picture stays 1-bit with 2 entries
  // and becomes 8-bit with 3.
  const uint16_t bitCount =
      palette.size() <= (size_t{1} << bitmap.GetBitCount()) ? bitmap.GetBitCount() : 8;
  Bitmap result(width, height, bitCount, std::move(palette));
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* opacity = alpha.GetScanline(y);
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned index =
          pixels->GetPixel(static_cast<int32_t>(y), static_cast<int32_t>(x)).GetIndex();
      result.SetPixel(y, x, BitmapColor(static_cast<uint8_t>(mapped[index * 256 + opacity[x]])));
    }
  }
  return BitmapEx(std::move(result));
}

}  // namespace

// A picture without a mask counts as fully opaque. The mask is read as one run of bytes, one for
// each pixel, with nothing between rows.
uint64_t CountNotOpaquePixels(const BitmapEx& picture) {
  if (!picture.HasAlpha()) return 0;
  const Bitmap& alpha = picture.GetAlpha();
  const uint8_t* opacity = alpha.GetScanline(0);
  return static_cast<uint64_t>(
      std::count_if(opacity, opacity + alpha.GetSizeBytes(), [](uint8_t a) { return a != 255; }));
}

uint64_t CountNotOpaquePixels(const Graphic& picture) {
  return CountNotOpaquePixels(picture.GetBitmapEx(kOwnSize));
}

BitmapEx CompositeOnto(const BitmapEx& picture, Color background) {
  // This test also covers pictures without a mask, so GetAlpha below is reached only when there is
  // one.
  if (CountNotOpaquePixels(picture) == 0) return picture;
  const Bitmap bitmap = picture.GetBitmap(nullptr);
  const Bitmap& alpha = picture.GetAlpha();
  if (bitmap.GetBitCount() <= 8)
    if (std::optional<BitmapEx> blended = BlendPalette(bitmap, alpha, background)) return *blended;
  return BlendTrueColour(bitmap, alpha, background);
}

Graphic CompositeOnto(const Graphic& picture, Color background) {
  return Graphic(CompositeOnto(picture.GetBitmapEx(kOwnSize), background));
}

// Takes a known name or "#" with exactly six hex digits, in either case; anything else, such as
// "#fff", gives nullopt.
std::optional<Color> ParseColour(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const NamedColour& named : kColourNames)
    if (lower == named.name) return named.colour;
  // Checking the digits first means std::stoul cannot throw or accept a sign or space. "#FFA500"
  // becomes 0xFFA500, and the shifts and casts cut it into 255, 165 and 0.
  if (lower.size() != 7 || lower[0] != '#' ||
      lower.find_first_not_of("0123456789abcdef", 1) != std::string::npos)
    return std::nullopt;
  const unsigned long value = std::stoul(lower.substr(1), nullptr, 16);
  return Color(static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
               static_cast<uint8_t>(value));
}

std::span<const NamedColour> ColourNames() {
  return kColourNames;
}
