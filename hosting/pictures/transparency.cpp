/*
 * Replaces a picture's transparency with a solid background, counts the pixels that need it, and
 * turns colour text into a colour. Compositing first counts the pixels that are not opaque and
 * returns the picture unchanged when there are none. Pictures of up to 8 bits are tried as palette
 * pictures, which keeps them indexed; if the blended colours don't fit in 256 entries, or the
 * picture is deeper, each pixel is blended into a 24-bit bitmap. The Graphic overloads fetch a
 * BitmapEx and pass it to the same code.
 */
#include "pictures/transparency.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace raster_core {

namespace {

// Names must be in lower case, because ParseColour lowers its input before comparing. Both
// spellings of grey are listed.
constexpr NamedColour kColourNames[] = {
    {"white", Color(255, 255, 255)},  {"black", Color(0, 0, 0)},
    {"grey", Color(128, 128, 128)},   {"gray", Color(128, 128, 128)},
    {"silver", Color(192, 192, 192)}, {"red", Color(255, 0, 0)},
    {"green", Color(0, 128, 0)},      {"lime", Color(0, 255, 0)},
    {"blue", Color(0, 0, 255)},       {"yellow", Color(255, 255, 0)},
    {"cyan", Color(0, 255, 255)},     {"magenta", Color(255, 0, 255)},
    {"orange", Color(255, 165, 0)},   {"navy", Color(0, 0, 128)},
};

// Shared by both Graphic overloads, so that counting and compositing ask for the bitmap in the
// same way.
const GraphicConversionParameters kOwnSize(Size(0, 0), false, false, false);

// Adding 127 rounds to the nearest value. Front 200 on back 100 at alpha 128 gives (25600 + 12700
// + 127) / 255 = 150; alpha 255 returns the front exactly and alpha 0 the back.
uint8_t Blend(uint8_t front, uint8_t back, uint8_t alpha) {
  return static_cast<uint8_t>((unsigned{front} * alpha + unsigned{back} * (255u - alpha) + 127) /
                              255);
}

BitmapColor Blend(BitmapColor front, Color back, uint8_t alpha) {
  return BitmapColor(Blend(front.GetRed(), back.GetRed(), alpha),
                     Blend(front.GetGreen(), back.GetGreen(), alpha),
                     Blend(front.GetBlue(), back.GetBlue(), alpha));
}

// Gives the access back to the bitmap it came from, so the bitmap must outlive the Access.
struct AccessCloser {
  const Bitmap* bitmap;
  void operator()(BitmapReadAccess* access) const {
    const_cast<Bitmap*>(bitmap)->ReleaseAccess(access);
  }
};
using Access = std::unique_ptr<BitmapReadAccess, AccessCloser>;

Access ReadAccess(const Bitmap& bitmap) {
  Access access(const_cast<Bitmap&>(bitmap).AcquireReadAccess(), AccessCloser{&bitmap});
  if (!access) throw std::bad_alloc();
  return access;
}

// The colour of a pixel: palette indices looked up, those past the palette's end black.
class ColourReader {
 public:
  // Keeps a reference to the palette as well as the access, so the bitmap has to outlive the
  // reader.
  explicit ColourReader(const Bitmap& bitmap)
      : access_(ReadAccess(bitmap)),
        palette_(bitmap.GetPalette()),
        indexed_(bitmap.GetBitCount() <= 8) {}

  BitmapColor Index(uint32_t y, uint32_t x) const {
    return access_->GetPixel(static_cast<int32_t>(y), static_cast<int32_t>(x));
  }
  BitmapColor Colour(uint32_t y, uint32_t x) const {
    const BitmapColor pixel = Index(y, x);
    if (!indexed_) return pixel;
    return pixel.GetIndex() < palette_.size() ? palette_[pixel.GetIndex()] : BitmapColor(0, 0, 0);
  }

 private:
  Access access_;
  const BitmapPalette& palette_;
  bool indexed_;
};

// Handles any depth, since ColourReader resolves indices. The alpha bitmap must cover the same
// width and height, with one opacity byte per pixel.
BitmapEx BlendTrueColour(const Bitmap& bitmap, const Bitmap& alpha, Color background) {
  Bitmap blended(bitmap.GetWidth(), bitmap.GetHeight(), 24);
  const ColourReader pixels(bitmap);
  uint8_t* bits = blended.GetScanlineForWrite(0);
  for (uint32_t y = 0; y < bitmap.GetHeight(); ++y) {
    const uint8_t* opacity = alpha.GetScanline(y);
    // Rows are found by scanline size, not by 3 * width, as a scanline may be longer than its
    // pixels.
    uint8_t* row = bits + blended.GetScanlineSize() * y;
    for (uint32_t x = 0; x < bitmap.GetWidth(); ++x, row += 3) {
      const BitmapColor colour = Blend(pixels.Colour(y, x), background, opacity[x]);
      row[0] = colour.GetBlue(), row[1] = colour.GetGreen(), row[2] = colour.GetRed();
    }
  }
  return BitmapEx(std::move(blended));
}

// The palette of a composited palette picture, built entry by entry.
class BlendedPalette {
 public:
  explicit BlendedPalette(BitmapPalette palette) : palette_(std::move(palette)) {
    // Filled up to 256 with black, so every 8-bit index is valid; the added entries are untaken
    // and can be handed out by Find.
    palette_.resize(256, BitmapColor(0, 0, 0));
    taken_.fill(false);
  }

  void Take(unsigned index, BitmapColor colour) {
    palette_[index] = colour;
    taken_[index] = true;
    // One past the highest index taken, not a count: taking only entry 7 makes it 8.
    used_ = std::max(used_, index + 1);
  }

  // The entry for a colour: a taken one of that colour, an untaken one that has it already, or
  // the first untaken one; nothing when all 256 are taken by other colours.
  std::optional<unsigned> Find(BitmapColor colour) {
    std::optional<unsigned> free;
    for (unsigned i = 0; i < 256; ++i) {
      if (palette_[i] == colour) {
        if (!taken_[i]) Take(i, colour);
        return i;
      }
      // Only remembered, as a later entry may still match the colour exactly, and reusing that one
      // saves an entry.
      if (!taken_[i] && !free) free = i;
    }
    if (free) Take(*free, colour);
    return free;
  }

  // The entries up to the last one taken.
  BitmapPalette Entries() const {
    return BitmapPalette(palette_.begin(), palette_.begin() + used_);
  }

 private:
  BitmapPalette palette_;
  std::array<bool, 256> taken_{};
  unsigned used_ = 0;
};

// A palette picture: each (index, opacity) that occurs gets the blended colour. Every index in
// use keeps its place, with its colour at the first opacity it is seen at (a transparent index
// becomes the background's colour); its other opacities take the entry of that colour, or an
// entry no pixel uses. Null when more than 256 colours result.
std::optional<BitmapEx> BlendPalette(const Bitmap& bitmap, const Bitmap& alpha, Color background) {
  const uint32_t width = bitmap.GetWidth(), height = bitmap.GetHeight();
  const ColourReader pixels(bitmap);
  const BitmapPalette& original = bitmap.GetPalette();
  auto entry = [&](unsigned index) {
    return index < original.size() ? original[index] : BitmapColor(0, 0, 0);
  };
  // Which opacities each index is seen at.
  std::vector<std::bitset<256>> seen(256);
  // First pass over the pixels: afterwards the work is per pair of index and opacity, however
  // large the picture is.
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* opacity = alpha.GetScanline(y);
    for (uint32_t x = 0; x < width; ++x) seen[pixels.Index(y, x).GetIndex()].set(opacity[x]);
  }
  auto opacities = [&](unsigned index) {
    std::vector<unsigned> list;
    for (unsigned opacity = 256; opacity-- > 0;)  // the opaque one first, when there is one
      if (seen[index].test(opacity)) list.push_back(opacity);
    return list;
  };
  BlendedPalette palette(original);
  constexpr uint16_t kNone = 0xFFFF;
  // Entries are 0 to 255, so 0xFFFF can't be mistaken for one. Index 3 at opacity 128 sits at 3 *
  // 256 + 128 = 896.
  std::vector<uint16_t> mapped(256 * 256, kNone);  // [index * 256 + opacity]
  // Every index in use is taken before the first Find below; otherwise Find could give away an
  // entry that a later index needs.
  for (unsigned index = 0; index < 256; ++index) {
    if (seen[index].none()) continue;
    // The list runs downwards, so this is the highest opacity seen. An index seen at 255 and 128
    // keeps its own colour, and the blend for 128 goes through Find.
    const unsigned opacity = opacities(index).front();
    palette.Take(index, Blend(entry(index), background, static_cast<uint8_t>(opacity)));
    mapped[index * 256 + opacity] = static_cast<uint16_t>(index);
  }
  for (unsigned index = 0; index < 256; ++index)
    for (const unsigned opacity : opacities(index)) {
      if (mapped[index * 256 + opacity] != kNone) continue;
      const std::optional<unsigned> at =
          palette.Find(Blend(entry(index), background, static_cast<uint8_t>(opacity)));
      // No entry is left, so the caller falls back to true colour; nothing has been drawn yet.
      if (!at) return std::nullopt;
      mapped[index * 256 + opacity] = static_cast<uint16_t>(*at);
    }
  BitmapPalette entries = palette.Entries();
  // The depth grows only when needed: a 4-bit picture stays so with up to 16 entries, and 17 make
  // it 8-bit.
  const uint16_t bitCount =
      entries.size() <= (size_t{1} << bitmap.GetBitCount()) ? bitmap.GetBitCount() : 8;
  // Entries() stops at the last one taken, so a palette that came out shorter is filled with black
  // to its original size.
  if (entries.size() < original.size() && original.size() <= (size_t{1} << bitCount))
    entries.resize(original.size(), BitmapColor(0, 0, 0));
  Bitmap result(width, height, bitCount, std::move(entries));
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* opacity = alpha.GetScanline(y);
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned index = pixels.Index(y, x).GetIndex();
      // The same pairs were marked in the first pass, so each one looked up here has an entry.
      result.SetPixel(y, x, BitmapColor(static_cast<uint8_t>(mapped[index * 256 + opacity[x]])));
    }
  }
  return BitmapEx(std::move(result));
}

}  // namespace

// A streamed bitmap's count comes from its row source, or is 0 without one; otherwise the alpha
// bytes other than 255 are counted.
uint64_t CountNotOpaquePixels(const BitmapEx& picture) {
  const Bitmap bitmap = picture.GetBitmap(nullptr);
  if (bitmap.IsStreamed()) {
    const BitmapRowSource* source = bitmap.GetRowSource();
    return source != nullptr ? source->NotOpaquePixels() : 0;
  }
  if (!picture.HasAlpha()) return 0;
  const Bitmap& alpha = picture.GetAlpha();
  const uint8_t* opacity = alpha.GetScanline(0);
  return static_cast<uint64_t>(
      std::count_if(opacity, opacity + alpha.GetSizeBytes(), [](uint8_t a) { return a != 255; }));
}

uint64_t CountNotOpaquePixels(const Graphic& picture) {
  return CountNotOpaquePixels(picture.GetBitmapEx(kOwnSize));
}

// The count comes first so that an opaque picture keeps its depth, palette and data.
BitmapEx CompositeOnto(const BitmapEx& picture, Color background) {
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

// Takes a listed name or # with six hex digits, in either case. Anything else, such as empty text
// or the short form #fff, gives nullopt.
std::optional<Color> ParseColour(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const NamedColour& named : kColourNames)
    if (lower == named.name) return named.colour;
  if (lower.size() != 7 || lower[0] != '#' ||
      lower.find_first_not_of("0123456789abcdef", 1) != std::string::npos)
    return std::nullopt;
  // The checks above leave exactly six hex digits, so stoul can neither throw nor overflow.
  // "#FF8000" gives 0xFF8000, whose bytes are 255, 128 and 0.
  const unsigned long value = std::stoul(lower.substr(1), nullptr, 16);
  return Color(static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
               static_cast<uint8_t>(value));
}

std::span<const NamedColour> ColourNames() {
  return kColourNames;
}

}  // namespace raster_core
