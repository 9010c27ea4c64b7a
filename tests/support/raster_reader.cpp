/*
 * Decodes raster files into a RasterImage and checks the result against bitmaps. ReadRaster goes
 * through header, colour map and data in that order and returns at the first problem, so each step
 * can build on the ones before it. The pixel accessors and CheckPadding do no bounds checks of
 * their own: they rely on the sizes that ReadRaster has established. ComparePixels works on stored
 * indices and colours, whereas ShownColours resolves them to what a viewer would see.
 */
#include "tests/support/raster_reader.h"

#include <sstream>

// The four bytes from `offset` must lie inside `bytes`; nothing here checks it.
uint32_t ReadBigEndian32(std::span<const uint8_t> bytes, size_t offset) {
  return raster_format::LoadBigEndian32(bytes.subspan(offset, 4).data());
}

// A byte other than 0x80 stands for itself. After 0x80 comes a count: 0 means a literal 0x80, and
// any other count is followed by the value to repeat count + 1 times, so 0x80 4 7 gives five 7s
// and a count of 255 gives 256 bytes. Input that ends after the marker or after a nonzero count is
// refused.
std::optional<std::vector<uint8_t>> DecodeRunLength(std::span<const uint8_t> encoded) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < encoded.size();) {
    const uint8_t b = encoded[i++];
    if (b != 0x80) {
      out.push_back(b);
      continue;
    }
    if (i >= encoded.size()) return std::nullopt;
    const uint8_t count = encoded[i++];
    if (count == 0) {
      out.push_back(0x80);
      continue;
    }
    if (i >= encoded.size()) return std::nullopt;
    out.insert(out.end(), size_t{count} + 1, encoded[i++]);
  }
  return out;
}

// The planes lie one after another, so with four entries, entry 1 is made of bytes 1, 5 and 9. `i`
// must be below PaletteSize.
BitmapColor RasterImage::PaletteColor(size_t i) const {
  const size_t n = PaletteSize();
  return BitmapColor(colorMap[i], colorMap[n + i], colorMap[2 * n + i]);
}

BitmapColor RasterImage::Pixel(uint32_t y, uint32_t x) const {
  const uint8_t* row = imageData.data() + rowLength * y;
  switch (header.depth) {
    case 1:
      return BitmapColor(static_cast<uint8_t>((row[x / 8] >> (7 - x % 8)) & 1));
    case 8:
      return BitmapColor(row[x]);
    default:
      // Depth 24 is stored blue, green, red, hence the reversed offsets: pixel 2 has its blue in
      // byte 6 and its red in byte 8.
      return BitmapColor(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
  }
}

Color RasterImage::Shown(uint32_t y, uint32_t x) const {
  const BitmapColor pixel = Pixel(y, x);
  if (header.depth == 24) return Color(pixel.GetRed(), pixel.GetGreen(), pixel.GetBlue());
  if (colorMap.empty()) return pixel.GetIndex() == 1 ? Color(0, 0, 0) : Color(255, 255, 255);
  // PaletteColor does not check its index, so this test has to come first.
  if (pixel.GetIndex() >= PaletteSize()) return Color(0, 0, 0);
  const BitmapColor entry = PaletteColor(pixel.GetIndex());
  return Color(entry.GetRed(), entry.GetGreen(), entry.GetBlue());
}

RasterReadResult ReadRaster(std::span<const uint8_t> file, bool lengthIsEncodedSize) {
  auto fail = [](std::string why) { return RasterReadResult{std::nullopt, std::move(why)}; };
  if (file.size() < raster_format::kHeaderSize) return fail("shorter than the 32-byte header");
  RasterImage image;
  raster_format::Header& h = image.header;
  h = raster_format::LoadHeader(file.data());
  if (h.magic != raster_format::kMagic) return fail("bad magic");
  if (h.type != 1 && h.type != 2) return fail("type is not 1 or 2");
  if (h.depth != 1 && h.depth != 8 && h.depth != 24) return fail("depth not 1, 8 or 24");
  if (h.depth == 24 && (h.mapType != 0 || h.mapLength != 0)) return fail("map on depth 24");
  // Both map fields must be zero for this form; a map type without a length, or the reverse, falls
  // to the palette check below and fails.
  const bool blackAndWhite = h.depth == 1 && h.mapType == 0 && h.mapLength == 0;
  if (h.depth != 24 && !blackAndWhite &&
      (h.mapType != 1 || h.mapLength == 0 || h.mapLength % 3 != 0))
    return fail("palette image without a proper colour map");
  const size_t mapEnd = raster_format::kHeaderSize + h.mapLength;
  // Checked before the copy and the subspan below, which would otherwise reach past the end of the
  // file.
  if (file.size() < mapEnd) return fail("colour map cut short");
  image.colorMap.assign(file.begin() + raster_format::kHeaderSize, file.begin() + mapEnd);

  const auto encoded = file.subspan(mapEnd);
  image.encodedSize = encoded.size();
  image.rowLength = raster_format::RowLength(h.depth, h.width);
  // rowLength has 64 bits, so the product with the height is taken in 64 bits too.
  const uint64_t expected = image.rowLength * h.height;
  if (h.type == 1) {
    // Both sizes must match exactly, so bytes after the last row are an error as well as missing
    // ones.
    if (h.length != expected || encoded.size() != expected) {
      std::ostringstream why;
      why << "type 1 with length field " << h.length << " and " << encoded.size()
          << " bytes of data, expected " << expected;
      return fail(why.str());
    }
    image.imageData.assign(encoded.begin(), encoded.end());
    return RasterReadResult{std::move(image), {}};
  }
  // If 300 bytes of rows are encoded as 40, the field must hold 300 by default and 40 with
  // `lengthIsEncodedSize`.
  if (lengthIsEncodedSize ? h.length != encoded.size() : h.length != expected) {
    std::ostringstream why;
    why << "length field " << h.length << ", expected "
        << (lengthIsEncodedSize ? encoded.size() : expected);
    return fail(why.str());
  }
  auto decoded = DecodeRunLength(encoded);
  if (!decoded) return fail("encoded data ends inside an item");
  // Pixel and CheckPadding compute row offsets from the header, so the decoded data must have
  // exactly the size that the header implies.
  if (decoded->size() != expected) {
    std::ostringstream why;
    why << "decoded " << decoded->size() << " bytes of image data, expected " << expected;
    return fail(why.str());
  }
  image.imageData = std::move(*decoded);
  return RasterReadResult{std::move(image), {}};
}

// An empty result means that size, depth, palette, pixels and padding all agree; otherwise the
// text names the first difference found.
std::string ComparePixels(const RasterImage& image, const Bitmap& bitmap) {
  std::ostringstream why;
  if (image.header.width != bitmap.GetWidth() || image.header.height != bitmap.GetHeight()) {
    why << "size " << image.header.width << "x" << image.header.height << ", bitmap "
        << bitmap.GetWidth() << "x" << bitmap.GetHeight();
    return why.str();
  }
  const uint16_t bits = bitmap.GetBitCount();
  // Bit counts between the file's depths round up, so 4 becomes 8, and everything above 8 becomes
  // 24.
  const uint32_t depth = bits <= 1 ? 1 : bits <= 8 ? 8 : 24;
  if (image.header.depth != depth) {
    why << "depth " << image.header.depth << " for bit count " << bits;
    return why.str();
  }
  if (depth <= 8) {
    const BitmapPalette& palette = bitmap.GetPalette();
    // This holds at depth 1 too: a file without a map matches only a bitmap whose palette is
    // empty.
    if (image.PaletteSize() != palette.size()) return "palette size differs";
    for (size_t i = 0; i < palette.size(); ++i)
      if (!(image.PaletteColor(i) == palette[i])) return "palette entry " + std::to_string(i);
  }
  for (uint32_t y = 0; y < bitmap.GetHeight(); ++y) {
    for (uint32_t x = 0; x < bitmap.GetWidth(); ++x) {
      BitmapColor want = bitmap.GetPixel(y, x);
      // Pixel gives just 0 or 1 at depth 1, so the bitmap's index is cut to the same bit before
      // they are compared.
      if (depth == 1) want = BitmapColor(static_cast<uint8_t>(want.GetIndex() & 1));
      const BitmapColor got = image.Pixel(y, x);
      if (!(got == want)) {
        why << "pixel (" << x << "," << y << ") differs";
        return why.str();
      }
    }
  }
  // Pad bytes and the unused low bits of a depth-1 row are zero.
  return CheckPadding(image);
}

RgbaRows ShownColours(const RasterImage& image) {
  RgbaRows rows(image.header.height);
  for (uint32_t y = 0; y < image.header.height; ++y)
    for (uint32_t x = 0; x < image.header.width; ++x) rows[y].push_back(image.Shown(y, x));
  return rows;
}

std::string CheckPadding(const RasterImage& image) {
  const uint32_t depth = image.header.depth, width = image.header.width;
  // Rounds up to whole bytes: at depth 1 a width of 10 uses 2 bytes and leaves 6 spare bits, which
  // the mask 63 below picks out.
  const uint64_t used = (uint64_t{depth} * width + 7) / 8;
  const uint32_t spare = depth == 1 ? (8 - width % 8) % 8 : 0;
  for (uint32_t y = 0; y < image.header.height; ++y) {
    const uint8_t* row = image.imageData.data() + image.rowLength * y;
    for (uint64_t i = used; i < image.rowLength; ++i)
      if (row[i] != 0) return "pad byte not zero in row " + std::to_string(y);
    // A width of 0 has no spare bits, so `used - 1` is not evaluated when `used` is 0.
    if (spare != 0 && (row[used - 1] & ((1u << spare) - 1)) != 0)
      return "unused bits not zero in row " + std::to_string(y);
  }
  return {};
}
