// The export driver's paths: depth mapping, conversion, refusals, byte order and progress.
#include <gtest/gtest.h>

#include <cerrno>

#include "export/raster_writer.h"
#include "support/fixtures.h"
#include "support/raster_reader.h"

namespace {

struct Recorded {
  Reference<RecordingIndicator> indicator{new RecordingIndicator};
  FilterConfigItem config{Reference<XStatusIndicator>(indicator.get())};
};

TEST(Driver, MapsBitCountsToWrittenDepths) {
  struct Case {
    uint16_t bitCount;
    uint32_t depth;
  };
  for (const Case c :
       {Case{1, 1}, Case{2, 8}, Case{4, 8}, Case{8, 8}, Case{16, 24}, Case{24, 24}, Case{32, 24}}) {
    const Bitmap bitmap = AsymmetricPicture(c.bitCount);
    const ExportResult result = ExportPicture(Graphic(bitmap));
    ASSERT_TRUE(result.answer) << c.bitCount;
    const RasterReadResult read = ReadRaster(result.bytes);
    ASSERT_EQ(read.error, "") << c.bitCount;
    EXPECT_EQ(read.image->header.depth, c.depth) << c.bitCount;
    EXPECT_EQ(ComparePixels(*read.image, bitmap), "") << c.bitCount;
    EXPECT_EQ(bitmap.GetOpenAccessCount(), 0u);
  }
}

// A 4-bit bitmap goes through the conversion to 8 bits and keeps its palette and indices; the
// caller's picture is left as it was.
TEST(Driver, FourBitPictureIsConvertedAndWrittenWithDepth8) {
  const Bitmap bitmap =
      PaletteBitmap(5, 3, 4, 16, [](uint32_t y, uint32_t x) { return y * 5 + x; });
  const ExportResult result = ExportPicture(Graphic(bitmap));
  ASSERT_TRUE(result.answer);
  const RasterReadResult read = ReadRaster(result.bytes);
  ASSERT_EQ(read.error, "");
  EXPECT_EQ(read.image->header.depth, 8u);
  EXPECT_EQ(read.image->PaletteSize(), 16u);
  EXPECT_EQ(ComparePixels(*read.image, bitmap), "");
  EXPECT_EQ(bitmap.GetBitCount(), 4);
}

// Only the bitmap is written: the alpha mask of the BitmapEx leaves no trace in the file.
TEST(Driver, WritesTheBitmapWithoutItsAlpha) {
  const Bitmap bitmap = AsymmetricPicture(32);
  Bitmap alpha(6, 5, 8);
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 6; ++x) alpha.SetPixel(y, x, BitmapColor(uint8_t(x * 40)));
  const ExportResult withAlpha = ExportPicture(Graphic(BitmapEx(bitmap, alpha)));
  const ExportResult without = ExportPicture(Graphic(bitmap));
  ASSERT_TRUE(withAlpha.answer);
  EXPECT_EQ(withAlpha.bytes, without.bytes);
}

TEST(Driver, NoReadAccessWritesNothingButStillReportsBeginAndEnd) {
  Recorded recorded;
  const ExportResult result = ExportPicture(Graphic(), &recorded.config);
  EXPECT_FALSE(result.answer);
  EXPECT_TRUE(result.bytes.empty());
  EXPECT_EQ(result.byteOrderAfter, kNumberFormatIntLittleEndian);
  EXPECT_EQ(recorded.indicator->events, (std::vector<std::string>{"start 100", "end"}));
  EXPECT_TRUE(recorded.indicator->values.empty());
}

TEST(Driver, RefusalStillEndsProgressAndGivesTheAccessBack) {
  Recorded recorded;
  const Bitmap emptyPalette(3, 3, 8);
  const ExportResult result = ExportPicture(Graphic(emptyPalette), &recorded.config);
  EXPECT_FALSE(result.answer);
  EXPECT_TRUE(result.bytes.empty());
  EXPECT_EQ(recorded.indicator->events, (std::vector<std::string>{"start 100", "end"}));
  EXPECT_EQ(emptyPalette.GetOpenAccessCount(), 0u);
}

// A 4-bit bitmap whose image data at depth 8 would not fit the 32-bit length field is refused as
// it comes, before the conversion to 8 bits would take 4 GiB and many seconds. Its pixels are
// zero pages that cost nothing until written.
TEST(Driver, FourBitPictureTooLargeForDepth8IsRefusedBeforeConverting) {
  Recorded recorded;
  const Bitmap bitmap(66000, 66000, 4, BitmapPalette(16));
  const ExportResult result = ExportPicture(Graphic(bitmap), &recorded.config);
  EXPECT_FALSE(result.answer);
  EXPECT_TRUE(result.bytes.empty());
  EXPECT_EQ(result.byteOrderAfter, kNumberFormatIntLittleEndian);
  EXPECT_EQ(recorded.indicator->events, (std::vector<std::string>{"start 100", "end"}));
  EXPECT_TRUE(recorded.indicator->values.empty());
  EXPECT_EQ(bitmap.GetBitCount(), 4);
  EXPECT_EQ(bitmap.GetOpenAccessCount(), 0u);
}

// The stream's byte order is the caller's again afterwards, while the header is big-endian.
TEST(Driver, RestoresTheStreamsByteOrderOnEveryPath) {
  const std::vector<std::pair<const char*, Graphic>> pictures = {
      {"written", Graphic(AsymmetricPicture(8))},
      {"refused", Graphic(Bitmap(0, 3, 24))},
      {"no access", Graphic()},
  };
  for (const auto& [name, graphic] : pictures) {
    for (uint16_t order : {kNumberFormatIntLittleEndian, kNumberFormatIntBigEndian}) {
      const ExportResult result = ExportPicture(graphic, nullptr, order);
      EXPECT_EQ(result.byteOrderAfter, order) << name;
      if (result.answer) {
        EXPECT_EQ(std::vector<uint8_t>(result.bytes.begin(), result.bytes.begin() + 4),
                  (std::vector<uint8_t>{0x59, 0xA6, 0x6A, 0x95}));
        EXPECT_EQ(ReadBigEndian32(result.bytes, 4), 6u) << name;
      }
    }
  }
}

TEST(Driver, IndicatorSeesBeginValuesEndAndChangesNoByte) {
  const Graphic graphic(AsymmetricPicture(24));
  Recorded recorded;
  const ExportResult reported = ExportPicture(graphic, &recorded.config);
  FilterConfigItem withoutIndicator;
  const ExportResult configOnly = ExportPicture(graphic, &withoutIndicator);
  const ExportResult bare = ExportPicture(graphic);
  ASSERT_TRUE(reported.answer && configOnly.answer && bare.answer);
  EXPECT_EQ(reported.bytes, bare.bytes);
  EXPECT_EQ(configOnly.bytes, bare.bytes);
  EXPECT_EQ(recorded.indicator->events, (std::vector<std::string>{"start 100", "end"}));
  EXPECT_EQ(recorded.indicator->values, (std::vector<int32_t>{0, 20, 40, 60, 80}));
}

// The writer holds one reference to the indicator and drops it when it is destroyed.
TEST(Driver, DropsItsIndicatorReference) {
  int alive = 0;
  {
    FilterConfigItem config(Reference<XStatusIndicator>(new LifetimeIndicator(alive)));
    ASSERT_TRUE(ExportPicture(Graphic(AsymmetricPicture(1)), &config).answer);
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
}

// A backend that takes `capacity` bytes and then fails as a full disk does.
class FillingBackend final : public StreamBackend {
 public:
  explicit FillingBackend(size_t capacity) : capacity_(capacity) {}
  int Write(const uint8_t*, size_t size) noexcept override {
    if (size > capacity_) return ENOSPC;
    capacity_ -= size;
    return 0;
  }

 private:
  size_t capacity_;
};

TEST(Driver, StreamFailureIsNeverAnsweredAsSuccess) {
  // About 10,000 bytes of image data, mostly literals.
  const Graphic graphic(PaletteBitmap(
      100, 100, 8, 256, [](uint32_t y, uint32_t x) { return (y * 7 + x * 13) % 256; }));
  for (size_t capacity : {size_t{0}, size_t{31}, size_t{100}, size_t{5000}}) {
    FillingBackend backend(capacity);
    OzStream stream(backend, 64);  // small buffer: the failure comes in the middle of the rows
    RasterWriter writer;
    EXPECT_FALSE(writer.WriteRaster(graphic, stream, nullptr)) << capacity;
    EXPECT_EQ(stream.GetError(), ENOSPC) << capacity;
  }
  FillingBackend roomy(1 << 20);
  OzStream stream(roomy, 64);
  RasterWriter writer;
  EXPECT_TRUE(writer.WriteRaster(graphic, stream, nullptr));
}

}  // namespace
