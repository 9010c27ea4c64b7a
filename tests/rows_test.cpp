// Pixel rows: layout per depth, padding, pixel content as two decoders see it, and progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "filter/raster_writer.h"
#include "tests/support/fixtures.h"
#include "tests/support/raster_reader.h"

namespace {

std::vector<uint8_t> EncodedImageData(const ExportResult& result) {
  const uint32_t mapLength = ReadBigEndian32(result.bytes, raster_format::kMapLengthOffset);
  return {result.bytes.begin() + raster_format::kHeaderSize + mapLength, result.bytes.end()};
}

std::vector<uint8_t> DecodedImageData(const Graphic& graphic) {
  const ExportResult result = ExportPicture(graphic);
  EXPECT_TRUE(result.answer);
  const RasterReadResult read = ReadRaster(result.bytes);
  EXPECT_EQ(read.error, "");
  return read.image ? read.image->imageData : std::vector<uint8_t>{};
}

TEST(Rows, EncodedDataOfSmallPictures) {
  // One 1-bit pixel of index 1: row 80 00, encoded as the escaped marker and a literal pad.
  const Bitmap onePixel = PaletteBitmap(1, 1, 1, 2, [](auto, auto) { return 1; });
  EXPECT_EQ(EncodedImageData(ExportPicture(Graphic(onePixel))),
            (std::vector<uint8_t>{0x80, 0x00, 0x00}));
  // 4x4 of index 0: sixteen zeros make one run.
  const Bitmap flat = PaletteBitmap(4, 4, 8, 4, [](auto, auto) { return 0; });
  EXPECT_EQ(EncodedImageData(ExportPicture(Graphic(flat))),
            (std::vector<uint8_t>{0x80, 0x0F, 0x00}));
}

struct LayoutCase {
  const char* name;
  Bitmap bitmap;
  std::vector<uint8_t> firstRow;  // before encoding, with its pad
};

TEST(Rows, LayoutAndPaddingOfEachDepth) {
  auto ones = [](auto, auto) { return 1; };
  auto index = [](auto, uint32_t x) { return x + 1; };
  auto colour = [](auto, uint32_t x) {
    return BitmapColor(static_cast<uint8_t>(0x10 + x), 0x20, 0x30);
  };
  const std::vector<LayoutCase> cases = {
      {"depth 1, width 8", PaletteBitmap(8, 2, 1, 2, ones), {0xFF, 0x00}},
      {"depth 1, width 9", PaletteBitmap(9, 2, 1, 2, ones), {0xFF, 0x80}},
      {"depth 1, width 16", PaletteBitmap(16, 2, 1, 2, ones), {0xFF, 0xFF}},
      {"depth 1, width 17", PaletteBitmap(17, 2, 1, 2, ones), {0xFF, 0xFF, 0x80, 0x00}},
      {"depth 1, leftmost pixel highest",
       PaletteBitmap(3, 1, 1, 2, [](auto, uint32_t x) { return x == 0; }),
       {0x80, 0x00}},
      {"depth 8, width 3", PaletteBitmap(3, 2, 8, 4, index), {1, 2, 3, 0}},
      {"depth 8 from 2 bits, width 4",
       PaletteBitmap(4, 2, 2, 4, [](auto, uint32_t x) { return x; }),
       {0, 1, 2, 3}},
      {"depth 24, width 1", ColourBitmap(1, 2, 24, colour), {0x30, 0x20, 0x10, 0x00}},
      {"depth 24, width 2", ColourBitmap(2, 2, 24, colour), {0x30, 0x20, 0x10, 0x30, 0x20, 0x11}},
  };
  for (const auto& c : cases) {
    const auto data = DecodedImageData(Graphic(c.bitmap));
    const size_t rowLength = c.firstRow.size();
    ASSERT_EQ(data.size(), rowLength * c.bitmap.GetHeight()) << c.name;
    for (size_t y = 0; y < c.bitmap.GetHeight(); ++y) {
      const std::vector<uint8_t> row(data.begin() + y * rowLength,
                                     data.begin() + (y + 1) * rowLength);
      EXPECT_EQ(row, c.firstRow) << c.name << ", row " << y;
    }
  }
}

Bitmap NoisyBitmap(uint16_t bitCount, uint32_t width, uint32_t height, uint32_t seed) {
  uint32_t state = seed;
  auto next = [&state] {
    state = state * 1103515245 + 12345;
    // Mostly a few values, so runs, markers and literals all come up.
    const uint32_t r = state >> 16;
    return static_cast<uint8_t>(r % 5 == 0 ? 0x80 : r % 3 == 0 ? r : r % 4);
  };
  if (bitCount <= 8) {
    const size_t colours = size_t{1} << bitCount;
    return PaletteBitmap(width, height, bitCount, colours,
                         [&](auto, auto) { return next() % colours; });
  }
  return ColourBitmap(width, height, bitCount,
                      [&](auto, auto) { return BitmapColor(next(), next(), next()); });
}

// Every width around the byte and 16-bit boundaries, every bit count the host makes.
TEST(Rows, PixelsSurviveASweepOfSizes) {
  for (uint16_t bitCount : {1, 2, 4, 8, 16, 24, 32}) {
    for (uint32_t width = 1; width <= 33; ++width) {
      for (uint32_t height : {1u, 2u, 7u}) {
        const Bitmap bitmap = NoisyBitmap(bitCount, width, height, width * 31 + height);
        const ExportResult result = ExportPicture(Graphic(bitmap));
        ASSERT_TRUE(result.answer);
        const RasterReadResult read = ReadRaster(result.bytes);
        ASSERT_EQ(read.error, "") << bitCount << " bits, " << width << "x" << height;
        EXPECT_EQ(ComparePixels(*read.image, bitmap), "")
            << bitCount << " bits, " << width << "x" << height;
      }
    }
  }
}

// An independent decoder sees the same pixels as ours, for each depth.
TEST(Rows, IndependentDecoderSeesTheBitmapsPixels) {
  std::vector<std::pair<std::string, Bitmap>> pictures;
  for (uint16_t bitCount : {1, 2, 4, 8, 16, 24, 32})
    pictures.emplace_back("asymmetric " + std::to_string(bitCount), AsymmetricPicture(bitCount));
  for (uint16_t bitCount : {1, 8, 24})
    for (uint32_t width : {1u, 7u, 9u, 17u, 300u})
      pictures.emplace_back(std::to_string(bitCount) + " bits, width " + std::to_string(width),
                            NoisyBitmap(bitCount, width, 5, width));
  pictures.emplace_back("long runs",
                        PaletteBitmap(700, 3, 8, 2, [](auto, uint32_t x) { return x < 600; }));

  for (const auto& [name, bitmap] : pictures) {
    const ExportResult result = ExportPicture(Graphic(bitmap));
    ASSERT_TRUE(result.answer) << name;
    const ForeignDecode decoded = DecodeWithRasttopnm(WithEncodedLength(result.bytes));
    if (!decoded.available) GTEST_SKIP() << "rasttopnm is not installed";
    ASSERT_TRUE(decoded.rows.has_value()) << name << ": " << decoded.error;
    EXPECT_EQ(CompareRows(*decoded.rows, RowsOf(bitmap)), "") << name;
  }
}

// The image data before encoding as the layout table gives it, straight from the bitmap's pixels,
// at the depth its bit count maps to unless another is given.
std::vector<uint8_t> RowBytes(const Bitmap& bitmap, uint16_t depth = 0) {
  if (depth == 0) depth = RasterWriter::DepthForBitCount(bitmap.GetBitCount());
  std::vector<uint8_t> bytes;
  for (uint32_t y = 0; y < bitmap.GetHeight(); ++y) {
    const size_t rowStart = bytes.size();
    for (uint32_t x = 0; x < bitmap.GetWidth(); ++x) {
      const BitmapColor pixel = bitmap.GetPixel(y, x);
      if (depth == 24) {
        bytes.insert(bytes.end(), {pixel.GetBlue(), pixel.GetGreen(), pixel.GetRed()});
      } else if (depth == 8) {
        bytes.push_back(pixel.GetIndex());
      } else {
        if (x % 8 == 0) bytes.push_back(0);
        bytes.back() |= static_cast<uint8_t>((pixel.GetIndex() & 1) << (7 - x % 8));
      }
    }
    if ((bytes.size() - rowStart) % 2 != 0) bytes.push_back(0);
  }
  return bytes;
}

// Pictures whose runs and literal stretches cross the row blocks (4096 bytes; 1365 pixels of 24
// bits, 32768 of 1 bit) and the encoder's windows, besides every width to 33 at every bit count.
std::vector<std::pair<std::string, Bitmap>> PathPictures() {
  std::vector<std::pair<std::string, Bitmap>> pictures;
  for (uint16_t bitCount : {1, 2, 4, 8, 16, 24, 32}) {
    for (uint32_t width = 1; width <= 33; ++width) {
      for (uint32_t height : {1u, 3u}) {
        pictures.emplace_back(std::to_string(bitCount) + " bits, " + std::to_string(width) + "x" +
                                  std::to_string(height),
                              NoisyBitmap(bitCount, width, height, width * 7 + bitCount));
      }
    }
  }
  auto stripes = [](uint32_t period) {
    return [period](uint32_t y, uint32_t x) { return ((x + y) / period) % 2 == 0 ? 0x80 : 0x81; };
  };
  pictures.emplace_back("markers, width 4097",
                        PaletteBitmap(4097, 2, 8, 256, [](auto, auto) { return 0x80; }));
  pictures.emplace_back("stripes of 63", PaletteBitmap(4200, 2, 8, 256, stripes(63)));
  pictures.emplace_back("stripes of 257", PaletteBitmap(5000, 2, 8, 256, stripes(257)));
  pictures.emplace_back("24 bits, flat rows over two blocks",
                        ColourBitmap(1365 * 2 + 1, 3, 24, [](uint32_t y, auto) {
                          return BitmapColor(uint8_t(y), uint8_t(y), uint8_t(y));
                        }));
  pictures.emplace_back("24 bits, noise over three blocks", NoisyBitmap(24, 3 * 1365 + 2, 2, 5));
  pictures.emplace_back(
      "1 bit, width 32768 + 9",
      PaletteBitmap(32768 + 9, 2, 1, 2, [](uint32_t y, uint32_t x) { return (x / 300 + y) % 2; }));
  return pictures;
}

// Every encoder path writes the very bytes of the one-byte encoder, with the same progress.
TEST(Rows, EveryEncoderPathWritesTheBytesOfTheOneByteEncoder) {
  for (const auto& [name, bitmap] : PathPictures()) {
    const std::vector<uint8_t> expected = EncodedOneByOne(RowBytes(bitmap));
    std::vector<int32_t> portableProgress;
    for (EncoderPath path : kEncoderPaths) {
      if (!EncoderPathAvailable(path)) continue;
      Reference<RecordingIndicator> indicator(new RecordingIndicator);
      FilterConfigItem config{Reference<XStatusIndicator>(indicator.get())};
      const ExportResult result = ExportPictureOnPath(path, Graphic(bitmap), &config);
      ASSERT_TRUE(result.answer) << name;
      EXPECT_EQ(EncodedImageData(result), expected) << name << ", " << EncoderPathName(path);
      if (path == EncoderPath::Portable)
        portableProgress = indicator->values;
      else
        EXPECT_EQ(indicator->values, portableProgress) << name << ", " << EncoderPathName(path);
    }
  }
}

// Through the steps, a caller may write a bitmap at a depth its bit count does not map to: the
// rows take the written depth's layout, here the pixel values of palette bitmaps as colours, over
// more than one row block.
TEST(Rows, StepsWriteTheLayoutOfTheDepthAskedFor) {
  for (uint16_t bitCount : {1, 2, 4, 8}) {
    Bitmap bitmap = NoisyBitmap(bitCount, 1365 + 7, 2, bitCount);
    BitmapReadAccess* access = bitmap.AcquireReadAccess();
    ASSERT_NE(access, nullptr);
    MemoryBackend memory;
    {
      OzStream stream(memory);
      stream.SetNumberFormatInt(kNumberFormatIntBigEndian);
      RasterWriter writer;
      writer.Prepare(stream, access, 24);
      ASSERT_TRUE(writer.WriteHeader()) << bitCount;
      writer.WriteRows();
      stream.Flush();
    }
    bitmap.ReleaseAccess(access);
    const std::vector<uint8_t> data(memory.Bytes().begin() + 32, memory.Bytes().end());
    EXPECT_EQ(data, EncodedOneByOne(RowBytes(bitmap, 24))) << bitCount << " bits";
  }
}

// A row as wide as a bitmap can be is written in blocks whose runs join up: 2^28 zero bytes are
// 2^20 longest runs. The pixel memory is zero pages that are only read.
TEST(Rows, RowOfTheLargestWidthIsWrittenInBlocks) {
  const Bitmap bitmap(Bitmap::kMaxDimension, 1, 1, {BitmapColor(), BitmapColor(9, 9, 9)});
  const ExportResult result = ExportPicture(Graphic(bitmap));
  ASSERT_TRUE(result.answer);
  const std::vector<uint8_t> data = EncodedImageData(result);
  ASSERT_EQ(data.size(), size_t{3} << 20);
  for (size_t i = 0; i < data.size(); i += 3)
    ASSERT_TRUE(data[i] == 0x80 && data[i + 1] == 0xFF && data[i + 2] == 0x00) << i;
}

TEST(Progress, OneReportPerRowRisingTo99) {
  struct Case {
    uint32_t height;
    std::vector<int32_t> values;
  };
  std::vector<int32_t> twoHundred;
  for (int32_t v = 0; v < 100; ++v) twoHundred.insert(twoHundred.end(), {v, v});
  const std::vector<Case> cases = {{1, {0}}, {3, {0, 33, 66}}, {200, twoHundred}};
  for (const auto& c : cases) {
    Reference<RecordingIndicator> indicator(new RecordingIndicator);
    FilterConfigItem config(Reference<XStatusIndicator>(indicator.get()));
    const Bitmap bitmap = PaletteBitmap(2, c.height, 8, 2, [](auto, auto) { return 0; });
    ASSERT_TRUE(ExportPicture(Graphic(bitmap), &config).answer);
    EXPECT_EQ(indicator->values, c.values) << c.height << " rows";
    EXPECT_EQ(indicator->events, (std::vector<std::string>{"start 100", "end"}));
    EXPECT_TRUE(indicator->startTextWasEmpty);
  }
}

// Heights where y x 100 passes 32 bits still give values that never fall back. The pictures are one
// pixel wide, up to the tallest a bitmap can be; their pixel memory is never touched.
TEST(Progress, NeverFallsBackForTallPictures) {
  for (uint32_t height : {42949673u, 42949674u, 100000000u, Bitmap::kMaxDimension}) {
    Reference<RecordingIndicator> indicator(new RecordingIndicator);
    Bitmap bitmap(1, height, 1, {BitmapColor(), BitmapColor(9, 9, 9)});
    BitmapReadAccess* access = bitmap.AcquireReadAccess();
    ASSERT_NE(access, nullptr);
    DiscardBackend discard;
    OzStream stream(discard);
    RasterWriter writer;
    writer.Prepare(stream, access, 1, Reference<XStatusIndicator>(indicator.get()));
    ASSERT_TRUE(writer.WriteHeader());
    for (uint64_t y = 0; y < height; y += height / 997 + 1) writer.ReportProgress(uint32_t(y));
    writer.ReportProgress(height - 1);
    ASSERT_FALSE(indicator->values.empty());
    EXPECT_EQ(indicator->values.front(), 0);
    EXPECT_EQ(indicator->values.back(), 99) << height;
    EXPECT_TRUE(std::is_sorted(indicator->values.begin(), indicator->values.end())) << height;
    bitmap.ReleaseAccess(access);
  }
}

}  // namespace
