/*
 * Paints four synthetic test pictures and writes bitmaps out as PNM. MakePicture picks a painter
 * by kind; each painter makes its own Bitmap, takes pointers to its rows and draws into them with
 * numbers from a Random seeded with its own constant, so no state passes from one picture to
 * another. The screenshot goes through Canvas24, which clips, while the palette and document
 * painters clip in lambdas of their own. Because every draw advances the one sequence of its
 * picture, adding, dropping or reordering a draw changes all that is painted after it. WritePnm
 * reads a finished bitmap back pixel by pixel and throws on failure.
 */
#include "pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// A small, fast generator with a fixed sequence for a given seed.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // This is the SplitMix64 step: the state moves on by an odd constant, wrapping modulo 2^64, and
  // a mixed copy gives the result. The upper 32 bits of that copy are returned.
  uint32_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
  }
  // Uniform in [low, high]; low when a small picture leaves the range empty. The value is drawn
  // either way, so that the numbers after it are the same at every size.
  int Between(int low, int high) {
    const uint32_t value = Next();
    if (high <= low) return low;
    // Both ends are included: Between(2, 9) takes the value modulo 8, which is 0 to 7, and adds 2.
    return low + static_cast<int>(value % static_cast<uint32_t>(high - low + 1));
  }

 private:
  uint64_t state_;
};

// The limits come before the cast, since converting a double outside the range of uint8_t is
// undefined. The fraction is cut off, not rounded: 254.9 gives 254.
uint8_t Clamp(double value) {
  return static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
}

struct Rgb {
  uint8_t red, green, blue;
};

// Pixel painting on a 24-bit bitmap, row pointers taken once.
class Canvas24 {
 public:
  // Only raw row pointers are kept, so the bitmap must outlive the canvas.
  explicit Canvas24(Bitmap& bitmap) : width_(bitmap.GetWidth()), height_(bitmap.GetHeight()) {
    rows_.reserve(height_);
    for (uint32_t y = 0; y < height_; ++y) rows_.push_back(bitmap.GetScanlineForWrite(y));
  }
  // The right and bottom edges are exclusive, and the rectangle is cut to the bitmap before the
  // loops. A width or height of zero or less paints nothing, which callers rely on when a small
  // picture makes their sizes negative.
  void Fill(int left, int top, int width, int height, Rgb colour) {
    const int right = std::min<int>(left + width, static_cast<int>(width_));
    const int bottom = std::min<int>(top + height, static_cast<int>(height_));
    for (int y = std::max(top, 0); y < bottom; ++y)
      for (int x = std::max(left, 0); x < right; ++x) Put(y, x, colour);
  }
  // The border lies inside the rectangle, one pixel wide, so a frame drawn after a Fill of the
  // same size covers its outermost pixels.
  void Frame(int left, int top, int width, int height, Rgb colour) {
    Fill(left, top, width, 1, colour);
    Fill(left, top + height - 1, width, 1, colour);
    Fill(left, top, 1, height, colour);
    Fill(left + width - 1, top, 1, height, colour);
  }
  // Pixels outside the bitmap are left out: a small picture has no room for all of a window.
  void Put(int y, int x, Rgb colour) {
    if (y < 0 || x < 0 || y >= static_cast<int>(height_) || x >= static_cast<int>(width_)) return;
    // Three bytes a pixel, blue first; MakePhoto's channel index c follows the same order.
    uint8_t* pixel = rows_[static_cast<size_t>(y)] + 3 * static_cast<size_t>(x);
    pixel[0] = colour.blue;
    pixel[1] = colour.green;
    pixel[2] = colour.red;
  }

 private:
  uint32_t width_, height_;
  std::vector<uint8_t*> rows_;
};

Bitmap MakePhoto(uint32_t width, uint32_t height) {
  Bitmap bitmap(width, height, 24);
  // Sums of slow waves along x and along y: smooth gradients across the whole picture.
  std::vector<double> alongX[3], alongY[3];
  // The waves depend on x alone or y alone, so tables for one row and one column replace sines and
  // cosines at each pixel.
  for (int c = 0; c < 3; ++c) {
    alongX[c].resize(width);
    alongY[c].resize(height);
    for (uint32_t x = 0; x < width; ++x)
      alongX[c][x] = 60 * std::sin(0.0017 * x * (c + 1) + c) + 25 * std::cos(0.0041 * x + 2 * c);
    for (uint32_t y = 0; y < height; ++y)
      alongY[c][y] = 45 * std::cos(0.0023 * y * (3 - c) + c) + 20 * std::sin(0.0057 * y);
  }
  Random noise(1);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = bitmap.GetScanlineForWrite(y);
    for (uint32_t x = 0; x < width; ++x) {
      // One draw serves all three channels: it is shifted by 0, 8 and 16 bits, and each remainder
      // modulo 7, less 3, gives a jitter from -3 to 3.
      const uint32_t bits = noise.Next();
      for (int c = 0; c < 3; ++c) {
        const int jitter = static_cast<int>((bits >> (8 * c)) % 7) - 3;
        // The four waves can add up to 150 either way around a base of 118, 128 or 138, so the sum
        // can leave the byte range and needs Clamp.
        row[3 * x + c] = Clamp(118 + 10 * c + alongX[c][x] + alongY[c][y] + jitter);
      }
    }
  }
  return bitmap;
}

// The weight is in 256ths and must stay within 0 to 256, where 256 gives a unchanged. Ink 32 on
// paper 255 at weight 100 gives (3200 + 39780) >> 8 = 167.
Rgb Mix(Rgb a, Rgb b, int weightOfA) {
  auto mix = [weightOfA](uint8_t x, uint8_t y) {
    return static_cast<uint8_t>((x * weightOfA + y * (256 - weightOfA)) >> 8);
  };
  return {mix(a.red, b.red), mix(a.green, b.green), mix(a.blue, b.blue)};
}

// Text as a screen shows it: rows of small glyphs of one-pixel strokes, smoothed at their right.
void DrawScreenText(Canvas24& canvas, Random& random, int left, int top, int width, int height,
                    Rgb ink, Rgb paper) {
  const Rgb edge = Mix(ink, paper, 100);
  auto stroke = [&](int x, int y, int w, int h) {
    canvas.Fill(x, y, w, h, ink);
    // Only one-pixel-wide strokes get the blended column at their right. Bars drawn later in the
    // same glyph paint over it where they cross.
    if (w == 1) canvas.Fill(x + 1, y, 1, h, edge);
  };
  // Lines are 18 pixels apart and one is drawn only if it fits: a title bar's height of 22 leaves
  // room for exactly one, since 6 + 12 < 22 but 24 + 12 is not.
  for (int line = top + 6; line + 12 < top + height; line += 18) {
    int x = left + 8;
    // Up to a third of the width is left free at the end of each line, for a ragged right edge.
    const int end = left + width - 8 - random.Between(0, width / 3);
    while (x + 7 < end) {
      const int letters = random.Between(2, 9);
      for (int i = 0; i < letters && x + 7 < end; ++i, x += 7) {
        // The low five bits each switch one stroke on. When all are zero, a single middle stroke
        // is drawn instead, so that no letter is blank.
        const uint32_t shape = random.Next();
        if (shape & 1) stroke(x, line + 2, 1, 9);
        if (shape & 2) stroke(x + 4, line + 2, 1, 9);
        if (shape & 4) stroke(x, line + 2, 5, 1);
        if (shape & 8) stroke(x, line + 6, 5, 1);
        if (shape & 16) stroke(x, line + 10, 5, 1);
        if ((shape & 0x1F) == 0) stroke(x + 2, line + 4, 1, 7);
      }
      // One empty letter cell separates the words.
      x += 7;
    }
  }
}

// A picture shown in a window: smooth colours with a little noise.
void DrawThumbnail(Canvas24& canvas, Random& random, int left, int top, int width, int height) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int noise = static_cast<int>(random.Next() % 5) - 2;
      // The divisions cannot meet a zero width or height, because the loops do not run then. Put
      // drops what falls outside the canvas.
      canvas.Put(top + y, left + x,
                 {Clamp(90 + 120.0 * x / width + noise), Clamp(60 + 150.0 * y / height + noise),
                  Clamp(200 - 100.0 * (x + y) / (width + height) + noise)});
    }
}

Bitmap MakeScreenshot(uint32_t width, uint32_t height) {
  Bitmap bitmap(width, height, 24);
  Canvas24 canvas(bitmap);
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  Random random(2);
  canvas.Fill(0, 0, w, h, {38, 72, 110});  // desktop
  const Rgb white{255, 255, 255}, panel{240, 240, 240}, border{160, 160, 160}, ink{32, 32, 32},
      title{46, 108, 196}, titleEnd{120, 170, 230}, titleText{250, 250, 250}, button{225, 225, 225};
  // Windows are painted back to front, so later ones cover parts of earlier ones.
  for (int window = 0; window < 7; ++window) {
    const int ww = random.Between(w / 4, w * 3 / 5), wh = random.Between(h / 4, h * 3 / 5);
    // The position is drawn after the size because its range depends on it. The 40 rows kept free
    // at the bottom are for the task bar; in a picture too small for that, the range is empty and
    // Between gives 0.
    const int left = random.Between(0, w - ww), top = random.Between(0, h - 40 - wh);
    canvas.Fill(left, top, ww, wh, panel);
    canvas.Frame(left, top, ww, wh, border);
    for (int x = 1; x < ww - 1; ++x)  // title bar shading from left to right
      canvas.Fill(left + x, top + 1, 1, 28, Mix(title, titleEnd, 256 - 256 * x / ww));
    DrawScreenText(canvas, random, left + 4, top + 4, ww / 3, 22, titleText, title);
    // toolbar with buttons
    for (int x = left + 8; x + 30 < left + ww - 8; x += 36) {
      canvas.Fill(x, top + 36, 30, 24, button);
      canvas.Frame(x, top + 36, 30, 24, border);
    }
    // a sidebar and the document area, some with a picture in it
    const int side = ww / 5;
    DrawScreenText(canvas, random, left + 4, top + 68, side - 8, wh - 100, ink, panel);
    canvas.Fill(left + side, top + 68, ww - side - 8, wh - 100, white);
    canvas.Frame(left + side, top + 68, ww - side - 8, wh - 100, border);
    DrawScreenText(canvas, random, left + side + 8, top + 76, ww - side - 24, wh - 116, ink, white);
    // Windows 1, 3 and 5 get a picture, painted last so that it lies over their text.
    if (window % 2 == 1)
      DrawThumbnail(canvas, random, left + side + ww / 3, top + 90, ww / 3, wh / 4);
  }
  canvas.Fill(0, h - 40, w, 40, {228, 228, 228});  // task bar
  for (int x = 8; x + 160 < w; x += 180) {
    canvas.Frame(x, h - 34, 160, 28, border);
    DrawScreenText(canvas, random, x + 4, h - 36, 150, 30, ink, {228, 228, 228});
  }
  return bitmap;
}

// 256 distinct colours spread over the colour cube.
BitmapPalette SpreadPalette() {
  BitmapPalette palette;
  // Bits 0 to 2 of the index set red, bits 3 to 5 green and bits 6 to 7 blue, with a small shift
  // of red by the top bits. Index 74 gives red 2 * 36 + 3 = 75, green 36 and blue 85.
  for (unsigned i = 0; i < 256; ++i)
    palette.emplace_back(static_cast<uint8_t>((i & 7) * 36 + (i >> 6) * 3),
                         static_cast<uint8_t>(((i >> 3) & 7) * 36),
                         static_cast<uint8_t>((i >> 6) * 85));
  return palette;
}

Bitmap MakePalette(uint32_t width, uint32_t height) {
  Bitmap bitmap(width, height, 8, SpreadPalette());
  std::vector<uint8_t*> rows;
  for (uint32_t y = 0; y < height; ++y) rows.push_back(bitmap.GetScanlineForWrite(y));
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  // Each row's range must not start after its end, so left may be at most w and left + fw at least
  // 0. The calls below keep to this: left starts no lower than -size / 2, and the width is at
  // least size / 2.
  auto fill = [&](int left, int top, int fw, int fh, uint8_t index) {
    for (int y = std::max(top, 0); y < std::min(top + fh, h); ++y)
      std::fill(rows[y] + std::max(left, 0), rows[y] + std::min(left + fw, w), index);
  };
  Random random(3);
  // Large areas first, smaller ones over them: regions of every size.
  for (int size = 1200; size >= 12; size = size * 3 / 4)
    for (int i = 0; i < 4000 / std::max(size / 6, 1) + 4; ++i)
      fill(random.Between(-size / 2, w), random.Between(-size / 2, h),
           random.Between(size / 2, size), random.Between(size / 2, size),
           static_cast<uint8_t>(random.Next()));
  // Thin lines, as roads and borders on a map.
  for (int i = 0; i < 300; ++i) {
    const auto index = static_cast<uint8_t>(random.Next());
    // Even turns draw horizontal lines and odd ones vertical, 1 to 3 pixels thick.
    if (i % 2 == 0)
      fill(random.Between(0, w), random.Between(0, h), random.Between(50, w / 2), 1 + i % 3, index);
    else
      fill(random.Between(0, w), random.Between(0, h), 1 + i % 3, random.Between(50, h / 2), index);
  }
  return bitmap;
}

Bitmap MakeDocument(uint32_t width, uint32_t height) {
  // Index 0 paper, index 1 ink.
  Bitmap bitmap(width, height, 1, {BitmapColor(255, 255, 255), BitmapColor(0, 0, 0)});
  // The stride serves only to count the dust specks at the end, one per 300 bytes of rows: 500
  // bytes by 3000 rows gives 5000.
  const size_t stride = bitmap.GetScanlineSize();
  std::vector<uint8_t*> rows;
  for (uint32_t y = 0; y < height; ++y) rows.push_back(bitmap.GetScanlineForWrite(y));
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1. Bits are only ever set, so
  // strokes may overlap, and the paper depends on a new Bitmap holding index 0.
  auto ink = [&](int y, int x) {
    if (x >= 0 && x < w && y >= 0 && y < h)
      rows[y][x >> 3] = static_cast<uint8_t>(rows[y][x >> 3] | (0x80 >> (x & 7)));
  };
  // A stroke three pixels thick with ragged edges, as a scanner sees print.
  Random random(4);
  auto stroke = [&](int x0, int y0, int x1, int y1) {
    // One step for each pixel of the longer direction; the added 1 keeps the divisor above zero
    // for a stroke that is a single point.
    const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0)) + 1;
    for (int s = 0; s < steps; ++s) {
      const int x = x0 + (x1 - x0) * s / steps, y = y0 + (y1 - y0) * s / steps;
      // About one step in five widens the 3 by 3 dot to 4 by 4, to the right and below, which
      // roughens the edge.
      const int grow = random.Next() % 5 == 0 ? 1 : 0;
      for (int dy = -1; dy <= 1 + grow; ++dy)
        for (int dx = -1; dx <= 1 + grow; ++dx) ink(y + dy, x + dx);
    }
  };
  const int margin = w / 12, lineHeight = 46, glyphHeight = 26;
  for (int line = margin; line + lineHeight < h - margin; line += lineHeight) {
    if (random.Next() % 9 == 0) continue;  // paragraph break
    int x = margin + (random.Next() % 9 == 0 ? 60 : 0);
    const int end = w - margin - (random.Next() % 5 == 0 ? random.Between(0, w / 2) : 0);
    // The 30 pixels in reserve hold the widest glyph, 22, and its gap of 6.
    while (x < end - 30) {
      for (int letters = random.Between(1, 9); letters > 0 && x < end - 30; --letters) {
        // About one glyph in four starts 8 rows higher, but only its left upright uses top.
        const int gw = random.Between(12, 22), top = line + (random.Next() % 4 == 0 ? -8 : 0);
        const uint32_t shape = random.Next();
        const int bottom = line + glyphHeight;
        if (shape & 1) stroke(x, top, x, bottom);
        if (shape & 2) stroke(x + gw, line + 8, x + gw, bottom);
        if (shape & 4) stroke(x, line + 8, x + gw, line + 8);
        if (shape & 8) stroke(x, bottom, x + gw, bottom);
        if (shape & 16) stroke(x, bottom, x + gw, line + 8);
        if ((shape & 0x1F) == 0) stroke(x + gw / 2, line + 8, x + gw / 2, bottom);
        x += gw + 6;
      }
      x += 18;
    }
  }
  // Specks of dust.
  for (size_t i = 0; i < stride * height / 300; ++i)
    ink(static_cast<int>(random.Next() % height), static_cast<int>(random.Next() % width));
  return bitmap;
}

// Closes the file on each way out of WritePnm, exceptions included. unique_ptr does not call it
// for a null pointer, so a failed fopen is harmless here.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

bool PaletteIsGrey(const BitmapPalette& palette) {
  return std::all_of(palette.begin(), palette.end(), [](const BitmapColor& c) {
    return c.GetRed() == c.GetGreen() && c.GetGreen() == c.GetBlue();
  });
}

}  // namespace

// filter_bench.cpp builds benchmark and file names from this and looks up its ratio table by it,
// so the names must differ from each other.
const char* PictureName(PictureKind kind) {
  switch (kind) {
    case PictureKind::Photo:
      return "photo";
    case PictureKind::Screenshot:
      return "screenshot";
    case PictureKind::Palette:
      return "palette";
    case PictureKind::Document:
      return "document";
  }
  return "?";
}

Bitmap MakePicture(PictureKind kind, uint32_t width, uint32_t height) {
  switch (kind) {
    case PictureKind::Photo:
      return MakePhoto(width, height);
    case PictureKind::Screenshot:
      return MakeScreenshot(width, height);
    case PictureKind::Palette:
      return MakePalette(width, height);
    case PictureKind::Document:
      return MakeDocument(width, height);
  }
  // Reached only by a value that is none of the four kinds.
  return Bitmap();
}

void WritePnm(const Bitmap& bitmap, const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) throw std::runtime_error("cannot write " + path);
  const uint32_t width = bitmap.GetWidth(), height = bitmap.GetHeight();
  const uint16_t bitCount = bitmap.GetBitCount();
  const BitmapPalette& palette = bitmap.GetPalette();
  const bool grey = bitCount == 8 && PaletteIsGrey(palette);
  const char* magic = bitCount == 1 ? "P4" : grey ? "P5" : "P6";
  std::fprintf(file.get(), "%s\n%u %u\n", magic, width, height);
  // P4 has no maximum value in its header; P5 and P6 need one.
  if (bitCount != 1) std::fprintf(file.get(), "255\n");

  std::vector<uint8_t> row;
  for (uint32_t y = 0; y < height; ++y) {
    row.clear();
    for (uint32_t x = 0; x < width; ++x) {
      BitmapColor colour = bitmap.GetPixel(y, x);
      if (bitCount <= 8) colour = palette[colour.GetIndex()];
      if (bitCount == 1) {
        // A fresh zero byte starts every eight pixels, so each row ends on a whole byte with its
        // spare bits zero: 10 pixels take 2 bytes.
        if (x % 8 == 0) row.push_back(0);
        const unsigned light = colour.GetRed() + colour.GetGreen() + colour.GetBlue();
        // In P4 a set bit is black, so the palette colour decides and not the index: black sums to
        // 0 and sets the bit, white sums to 765 and leaves it.
        if (light < 3 * 128) row.back() = static_cast<uint8_t>(row.back() | (0x80 >> (x % 8)));
      } else if (grey) {
        row.push_back(colour.GetRed());
      } else {
        row.insert(row.end(), {colour.GetRed(), colour.GetGreen(), colour.GetBlue()});
      }
    }
    if (std::fwrite(row.data(), 1, row.size(), file.get()) != row.size())
      throw std::runtime_error("cannot write " + path);
  }
  // Buffered bytes may fail to reach the disk only now, and FileCloser drops the result of fclose,
  // so the flush is what reports it.
  if (std::fflush(file.get()) != 0) throw std::runtime_error("cannot write " + path);
}
