// The import module through its loaded entry point: round trips with the export filter, what it
// reads of the format and what it refuses, the host's settings, and broken files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "export/raster_writer.h"
#include "filter/raster_format.h"
#include "support/fixtures.h"
#include "support/import_support.h"
#include "support/raster_reader.h"

namespace {

const Color kBlack(0, 0, 0);
const Color kWhite(255, 255, 255);

std::vector<uint8_t> Text(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

Color Grey(uint8_t level) {
  return Color(level, level, level);
}

// A picture of the bit count whose pixels differ along rows and down columns.
Bitmap VariedPicture(uint32_t width, uint32_t height, uint16_t bitCount) {
  if (bitCount <= 8) {
    const size_t entries = size_t{1} << bitCount;
    return PaletteBitmap(width, height, bitCount, entries,
                         [&](uint32_t y, uint32_t x) { return (7 * x + 3 * y + x / 5) % entries; });
  }
  return ColourBitmap(width, height, bitCount, [](uint32_t y, uint32_t x) {
    return BitmapColor(static_cast<uint8_t>(x * 37 + y), static_cast<uint8_t>(255 - x * 11),
                       static_cast<uint8_t>(y * 53 + x * x));
  });
}

uint16_t ImportedBitCount(uint16_t bitCount) {
  return bitCount <= 1 ? 1 : bitCount <= 8 ? 8 : 24;
}

std::vector<uint8_t> WithLength(std::vector<uint8_t> file, uint32_t length) {
  raster_format::StoreBigEndian32(file.data() + raster_format::kLengthOffset, length);
  return file;
}

// Every bit count and the widths 1 to 33, in memory and a few bytes at a time, with the length
// field as the filter writes it, as the program patches it, and 0: each gives the picture back,
// exporting what was read gives the same file again, and the row mode gives the same rows.
TEST(ImportRoundTrip, EveryBitCountAndWidthComesBack) {
  for (const uint16_t bitCount : {1, 2, 4, 8, 16, 24, 32}) {
    for (uint32_t width = 1; width <= 33; ++width) {
      SCOPED_TRACE("bit count " + std::to_string(bitCount) + ", width " + std::to_string(width));
      const Bitmap source = VariedPicture(width, 3, bitCount);
      const ExportResult exported = ExportPicture(Graphic(source));
      ASSERT_TRUE(exported.answer);
      const std::vector<uint8_t> files[] = {exported.bytes, WithEncodedLength(exported.bytes),
                                            WithLength(exported.bytes, 0)};
      for (const auto& file : files) {
        for (const size_t trickle : {size_t{0}, size_t{1}, size_t{5}}) {
          const ImportOutcome got = Import(file, {.trickle = trickle, .bufferSize = 3});
          ASSERT_TRUE(got.answer) << got.report.reason;
          const Bitmap bitmap = BitmapOf(got.graphic);
          EXPECT_EQ(bitmap.GetBitCount(), ImportedBitCount(bitCount));
          EXPECT_EQ(CompareRows(RowsOf(bitmap), RowsOf(source)), "");
          if (bitCount <= 8) {
            EXPECT_EQ(bitmap.GetPalette(), source.GetPalette());
          }
          EXPECT_EQ(got.report.oddities, 0u);
          EXPECT_EQ(got.streamPosition, file.size());
          EXPECT_EQ(ExportPicture(got.graphic).bytes, exported.bytes);
          EXPECT_EQ(RowModeDiffers(file, {.trickle = trickle, .bufferSize = 3}, got), "");
        }
      }
    }
  }
}

TEST(ImportRoundTrip, ReportSaysWhatTheLengthFieldHolds) {
  const ExportResult exported = ExportPicture(Graphic(VariedPicture(31, 4, 8)));
  const uint32_t mapLength = 3 * 256;
  const uint64_t dataBytes = exported.bytes.size() - 32 - mapLength;
  struct Case {
    std::vector<uint8_t> file;
    LengthFieldHolds holds;
  };
  const Case cases[] = {
      {exported.bytes, LengthFieldHolds::DecodedSize},
      {WithEncodedLength(exported.bytes), LengthFieldHolds::EncodedSize},
      {WithLength(exported.bytes, 0), LengthFieldHolds::Zero},
      {WithLength(exported.bytes, 12345), LengthFieldHolds::Neither},
  };
  for (const Case& c : cases) {
    const ImportOutcome got = Import(c.file);
    ASSERT_TRUE(got.answer) << got.report.reason;
    EXPECT_EQ(got.report.lengthField, c.holds);
    EXPECT_EQ(got.report.dataBytes, dataBytes);
    EXPECT_TRUE(got.report.headerRead);
    EXPECT_EQ(got.report.width, 31u);
    EXPECT_EQ(got.report.height, 4u);
    EXPECT_EQ(got.report.depth, 8u);
    EXPECT_EQ(got.report.type, 2u);
    EXPECT_EQ(got.report.mapType, 1u);
    EXPECT_EQ(got.report.mapEntries, 256u);
    EXPECT_EQ(got.report.reason[0], '\0');
  }
  // Stored as they are, both sizes are one number.
  RasterFixture standard{.width = 2, .height = 1, .depth = 8, .type = 1, .data = {1, 2}};
  EXPECT_EQ(Import(standard.Bytes()).report.lengthField, LengthFieldHolds::EncodedAndDecodedSize);
}

// One row of the reader's table: a small file and the picture, or the refusal, it must give.
struct FormatCase {
  const char* name;
  RasterFixture file;
  RgbaRows colours;  // empty when the file is refused
  uint16_t bitCount = 0;
  size_t paletteSize = 0;
  uint32_t oddities = 0;
  const char* reason = "";  // part of the refusal's text
  // Depth 32: where the byte besides the colour must be found; Unknown: not looked at.
  ExtraByte extraByte = ExtraByte::Unknown;
};

std::vector<FormatCase> FormatCases() {
  const std::vector<Color> twoColours = {Color(10, 20, 30), Color(200, 150, 100)};
  std::vector<Color> ramp;
  for (unsigned i = 0; i < 256; ++i)
    ramp.emplace_back(static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                      static_cast<uint8_t>(i / 2));
  const std::vector<Color> sixteen(ramp.begin() + 100, ramp.begin() + 116);
  return {
      // Types and colour orders.
      {"type 1, depth 24, blue green red",
       {.width = 2, .depth = 24, .type = 1, .data = {1, 2, 3, 4, 5, 6}},
       {{Color(3, 2, 1), Color(6, 5, 4)}},
       24},
      {"type 0 with a length of 0 reads as type 1",
       {.width = 2, .depth = 24, .type = 0, .data = {1, 2, 3, 4, 5, 6}, .length = 0},
       {{Color(3, 2, 1), Color(6, 5, 4)}},
       24},
      {"type 3, depth 24, red green blue",
       {.width = 2, .depth = 24, .type = 3, .data = {1, 2, 3, 4, 5, 6}},
       {{Color(1, 2, 3), Color(4, 5, 6)}},
       24},
      {"type 2 run across the pad byte into the next row",
       {.width = 1, .height = 2, .depth = 24, .type = 2, .data = {0x80, 7, 9}},
       {{Color(9, 9, 9)}, {Color(9, 9, 9)}},
       24},
      {"type 2 escaped marker and literals",
       {.width = 3, .depth = 8, .type = 2, .data = {0x80, 0, 0x7F, 0x80, 1, 0x80}},
       {{Grey(0x80), Grey(0x7F), Grey(0x80)}},
       8,
       256},
      {"depth 32, padding then blue green red",
       {.width = 2, .depth = 32, .type = 1, .data = {0xAA, 1, 2, 3, 0xBB, 4, 5, 6}},
       {{Color(3, 2, 1), Color(6, 5, 4)}},
       24},
      {"depth 32 type 3, padding then red green blue",
       {.width = 1, .depth = 32, .type = 3, .data = {0xAA, 1, 2, 3}},
       {{Color(1, 2, 3)}},
       24},
      {"depth 32 type 2",
       {.width = 3, .depth = 32, .type = 2, .data = {0x80, 11, 0x40}},
       {{Grey(0x40), Grey(0x40), Grey(0x40)}},
       24},
      // Where depth 32 has its padding: the byte that is the same in every pixel, first where the
      // pixels do not tell, and first in type 3, whose writers put opacity there.
      {"depth 32, blue green red then padding",
       {.width = 2,
        .height = 2,
        .depth = 32,
        .type = 1,
        .data = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0}},
       {{Color(3, 2, 1), Color(6, 5, 4)}, {Color(9, 8, 7), Color(12, 11, 10)}},
       24,
       0,
       0,
       "",
       ExtraByte::Last},
      {"depth 32 type 2, padding last, a run across the rows",
       {.width = 2,
        .height = 2,
        .depth = 32,
        .type = 2,
        .data = {0x11, 0x22, 0x33, 7, 0x44, 0x55, 0x80, 5, 7, 0x66, 0x80, 0, 7, 7}},
       {{Color(0x33, 0x22, 0x11), Color(7, 0x55, 0x44)}, {Color(7, 7, 7), Color(7, 0x80, 0x66)}},
       24,
       0,
       0,
       "",
       ExtraByte::Last},
      {"depth 32, the same first byte: padding first",
       {.width = 2, .depth = 32, .type = 2, .data = {9, 1, 2, 3, 9, 1, 2, 4}},
       {{Color(3, 2, 1), Color(4, 2, 1)}},
       24,
       0,
       0,
       "",
       ExtraByte::First},
      {"depth 32, one colour: the pixels do not tell, padding first",
       {.width = 2, .depth = 32, .type = 1, .data = {0, 1, 2, 0, 0, 1, 2, 0}},
       {{Color(0, 2, 1), Color(0, 2, 1)}},
       24,
       0,
       0,
       "",
       ExtraByte::FirstUntold},
      {"depth 32, both first and last byte vary: padding first",
       {.width = 2, .depth = 32, .type = 1, .data = {5, 1, 2, 3, 6, 4, 5, 7}},
       {{Color(3, 2, 1), Color(7, 5, 4)}},
       24,
       0,
       0,
       "",
       ExtraByte::FirstUntold},
      {"depth 32 type 3, red green blue then a byte the same in every pixel: still first",
       {.width = 2, .depth = 32, .type = 3, .data = {1, 2, 3, 0, 4, 5, 6, 0}},
       {{Color(2, 3, 0), Color(5, 6, 0)}},
       24,
       0,
       0,
       "",
       ExtraByte::FirstUntold},
      // Maps.
      {"depth 1 without a map is black on white",
       {.width = 3, .depth = 1, .type = 1, .data = {0b10111111, 0xFF}},
       {{kBlack, kWhite, kBlack}},
       1,
       2},
      {"depth 8 without a map is grey",
       {.width = 3, .depth = 8, .type = 1, .data = {0, 128, 255, 0}},
       {{Grey(0), Grey(128), Grey(255)}},
       8,
       256},
      {"depth 8, two-entry map",
       {.width = 2,
        .depth = 8,
        .type = 1,
        .mapType = 1,
        .map = PlanesOf(twoColours),
        .data = {1, 0}},
       {{twoColours[1], twoColours[0]}},
       8,
       2},
      {"depth 8, 256-entry map",
       {.width = 2, .depth = 8, .type = 1, .mapType = 1, .map = PlanesOf(ramp), .data = {0, 255}},
       {{ramp[0], ramp[255]}},
       8,
       256},
      {"depth 8, indices past a one-entry map are black",
       {.width = 3,
        .depth = 8,
        .type = 1,
        .mapType = 1,
        .map = PlanesOf({Color(10, 20, 30)}),
        .data = {0, 1, 200, 0}},
       {{Color(10, 20, 30), kBlack, kBlack}},
       8,
       201,
       kIndicesPastMap},
      {"depth 1, one-entry map: bit 1 is past it and black",
       {.width = 2,
        .depth = 1,
        .type = 2,
        .mapType = 1,
        .map = PlanesOf({Color(200, 100, 50)}),
        .data = {0b01000000, 0}},
       {{Color(200, 100, 50), kBlack}},
       1,
       2,
       kIndicesPastMap},
      {"depth 1, one-entry map, only index 0 used",
       {.width = 2,
        .depth = 1,
        .type = 1,
        .mapType = 1,
        .map = PlanesOf({Color(200, 100, 50)}),
        .data = {0b00111111, 0}},
       {{Color(200, 100, 50), Color(200, 100, 50)}},
       1,
       1},
      {"depth 1, a longer map than two entries: the first two",
       {.width = 2,
        .depth = 1,
        .type = 1,
        .mapType = 1,
        .map = PlanesOf({twoColours[0], twoColours[1], kWhite}),
        .data = {0b10000000, 0}},
       {{twoColours[1], twoColours[0]}},
       1,
       2},
      // Depth 4: two pixels a byte, the first in the high nibble; the low nibble after an odd
      // width's last pixel is not a pixel, and is cleared.
      {"depth 4, 16-entry map",
       {.width = 3,
        .depth = 4,
        .type = 1,
        .mapType = 1,
        .map = PlanesOf(sixteen),
        .data = {0x01, 0xFF}},
       {{sixteen[0], sixteen[1], sixteen[15]}},
       4,
       16},
      {"depth 4 type 2, a run across rows",
       {.width = 3,
        .height = 2,
        .depth = 4,
        .type = 2,
        .mapType = 1,
        .map = PlanesOf(sixteen),
        .data = {0x80, 3, 0x5A}},
       {{sixteen[5], sixteen[10], sixteen[5]}, {sixteen[5], sixteen[10], sixteen[5]}},
       4,
       16},
      {"depth 4 without a map is the 16 greys",
       {.width = 4, .depth = 4, .type = 1, .data = {0x0F, 0x8E}},
       {{Grey(0), Grey(255), Grey(136), Grey(238)}},
       4,
       16},
      {"depth 4, map type 2: its bytes are passed over, the greys",
       {.width = 1, .depth = 4, .type = 1, .mapType = 2, .map = {1, 2, 3}, .data = {0x30, 0}},
       {{Grey(51)}},
       4,
       16},
      {"depth 4, indices past a two-entry map are black",
       {.width = 4,
        .depth = 4,
        .type = 1,
        .mapType = 1,
        .map = PlanesOf(twoColours),
        .data = {0x01, 0x92}},
       {{twoColours[0], twoColours[1], kBlack, kBlack}},
       4,
       10,
       kIndicesPastMap},
      {"depth 4, a map of 256 entries: the first 16",
       {.width = 2, .depth = 4, .type = 1, .mapType = 1, .map = PlanesOf(ramp), .data = {0xF0, 0}},
       {{ramp[15], ramp[0]}},
       4,
       16},
      {"map type 2: its bytes are passed over",
       {.width = 1, .depth = 8, .type = 1, .mapType = 2, .map = {9, 9, 9, 9, 9}, .data = {7, 0}},
       {{Grey(7)}},
       8,
       256},
      {"map type 1 of length 0 on depth 24",
       {.width = 1, .depth = 24, .type = 1, .mapType = 1, .data = {1, 2, 3, 0}},
       {{Color(3, 2, 1)}},
       24},
      {"map length not a multiple of 3",
       {.depth = 8, .mapType = 1, .map = {1, 2, 3, 4}, .data = {0, 0}},
       {},
       0,
       0,
       0,
       "multiple of 3"},
      {"a map on depth 24 is passed over",
       {.width = 2,
        .depth = 24,
        .type = 2,
        .mapType = 1,
        .map = {9, 8, 7, 6, 5, 4},
        .data = {1, 2, 3, 4, 5, 6}},
       {{Color(3, 2, 1), Color(6, 5, 4)}},
       24},
      {"a map on depth 24 of a length that is no multiple of 3, passed over",
       {.width = 1,
        .depth = 24,
        .type = 1,
        .mapType = 1,
        .map = {9, 8, 7, 6},
        .data = {1, 2, 3, 0}},
       {{Color(3, 2, 1)}},
       24},
      {"a map on depth 32",
       {.depth = 32, .mapType = 1, .map = {1, 2, 3}, .data = {0, 0, 0, 0}},
       {},
       0,
       0,
       0,
       "colour map on a picture of depth 32"},
      {"a map of 257 entries",
       {.depth = 8, .mapType = 1, .map = std::vector<uint8_t>(3 * 257), .data = {0, 0}},
       {},
       0,
       0,
       0,
       "257 entries"},
      {"unknown map type", {.depth = 8, .mapType = 3, .data = {0, 0}}, {}, 0, 0, 0, "map type 3"},
      // Types and depths it refuses, by name.
      {"type 4", {.type = 4, .data = {0, 0}}, {}, 0, 0, 0, "type 4 (TIFF)"},
      {"type 5", {.type = 5, .data = {0, 0}}, {}, 0, 0, 0, "type 5 (IFF)"},
      {"type 0xFFFF", {.type = 0xFFFF, .data = {0, 0}}, {}, 0, 0, 0, "type 65535 (experimental)"},
      {"type 6", {.type = 6, .data = {0, 0}}, {}, 0, 0, 0, "unknown type 6"},
      {"depth 16", {.depth = 16, .data = {0, 0}}, {}, 0, 0, 0, "depth 16"},
      {"depth 2", {.depth = 2, .data = {0, 0}}, {}, 0, 0, 0, "depth 2 is not supported"},
      {"no width", {.width = 0, .data = {}}, {}, 0, 0, 0, "no pixels"},
      {"no height", {.height = 0, .data = {}}, {}, 0, 0, 0, "no pixels"},
      // Where the data ends.
      {"a run that overshoots the last row",
       {.width = 2, .depth = 8, .type = 2, .data = {0x80, 9, 5}},
       {{Grey(5), Grey(5)}},
       8,
       256,
       kRunPastLastRow},
      {"bytes after the last row",
       {.width = 2, .depth = 8, .type = 1, .data = {5, 6, 1, 2, 3}},
       {{Grey(5), Grey(6)}},
       8,
       256,
       kBytesAfterLastRow},
      {"the last row without its pad byte",
       {.width = 1, .height = 2, .depth = 8, .type = 2, .data = {4, 0, 5}},
       {{Grey(4)}, {Grey(5)}},
       8,
       256},
      {"the data ends in the second of three rows",
       {.width = 2, .height = 3, .depth = 8, .type = 2, .data = {1, 2, 0x80, 1}},
       {},
       0,
       0,
       0,
       "the image data ends in row 2 of 3"},
      {"the data ends inside the first row",
       {.width = 4, .height = 1, .depth = 24, .type = 1, .data = {1, 2, 3}},
       {},
       0,
       0,
       0,
       "row 1 of 1"},
      {"the colour map ends early",
       {.depth = 8, .mapType = 1, .map = {1, 2}, .mapLength = 6},
       {},
       0,
       0,
       0,
       "the file ends in the colour map, after 2 of its 6 bytes"},
      {"a long raw map ends early",
       {.depth = 8, .mapType = 2, .map = {1, 2}, .mapLength = 0x10000000},
       {},
       0,
       0,
       0,
       "colour map"},
  };
}

TEST(ImportFormat, ReadsAndRefusesAsTheTableSays) {
  for (const FormatCase& c : FormatCases()) {
    SCOPED_TRACE(c.name);
    for (const size_t trickle : {size_t{0}, size_t{1}}) {
      const ImportSettings settings{.trickle = trickle, .bufferSize = 2};
      const ImportOutcome got = Import(c.file.Bytes(), settings);
      EXPECT_EQ(RowModeDiffers(c.file.Bytes(), settings, got), "");
      if (c.colours.empty()) {
        EXPECT_FALSE(got.answer);
        EXPECT_TRUE(IsOneLine(got.report.reason)) << got.report.reason;
        EXPECT_NE(std::strstr(got.report.reason, c.reason), nullptr) << got.report.reason;
        EXPECT_TRUE(IsUntouchedMarker(got.graphic));
        continue;
      }
      ASSERT_TRUE(got.answer) << got.report.reason;
      const Bitmap bitmap = BitmapOf(got.graphic);
      EXPECT_EQ(CompareRows(RowsOf(bitmap), c.colours), "");
      EXPECT_EQ(bitmap.GetBitCount(), c.bitCount);
      EXPECT_EQ(bitmap.GetPalette().size(), c.paletteSize);
      EXPECT_EQ(got.report.oddities, c.oddities);
      if (c.extraByte != ExtraByte::Unknown) {
        EXPECT_EQ(got.report.extraByte, c.extraByte);
      }
      EXPECT_TRUE(AlphaOf(got.graphic).IsEmpty());
    }
  }
}

TEST(ImportFormat, RefusesWhatIsNotOfTheFormat) {
  const std::vector<uint8_t> header = RasterFixture{.data = {0, 0}}.Bytes();
  struct Case {
    std::vector<uint8_t> file;
    const char* reason;
  };
  const Case cases[] = {
      {{}, "empty file"},
      {{0x59, 0xA6, 0x6A}, "the file ends in the header, after 3 of its 32 bytes"},
      {std::vector<uint8_t>(header.begin(), header.begin() + 31), "after 31 of its 32 bytes"},
      {Text("P6\n1 1\n255\n\1\2\3 and more bytes to fill a header"),
       "not a raster file (its first four bytes are 50 36 0A 31)"},
  };
  for (const Case& c : cases) {
    const ImportOutcome got = Import(c.file);
    EXPECT_FALSE(got.answer);
    EXPECT_NE(std::strstr(got.report.reason, c.reason), nullptr) << got.report.reason;
    EXPECT_FALSE(got.report.headerRead);
    EXPECT_TRUE(IsUntouchedMarker(got.graphic));
  }
}

TEST(ImportFormat, FourthByteOfDepth32IsAlphaWhenAsked) {
  const RasterFixture file{
      .width = 2, .depth = 32, .type = 3, .data = {0x11, 1, 2, 3, 0xEE, 4, 5, 6}};
  const ImportOutcome plain = Import(file.Bytes());
  ASSERT_TRUE(plain.answer);
  EXPECT_TRUE(AlphaOf(plain.graphic).IsEmpty());

  const ImportOutcome withAlpha = Import(file.Bytes(), {.readAlpha = true});
  ASSERT_TRUE(withAlpha.answer) << withAlpha.report.reason;
  const Bitmap alpha = AlphaOf(withAlpha.graphic);
  ASSERT_FALSE(alpha.IsEmpty());
  EXPECT_EQ(alpha.GetPixel(0, 0).GetIndex(), 0x11);
  EXPECT_EQ(alpha.GetPixel(0, 1).GetIndex(), 0xEE);
  EXPECT_EQ(CompareRows(RowsOf(BitmapOf(withAlpha.graphic)), {{Color(1, 2, 3), Color(4, 5, 6)}}),
            "");
  EXPECT_EQ(RowModeDiffers(file.Bytes(), {.readAlpha = true}, withAlpha), "");
  EXPECT_EQ(RowModeDiffers(file.Bytes(), {}, plain), "");
  // Alpha for other depths is not made up.
  const RasterFixture colour{.width = 1, .depth = 24, .type = 1, .data = {1, 2, 3, 0}};
  EXPECT_TRUE(AlphaOf(Import(colour.Bytes(), {.readAlpha = true}).graphic).IsEmpty());
}

// Rows wider than the reader's chunk, at depth 32, with and without alpha.
TEST(ImportFormat, WideRowsOfDepth32AreReadWhole) {
  const uint32_t width = 5000;
  RasterFixture file{.width = width, .height = 2, .depth = 32, .type = 1};
  RgbaRows colours(2, std::vector<Rgba>(width));
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto b = static_cast<uint8_t>(x), g = static_cast<uint8_t>(x >> 8),
                 r = static_cast<uint8_t>(y + x * 3);
      file.data.insert(file.data.end(), {static_cast<uint8_t>(x ^ y), b, g, r});
      colours[y][x] = Color(r, g, b);
    }
  }
  const ImportOutcome got = Import(file.Bytes(), {.readAlpha = true, .trickle = 4093});
  ASSERT_TRUE(got.answer) << got.report.reason;
  EXPECT_EQ(CompareRows(RowsOf(BitmapOf(got.graphic)), colours), "");
  const Bitmap alpha = AlphaOf(got.graphic);
  EXPECT_EQ(alpha.GetPixel(1, 4999).GetIndex(), static_cast<uint8_t>(4999 ^ 1));
  EXPECT_EQ(RowModeDiffers(file.Bytes(), {.readAlpha = true, .trickle = 4093}, got), "");
  const ImportOutcome opaque = Import(file.Bytes(), {.trickle = 4093});
  EXPECT_EQ(RowModeDiffers(file.Bytes(), {.trickle = 4093}, opaque), "");
}

// A depth-32 file made of each pixel's colour and its byte besides the colour, that byte first or
// last, and where the import must find it.
struct PaddingCase {
  const char* name;
  uint32_t width;
  uint32_t height;
  uint32_t type;
  bool byteLast;
  std::function<Color(uint32_t y, uint32_t x)> colour;
  std::function<uint8_t(uint32_t y, uint32_t x)> byte;
  ExtraByte found;
};

RasterFixture PaddingFile(const PaddingCase& c) {
  RasterFixture file{.width = c.width, .height = c.height, .depth = 32, .type = c.type};
  for (uint32_t y = 0; y < c.height; ++y) {
    for (uint32_t x = 0; x < c.width; ++x) {
      const Color p = c.colour(y, x);
      const bool redFirst = c.type == 3;
      const uint8_t colour[3] = {redFirst ? p.GetRed() : p.GetBlue(), p.GetGreen(),
                                 redFirst ? p.GetBlue() : p.GetRed()};
      if (!c.byteLast) file.data.push_back(c.byte(y, x));
      file.data.insert(file.data.end(), colour, colour + 3);
      if (c.byteLast) file.data.push_back(c.byte(y, x));
    }
  }
  return file;
}

// The pixels are looked at before the first row goes out: the whole picture when it is small,
// otherwise the first 8192 runs of equal pixels, which reach past a margin of one colour however
// long. In the picture made whole and in the rows alike, read whole or a few bytes at a time, and
// with the byte read as opacity (a byte found last is padding: every pixel opaque).
TEST(ImportFormat, TheByteBesidesTheColourIsFoundBeforeTheFirstRow) {
  const auto shade = [](uint32_t y, uint32_t x) {
    return Color(static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>(x >> 3),
                 static_cast<uint8_t>(y * 31 + x * x));
  };
  const auto zero = [](uint32_t, uint32_t) { return uint8_t{0}; };
  const PaddingCase cases[] = {
      {"a white margin of 300 rows, then the picture", 64, 320, 1, true,
       [&](uint32_t y, uint32_t x) { return y < 300 ? kWhite : shade(y, x); }, zero,
       ExtraByte::Last},
      {"rows wider than the reader's chunk, the pixels held ending inside a row", 5000, 3, 1, true,
       shade, zero, ExtraByte::Last},
      {"the last byte varies only past the pixels looked at", 1000, 12, 1, true, shade,
       [](uint32_t y, uint32_t x) { return static_cast<uint8_t>(y < 10 ? 0 : x); },
       ExtraByte::Last},
      {"the last byte varies once in the pixels looked at: they do not tell", 1000, 12, 1, true,
       shade, [](uint32_t y, uint32_t x) { return static_cast<uint8_t>(y == 8 && x == 100); },
       ExtraByte::FirstUntold},
      {"padding first over a picture of one red", 40, 5, 1, false,
       [](uint32_t y, uint32_t x) { return Color(200, static_cast<uint8_t>(x), 9 * y); }, zero,
       ExtraByte::FirstUntold},
      {"type 3, opacity first over one colour", 30, 4, 3, false,
       [](uint32_t, uint32_t) { return Color(10, 20, 30); },
       [](uint32_t y, uint32_t x) { return static_cast<uint8_t>(x * 8 + y); },
       ExtraByte::FirstUntold},
  };
  for (const PaddingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = PaddingFile(c).Bytes();
    // The pixels as the byte found says, past the pixels looked at too.
    const bool last = c.found == ExtraByte::Last;
    RgbaRows colours(c.height);
    std::vector<std::vector<uint8_t>> opacity(c.height);
    const uint8_t* pixel = file.data() + raster_format::kHeaderSize;
    for (uint32_t y = 0; y < c.height; ++y) {
      for (uint32_t x = 0; x < c.width; ++x, pixel += 4) {
        const uint8_t* colour = pixel + (last ? 0 : 1);
        colours[y].push_back(c.type == 3 ? Color(colour[0], colour[1], colour[2])
                                         : Color(colour[2], colour[1], colour[0]));
        opacity[y].push_back(last ? 255 : pixel[0]);
      }
    }
    for (const bool readAlpha : {false, true}) {
      for (const size_t trickle : {size_t{0}, size_t{4093}}) {
        const ImportSettings settings{
            .readAlpha = readAlpha, .trickle = trickle, .bufferSize = 999};
        const ImportOutcome got = Import(file, settings);
        ASSERT_TRUE(got.answer) << got.report.reason;
        EXPECT_EQ(got.report.extraByte, c.found);
        EXPECT_EQ(CompareRows(RowsOf(BitmapOf(got.graphic)), colours), "");
        EXPECT_EQ(RowModeDiffers(file, settings, got), "");
        const Bitmap alpha = AlphaOf(got.graphic);
        ASSERT_EQ(alpha.IsEmpty(), !readAlpha);
        for (uint32_t y = 0; readAlpha && y < c.height; ++y)
          for (uint32_t x = 0; x < c.width; ++x)
            ASSERT_EQ(alpha.GetPixel(y, x).GetIndex(), opacity[y][x]) << x << "," << y;
      }
    }
    // What is held to look at is the reader's own: the budget is asked what it was asked before.
    Reference<RecordingBudget> budget(new RecordingBudget(true));
    EXPECT_TRUE(Import(file, {.budget = budget.get()}).answer);
    EXPECT_EQ(budget->asked, std::vector<uint64_t>{uint64_t{3} * c.width * c.height});
    const ImportOutcome scanned = Import(file, {.scanOnly = true});
    EXPECT_EQ(scanned.report.extraByte, c.found);
  }
}

TEST(ImportSettings, PictureAboveTheLimitIsRefusedBeforeMemoryIsAsked) {
  const RasterFixture file{
      .width = 10, .height = 10, .depth = 8, .type = 1, .data = std::vector<uint8_t>(100)};
  Reference<RecordingBudget> budget(new RecordingBudget(true));
  const ImportOutcome refused = Import(file.Bytes(), {.maxPixels = 99, .budget = budget.get()});
  EXPECT_FALSE(refused.answer);
  EXPECT_STREQ(refused.report.reason, "10 x 10 pixels is above the limit of 99 pixels");
  EXPECT_TRUE(budget->asked.empty());
  EXPECT_TRUE(IsUntouchedMarker(refused.graphic));
  EXPECT_TRUE(Import(file.Bytes(), {.maxPixels = 100}).answer);
}

TEST(ImportSettings, BudgetIsToldThePeakAndMayRefuse) {
  // 8 bits with a 256-entry grey palette; 24 bits with alpha: the colour and the mask.
  struct Case {
    RasterFixture file;
    bool readAlpha;
    uint64_t peak;
  };
  const Case cases[] = {
      {{.width = 3, .height = 5, .depth = 8, .type = 1, .data = std::vector<uint8_t>(20)},
       false,
       15 + 256 * sizeof(BitmapColor)},
      {{.width = 3, .height = 5, .depth = 32, .type = 1, .data = std::vector<uint8_t>(60)},
       true,
       45 + 15 + 256 * sizeof(BitmapColor)},
      // 4 bits with the 16 greys.
      {{.width = 3, .height = 5, .depth = 4, .type = 1, .data = std::vector<uint8_t>(10)},
       false,
       10 + 16 * sizeof(BitmapColor)},
  };
  for (const Case& c : cases) {
    Reference<RecordingBudget> granting(new RecordingBudget(true));
    EXPECT_TRUE(
        Import(c.file.Bytes(), {.readAlpha = c.readAlpha, .budget = granting.get()}).answer);
    EXPECT_EQ(granting->asked, std::vector<uint64_t>{c.peak});

    Reference<RecordingBudget> refusing(new RecordingBudget(false));
    const ImportOutcome refused =
        Import(c.file.Bytes(), {.readAlpha = c.readAlpha, .budget = refusing.get()});
    EXPECT_FALSE(refused.answer);
    EXPECT_TRUE(IsOneLine(refused.report.reason));
    EXPECT_NE(std::strstr(refused.report.reason, "were refused"), nullptr) << refused.report.reason;
    EXPECT_TRUE(IsUntouchedMarker(refused.graphic));
  }
}

// In the row mode the budget is asked for one row in the receiver's layout: the picture is never
// held whole.
TEST(ImportSettings, RowModeAsksTheBudgetForARow) {
  struct Case {
    RasterFixture file;
    bool readAlpha;
    uint64_t row;
  };
  const Case cases[] = {
      {{.width = 13, .height = 5, .depth = 1, .type = 1, .data = std::vector<uint8_t>(20)},
       false,
       2},
      {{.width = 3, .height = 5, .depth = 8, .type = 1, .data = std::vector<uint8_t>(20)},
       false,
       3},
      {{.width = 13, .height = 5, .depth = 4, .type = 1, .data = std::vector<uint8_t>(40)},
       false,
       7},
      {{.width = 3, .height = 5, .depth = 32, .type = 1, .data = std::vector<uint8_t>(60)},
       false,
       9},
      {{.width = 3, .height = 5, .depth = 32, .type = 1, .data = std::vector<uint8_t>(60)},
       true,
       12},
  };
  for (const Case& c : cases) {
    Reference<RecordingBudget> granting(new RecordingBudget(true));
    Reference<CollectingRows> rows(new CollectingRows);
    const ImportOutcome got = Import(
        c.file.Bytes(), {.readAlpha = c.readAlpha, .budget = granting.get(), .rows = rows.get()});
    EXPECT_TRUE(got.answer) << got.report.reason;
    EXPECT_EQ(granting->asked, std::vector<uint64_t>{c.row});
    EXPECT_EQ(rows->format.rowBytes, c.row);

    Reference<RecordingBudget> refusing(new RecordingBudget(false));
    Reference<CollectingRows> none(new CollectingRows);
    const ImportOutcome refused = Import(
        c.file.Bytes(), {.readAlpha = c.readAlpha, .budget = refusing.get(), .rows = none.get()});
    EXPECT_FALSE(refused.answer);
    EXPECT_NE(std::strstr(refused.report.reason, "were refused"), nullptr) << refused.report.reason;
    EXPECT_EQ(none->begins, 0);
  }
}

// A receiver may stop the import at each of its calls: the import is refused in one line that
// says so, nothing more is decoded or handed over, and progress still ends.
TEST(ImportSettings, RowReceiverMayStopTheImport) {
  const RasterFixture file{
      .width = 4, .height = 3, .depth = 8, .type = 1, .data = std::vector<uint8_t>(12, 7)};
  struct Case {
    bool refuseBegin;
    int64_t noBufferForRow;
    int64_t stopAfterRow;
    size_t rowsGiven;
    size_t rowsBegun;
    const char* reason;
  };
  const Case cases[] = {
      {true, -1, -1, 0, 0, "the host stopped the import before the first row"},
      {false, 1, -1, 1, 2, "the host stopped the import in row 2 of 3"},
      {false, -1, 0, 1, 1, "the host stopped the import in row 1 of 3"},
      {false, -1, 2, 3, 3, "the host stopped the import in row 3 of 3"},
  };
  for (const Case& c : cases) {
    Reference<CollectingRows> rows(new CollectingRows);
    rows->refuseBegin = c.refuseBegin;
    rows->noBufferForRow = c.noBufferForRow;
    rows->stopAfterRow = c.stopAfterRow;
    const ImportOutcome got = Import(file.Bytes(), {.rows = rows.get()});
    EXPECT_FALSE(got.answer);
    EXPECT_STREQ(got.report.reason, c.reason);
    EXPECT_EQ(rows->rows.size(), c.rowsGiven);
    EXPECT_EQ(rows->misuse, "");
    // "start 100", "end", and a value for each row begun.
    ASSERT_GE(got.progress.size(), 2u);
    EXPECT_EQ(got.progress[1], "end");
    EXPECT_EQ(got.progress.size() - 2, c.rowsBegun);
    EXPECT_TRUE(IsUntouchedMarker(got.graphic));
  }
  // Scanning only hands over nothing.
  Reference<CollectingRows> unused(new CollectingRows);
  EXPECT_TRUE(Import(file.Bytes(), {.scanOnly = true, .rows = unused.get()}).answer);
  EXPECT_EQ(unused->begins, 0);
}

TEST(ImportSettings, ProgressIsBeginAValuePerRowAndEnd) {
  const RasterFixture file{
      .width = 1, .height = 200, .depth = 8, .type = 2, .data = {0x80, 0xFF, 1, 0x80, 0x8F, 2}};
  Reference<RecordingIndicator> indicator(new RecordingIndicator);
  ASSERT_TRUE(Import(file.Bytes(), {.indicator = indicator.get()}).answer);
  EXPECT_EQ(indicator->events, (std::vector<std::string>{"start 100", "end"}));
  EXPECT_TRUE(indicator->startTextWasEmpty);
  ASSERT_EQ(indicator->values.size(), 200u);
  for (int32_t y = 0; y < 200; ++y) EXPECT_EQ(indicator->values[y], y / 2);

  Reference<RecordingIndicator> onRefusal(new RecordingIndicator);
  EXPECT_FALSE(Import({1, 2, 3}, {.indicator = onRefusal.get()}).answer);
  EXPECT_EQ(onRefusal->events, (std::vector<std::string>{"start 100", "end"}));
  EXPECT_TRUE(onRefusal->values.empty());
}

TEST(ImportSettings, ScanOnlyReportsAndKeepsNothing) {
  RasterFixture file{.width = 3,
                     .height = 2,
                     .depth = 8,
                     .type = 2,
                     .mapType = 1,
                     .map = PlanesOf({kWhite}),
                     .data = {0x80, 5, 0, 5, 0x80, 2, 7}};
  Reference<RecordingBudget> budget(new RecordingBudget(false));
  const ImportOutcome got = Import(file.Bytes(), {.scanOnly = true, .budget = budget.get()});
  ASSERT_TRUE(got.answer) << got.report.reason;
  EXPECT_TRUE(IsUntouchedMarker(got.graphic));
  EXPECT_TRUE(budget->asked.empty());
  EXPECT_EQ(got.report.oddities, kIndicesPastMap | kRunPastLastRow);
  EXPECT_EQ(got.report.lengthField, LengthFieldHolds::EncodedSize);
  EXPECT_EQ(got.report.mapEntries, 1u);
  // A broken file is refused just the same.
  file.data.resize(3);
  const ImportOutcome cut = Import(file.Bytes(), {.scanOnly = true});
  EXPECT_FALSE(cut.answer);
  EXPECT_STREQ(cut.report.reason, "the image data ends in row 2 of 2");
}

// Scanning walks every row, so the limits on a picture's size hold it as they hold a read: a
// header that promises 2^29 rows is refused before any of them is looked for.
TEST(ImportSettings, ScanOnlyKeepsThePixelLimit) {
  const RasterFixture tall{.width = 1, .height = 1u << 29, .depth = 8, .type = 2};
  const RasterFixture wide{.width = 0x80000000u, .height = 1, .depth = 1, .type = 1};
  struct Case {
    std::vector<uint8_t> file;
    uint64_t maxPixels;
    const char* reason;
  };
  const Case cases[] = {
      {tall.Bytes(), kDefaultMaxPixels,
       "1 x 536870912 pixels is above the limit of 268435456 pixels"},
      {wide.Bytes(), uint64_t{1} << 62, "2147483648 x 1 pixels is larger than a bitmap can be"},
  };
  for (const Case& c : cases) {
    const ImportOutcome read = Import(c.file, {.maxPixels = c.maxPixels});
    const ImportOutcome scanned = Import(c.file, {.maxPixels = c.maxPixels, .scanOnly = true});
    EXPECT_FALSE(scanned.answer);
    EXPECT_STREQ(scanned.report.reason, c.reason);
    EXPECT_STREQ(scanned.report.reason, read.report.reason);
    EXPECT_EQ(scanned.streamPosition, raster_format::kHeaderSize) << "no row was looked for";
    EXPECT_EQ(scanned.progress, (std::vector<std::string>{"start 100", "end"}));
  }
}

TEST(ImportSettings, WorksWithoutAConfigurationItem) {
  const std::vector<uint8_t> file = ExportPicture(Graphic(VariedPicture(5, 5, 24))).bytes;
  MemorySource memory(file);
  IzStream stream(memory);
  Graphic graphic;
  EXPECT_TRUE(ImportEntry()(stream, graphic, nullptr));
  EXPECT_EQ(BitmapOf(graphic).GetWidth(), 5u);
  MemorySource broken(std::span<const uint8_t>(file).first(40));
  IzStream brokenStream(broken);
  EXPECT_FALSE(ImportEntry()(brokenStream, graphic, nullptr));
}

// The files a sweep cuts and damages: the filter's at each depth, stored files, and depth 32.
std::vector<std::vector<uint8_t>> ValidFiles() {
  std::vector<std::vector<uint8_t>> files;
  for (const uint16_t bitCount : {1, 8, 24})
    files.push_back(
        WithEncodedLength(ExportPicture(Graphic(VariedPicture(13, 6, bitCount))).bytes));
  RasterFixture standard{.width = 5, .height = 3, .depth = 24, .type = 1};
  for (uint8_t i = 0; i < 48; ++i) standard.data.push_back(static_cast<uint8_t>(i * 5));
  files.push_back(standard.Bytes());
  RasterFixture wide{.width = 3, .height = 2, .depth = 32, .type = 3};
  for (uint8_t i = 0; i < 24; ++i) wide.data.push_back(static_cast<uint8_t>(i * 9));
  files.push_back(wide.Bytes());
  return files;
}

// Every cut of a file refuses it with one line and leaves the picture alone, except the cut of a
// last pad byte, which loses no pixel; cuts inside the rows name the row.
TEST(ImportBroken, EveryTruncationIsRefusedWithOneLine) {
  for (const auto& file : ValidFiles()) {
    const ImportOutcome whole = Import(file);
    ASSERT_TRUE(whole.answer) << whole.report.reason;
    const uint64_t dataStart = file.size() - whole.report.dataBytes;
    for (size_t size = 0; size < file.size(); ++size) {
      SCOPED_TRACE("cut to " + std::to_string(size) + " of " + std::to_string(file.size()));
      const std::vector<uint8_t> cut(file.begin(), file.begin() + size);
      const ImportOutcome got = Import(cut, {.trickle = 3});
      EXPECT_EQ(RowModeDiffers(cut, {.trickle = 3}, got), "");
      if (got.answer) {
        EXPECT_EQ(size, file.size() - 1);
        EXPECT_EQ(ExportPicture(got.graphic).bytes, ExportPicture(whole.graphic).bytes);
        continue;
      }
      EXPECT_TRUE(IsOneLine(got.report.reason)) << got.report.reason;
      EXPECT_TRUE(IsUntouchedMarker(got.graphic));
      if (size >= dataStart) {
        EXPECT_NE(std::strstr(got.report.reason, "the image data ends in row "), nullptr)
            << got.report.reason;
      }
    }
  }
}

// Bytes flipped or set to the run marker anywhere: the file is refused with one line, or read to
// a picture of the size its header says.
TEST(ImportBroken, CorruptionIsRefusedOrReadNeverMisread) {
  for (const auto& file : ValidFiles()) {
    for (size_t at = 0; at < file.size(); ++at) {
      for (const uint8_t value : {static_cast<uint8_t>(file[at] ^ 0xFF), uint8_t{0x80},
                                  static_cast<uint8_t>(file[at] + 1)}) {
        std::vector<uint8_t> damaged = file;
        damaged[at] = value;
        const ImportOutcome got = Import(damaged, {.maxPixels = 1 << 20});
        EXPECT_EQ(RowModeDiffers(damaged, {.maxPixels = 1 << 20}, got), "") << "at " << at;
        if (!got.answer) {
          EXPECT_TRUE(IsOneLine(got.report.reason)) << "at " << at << ": " << got.report.reason;
          EXPECT_TRUE(IsUntouchedMarker(got.graphic));
          continue;
        }
        const Bitmap bitmap = BitmapOf(got.graphic);
        EXPECT_EQ(bitmap.GetWidth(), got.report.width) << "at " << at;
        EXPECT_EQ(bitmap.GetHeight(), got.report.height) << "at " << at;
      }
    }
  }
}

}  // namespace
