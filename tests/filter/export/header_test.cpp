// The 32-byte header and the colour map.
#include <gtest/gtest.h>

#include <limits>

#include "export/raster_writer.h"
#include "support/fixtures.h"
#include "support/raster_reader.h"

namespace {

// Exports small bitmaps and checks the bytes at fixed offsets: eight big-endian words, then the
// colour map if there is a palette, then the image data. BitmapOf supplies solid pictures where
// only the dimensions and depth matter. The last test calls Prepare and WriteHeader on a
// RasterWriter itself, so that huge dimensions can be tried without encoding any pixels.
std::vector<uint32_t> HeaderWords(const std::vector<uint8_t>& file) {
  std::vector<uint32_t> words;
  for (size_t i = 0; i + 4 <= 32 && i + 4 <= file.size(); i += 4)
    words.push_back(ReadBigEndian32(file, i));
  return words;
}

// Up to 8 bits the palette has two entries, which is why the map length expected for these
// pictures is 2 * 3 = 6 bytes.
Bitmap BitmapOf(uint16_t bitCount, uint32_t width, uint32_t height) {
  if (bitCount <= 8) return PaletteBitmap(width, height, bitCount, 2, [](auto, auto) { return 1; });
  return ColourBitmap(width, height, bitCount, [](auto, auto) { return BitmapColor(1, 2, 3); });
}

struct HeaderCase {
  uint16_t bitCount;
  uint32_t width;
  uint32_t height;
  uint32_t depth;
  uint32_t length;
  uint32_t mapType;
  uint32_t mapLength;
};

// Rows are padded to an even number of bytes: 17 pixels of 1 bit need 3 bytes and take 4, and 3
// pixels at depth 24 need 9 and take 10. The length field counts these bytes before run-length
// encoding, so the solid 4x2 picture at depth 8 still gives 8.
TEST(Header, FieldsForEachDepthAndWidth) {
  const std::vector<HeaderCase> cases = {
      {1, 1, 3, 1, 2 * 3, 1, 6},    {1, 9, 3, 1, 2 * 3, 1, 6},   {1, 16, 3, 1, 2 * 3, 1, 6},
      {1, 17, 3, 1, 4 * 3, 1, 6},   {8, 3, 3, 8, 4 * 3, 1, 6},   {8, 4, 2, 8, 4 * 2, 1, 6},
      {2, 5, 2, 8, 6 * 2, 1, 6},    {24, 1, 3, 24, 4 * 3, 0, 0}, {24, 2, 3, 24, 6 * 3, 0, 0},
      {16, 3, 2, 24, 10 * 2, 0, 0}, {32, 5, 1, 24, 16, 0, 0},
  };
  for (const auto& c : cases) {
    const ExportResult result = ExportPicture(Graphic(BitmapOf(c.bitCount, c.width, c.height)));
    ASSERT_TRUE(result.answer);
    const std::vector<uint32_t> want = {0x59A66A95, c.width, c.height,  c.depth,
                                        c.length,   2,       c.mapType, c.mapLength};
    EXPECT_EQ(HeaderWords(result.bytes), want)
        << "bit count " << c.bitCount << ", " << c.width << "x" << c.height;
  }
}

TEST(ColourMap, IsThreePlanesOfRedGreenBlue) {
  const Bitmap bitmap(2, 1, 1, {BitmapColor(0x11, 0x22, 0x33), BitmapColor(0x44, 0x55, 0x66)});
  const ExportResult result = ExportPicture(Graphic(bitmap));
  ASSERT_TRUE(result.answer);
  // The slice below reads up to byte 38, which is the 32-byte header plus two entries of three
  // bytes.
  ASSERT_GE(result.bytes.size(), 38u);
  EXPECT_EQ(ReadBigEndian32(result.bytes, 24), 1u);
  EXPECT_EQ(ReadBigEndian32(result.bytes, 28), 6u);
  const std::vector<uint8_t> map(result.bytes.begin() + 32, result.bytes.begin() + 38);
  EXPECT_EQ(map, (std::vector<uint8_t>{0x11, 0x44, 0x22, 0x55, 0x33, 0x66}));
}

TEST(ColourMap, HoldsEveryEntryOfAFullPalette) {
  const Bitmap bitmap =
      PaletteBitmap(3, 2, 8, 256, [](uint32_t y, uint32_t x) { return y * 3 + x; });
  const ExportResult result = ExportPicture(Graphic(bitmap));
  ASSERT_TRUE(result.answer);
  EXPECT_EQ(ReadBigEndian32(result.bytes, 28), 768u);
  // Entry i is expected as red i, green 255 - i and blue 3 * i modulo 256, so entry 100 has blue
  // 44. The fixed offsets hold only because the map is not run-length encoded: the red 0x80 of
  // entry 128 would otherwise take two bytes and shift the rest.
  for (size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(result.bytes[32 + i], i);
    EXPECT_EQ(result.bytes[32 + 256 + i], 255 - i);
    EXPECT_EQ(result.bytes[32 + 512 + i], static_cast<uint8_t>(3 * i));
  }
}

// No two neighbouring bytes are equal and none is 0x80, so the encoder passes them through and the
// raw pixel order can be compared.
TEST(ColourMap, TrueColourImageDataFollowsTheHeaderDirectly) {
  const ExportResult result = ExportPicture(Graphic(ColourBitmap(2, 1, 24, [](auto, uint32_t x) {
    return BitmapColor(static_cast<uint8_t>(0x10 + x), 0x20, 0x30);
  })));
  ASSERT_TRUE(result.answer);
  // Blue, green, red of each pixel; six bytes, no pad.
  const std::vector<uint8_t> data(result.bytes.begin() + 32, result.bytes.end());
  EXPECT_EQ(data, (std::vector<uint8_t>{0x30, 0x20, 0x10, 0x30, 0x20, 0x11}));
}

// Bitmaps the file cannot describe are refused before any byte is written.
TEST(Header, RefusesWhatTheFileCannotDescribe) {
  struct Case {
    const char* name;
    Bitmap bitmap;
  };
  const std::vector<Case> cases = {
      {"zero width", BitmapOf(24, 0, 4)},
      {"zero height", BitmapOf(8, 4, 0)},
      {"palette image without palette entries", Bitmap(4, 4, 8)},
      {"1-bit without palette entries", Bitmap(4, 4, 1)},
  };
  for (const auto& c : cases) {
    const ExportResult result = ExportPicture(Graphic(c.bitmap));
    EXPECT_FALSE(result.answer) << c.name;
    EXPECT_TRUE(result.bytes.empty()) << c.name;
    EXPECT_EQ(result.byteOrderAfter, kNumberFormatIntLittleEndian) << c.name;
    EXPECT_EQ(c.bitmap.GetOpenAccessCount(), 0u) << c.name;
  }
}

// Lengths past 32 bits would be written wrong; the pixel memory of these bitmaps is never touched.
TEST(Header, RefusesALengthBeyond32Bits) {
  struct Case {
    uint16_t bitCount;
    uint32_t width;
    uint32_t height;
    bool accepted;
  };
  // At depth 24 a row of 2^28 pixels takes 805306368 bytes: five rows fit 32 bits and six do not.
  // If the row's bit count wrapped at 32 bits, the row would seem to take 2^28 bytes and six rows
  // would wrongly pass.
  const std::vector<Case> cases = {
      {1, Bitmap::kMaxDimension, 17, false},  // 2^28 bytes a row, 17 rows
      {1, Bitmap::kMaxDimension, 15, true},
      {24, 1u << 28, 6, false},  // 24 x width alone exceeds 32 bits
      {24, 1u << 28, 5, true},
  };
  for (const auto& c : cases) {
    Bitmap bitmap(
        c.width, c.height, c.bitCount,
        c.bitCount <= 8 ? BitmapPalette{BitmapColor(), BitmapColor(9, 9, 9)} : BitmapPalette{});
    MemoryBackend memory;
    OzStream stream(memory);
    // WriteHeader is called directly here, so the test sets the byte order that the header is read
    // back in.
    stream.SetNumberFormatInt(kNumberFormatIntBigEndian);
    const uint16_t depth = RasterWriter::DepthForBitCount(c.bitCount);
    BitmapReadAccess* access = bitmap.AcquireReadAccess();
    ASSERT_NE(access, nullptr);
    RasterWriter writer;
    writer.Prepare(stream, access, depth);
    EXPECT_EQ(writer.WriteHeader(), c.accepted) << c.width << "x" << c.height;
    EXPECT_EQ(writer.Status(), c.accepted);
    bitmap.ReleaseAccess(access);
    stream.Flush();
    if (!c.accepted) {
      EXPECT_TRUE(memory.Bytes().empty());
      continue;
    }
    // WriteHeader writes the header alone, so even the accepted 1-bit picture, which has a
    // palette, gives no map bytes here.
    ASSERT_EQ(memory.Bytes().size(), 32u);
    const uint64_t length = raster_format::ImageDataLength(depth, c.width, c.height);
    EXPECT_EQ(ReadBigEndian32(memory.Bytes(), 16), length);
  }
}

}  // namespace
