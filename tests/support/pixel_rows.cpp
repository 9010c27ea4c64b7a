/*
 * Turns bitmaps into rows of RGBA pixels and compares two such pictures. The RowsOf overloads feed
 * one another: a Graphic is converted to a BitmapEx, whose colours come from the plain bitmap
 * overload and whose mask then replaces the opacity. CompareRows checks the sizes before it reads
 * both pictures at the same coordinates, and it reports only the first pixel that differs.
 */
#include "tests/support/pixel_rows.h"

#include <cstdlib>
#include <sstream>

namespace {

std::string SizeOf(const RgbaRows& rows) {
  return std::to_string(rows.empty() ? 0 : rows[0].size()) + " x " + std::to_string(rows.size());
}

// Each row is its own vector, so equal row counts do not prove equal widths. CompareRows depends
// on this check when it indexes `expected` by the bounds of `got`.
bool SameSize(const RgbaRows& a, const RgbaRows& b) {
  if (a.size() != b.size()) return false;
  for (size_t y = 0; y < a.size(); ++y)
    if (a[y].size() != b[y].size()) return false;
  return true;
}

std::string Described(const Rgba& pixel) {
  return std::to_string(pixel.red) + "," + std::to_string(pixel.green) + "," +
         std::to_string(pixel.blue) + " alpha " + std::to_string(pixel.alpha);
}

}  // namespace

std::string CompareRows(const RgbaRows& got, const RgbaRows& expected, int tolerance,
                        int alphaTolerance) {
  if (!SameSize(got, expected)) return "size " + SizeOf(got) + ", expected " + SizeOf(expected);
  for (size_t y = 0; y < got.size(); ++y)
    for (size_t x = 0; x < got[y].size(); ++x) {
      const Rgba a = got[y][x], b = expected[y][x];
      const bool visible = a.alpha != 0 || b.alpha != 0;
      // The channels widen to int before the subtraction, so 10 against 250 gives -240 and a
      // distance of 240, with no wrap.
      const bool coloursAgree = !visible || (std::abs(a.red - b.red) <= tolerance &&
                                             std::abs(a.green - b.green) <= tolerance &&
                                             std::abs(a.blue - b.blue) <= tolerance);
      if (coloursAgree && std::abs(a.alpha - b.alpha) <= alphaTolerance) continue;
      std::ostringstream why;
      why << "pixel (" << x << ", " << y << ") is " << Described(a) << ", expected "
          << Described(b);
      return why.str();
    }
  return {};
}

RgbaRows Opaque(RgbaRows rows) {
  for (auto& row : rows)
    for (Rgba& pixel : row) pixel.alpha = 255;
  return rows;
}

RgbaRows RowsOf(const Bitmap& bitmap) {
  RgbaRows rows(bitmap.GetHeight(), std::vector<Rgba>(bitmap.GetWidth()));
  const BitmapPalette& palette = bitmap.GetPalette();
  for (uint32_t y = 0; y < bitmap.GetHeight(); ++y) {
    for (uint32_t x = 0; x < bitmap.GetWidth(); ++x) {
      BitmapColor c = bitmap.GetPixel(y, x);
      if (bitmap.GetBitCount() <= 8) {
        uint8_t index = c.GetIndex();
        // Only the lowest bit selects the entry at depth 1: index 3 shows entry 1.
        if (bitmap.GetBitCount() == 1) index &= 1;
        c = index < palette.size() ? palette[index] : BitmapColor(0, 0, 0);
      }
      rows[y][x] = Rgba(c.GetRed(), c.GetGreen(), c.GetBlue());
    }
  }
  return rows;
}

RgbaRows RowsOf(const BitmapEx& picture) {
  RgbaRows rows = RowsOf(picture.GetBitmap(nullptr));
  if (!picture.HasAlpha()) return rows;
  const Bitmap alpha = picture.GetAlpha();
  // The mask is read at the bitmap's coordinates, one byte a pixel, so it must cover at least the
  // bitmap's size.
  for (size_t y = 0; y < rows.size(); ++y)
    for (size_t x = 0; x < rows[y].size(); ++x)
      rows[y][x].alpha = alpha.GetScanline(static_cast<uint32_t>(y))[x];
  return rows;
}

RgbaRows RowsOf(const Graphic& picture) {
  return RowsOf(picture.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false)));
}
