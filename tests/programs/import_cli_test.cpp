// rasterimport end to end, and rasterexport reading raster files: the real programs on raster
// files built here word by word, their PNG and PNM files judged by ImageMagick and by our own
// readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "filter/raster_format.h"
#include "readers/picture_reader.h"
#include "support/foreign_pictures.h"
#include "support/picture_files.h"
#include "support/run_program.h"
#include "support/import_support.h"
#include "support/error_lines.h"
#include "support/fixtures.h"
#include "support/raster_reader.h"

namespace {

const Color kBlack(0, 0, 0), kWhite(255, 255, 255);

bool ImageMagickInstalled() {
  static const bool installed =
      std::system(
          (std::string(kImageMagick) + " -version 2>/dev/null | grep -q ImageMagick").c_str()) == 0;
  return installed;
}

// One line naming the program and the input, then the cause.
::testing::AssertionResult IsOneErrorLine(const std::string& err, const std::string& input,
                                          const std::string& cause) {
  return ::IsOneErrorLine("rasterimport", err, input, cause);
}

std::vector<Color> Colours(std::initializer_list<Color> colours) {
  return colours;
}

std::vector<Color> SixteenColours() {
  std::vector<Color> map;
  for (int i = 0; i < 16; ++i)
    map.emplace_back(static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i),
                     static_cast<uint8_t>(i * 7));
  return map;
}

// What one case becomes: the PNG's bit depth and colour type, and the PNM's magic.
struct Conversion {
  RasterCase raster;
  int pngBitDepth;
  int pngColorType;  // 0 grey, 2 RGB, 3 palette
  const char* pnmMagic;
};

std::vector<Conversion> Conversions() {
  const auto index = [](uint32_t y, uint32_t x) { return static_cast<uint8_t>((x * 5 + y) % 16); };
  return {
      {IndexedCase("black on white, depth 1", 1, 13, 5, 2, {}, Checks), 1, 0, "P4"},
      {IndexedCase("black on white, width 1", 1, 1, 3, 1, {}, Checks), 1, 0, "P4"},
      {IndexedCase("two colours, depth 1", 1, 17, 4, 1,
                   Colours({Color(200, 10, 10), Color(0, 0, 90)}), Checks),
       1, 3, "P6"},
      {IndexedCase("white on black map, depth 1", 1, 9, 3, 2, Colours({kBlack, kWhite}), Checks), 1,
       3, "P4"},
      {IndexedCase("one-entry map, depth 1", 1, 10, 2, 1, Colours({Color(9, 99, 199)}), Checks), 1,
       3, "P6"},
      {IndexedCase("greys, depth 8", 8, 7, 6, 2, {},
                   [](uint32_t y, uint32_t x) { return static_cast<uint8_t>(x * 40 + y * 3); }),
       8, 0, "P5"},
      {IndexedCase("16 colours, depth 8", 8, 11, 5, 2, SixteenColours(), index), 8, 3, "P6"},
      {IndexedCase("16 colours, depth 4", 4, 11, 5, 2, SixteenColours(), index), 4, 3, "P6"},
      {IndexedCase("greys, depth 4", 4, 6, 3, 1, {},
                   [](uint32_t y, uint32_t x) { return static_cast<uint8_t>((x * 3 + y) % 16); }),
       4, 0, "P5"},
      {IndexedCase("indices past a grey map, depth 4", 4, 5, 2, 2,
                   Colours({Color(10, 10, 10), Color(90, 90, 90)}),
                   [](uint32_t y, uint32_t x) { return static_cast<uint8_t>((x + y) % 4); }),
       4, 3, "P5"},
      {IndexedCase("indices past a grey map, depth 8", 8, 6, 4, 1,
                   Colours({Color(10, 10, 10), Color(90, 90, 90), Color(250, 250, 250)}),
                   [](uint32_t y, uint32_t x) { return static_cast<uint8_t>((x + y) % 5); }),
       8, 3, "P5"},
      {ColourCase("colour, depth 24, encoded", 24, 9, 4, 2, Shade), 8, 2, "P6"},
      {ColourCase("colour, depth 24, red first", 24, 8, 3, 3, Shade), 8, 2, "P6"},
      {ColourCase("colour, depth 24, old type", 24, 5, 5, 0, Shade), 8, 2, "P6"},
      {WithColourMap(ColourCase("colour, depth 24, a colour map passed over", 24, 5, 3, 2, Shade),
                     Colours({kWhite, kBlack})),
       8, 2, "P6"},
      {ColourCase("colour, depth 32", 32, 7, 3, 1, Shade), 8, 2, "P6"},
      {ColourCase("colour, depth 32, red first, encoded", 32, 6, 4, 3, Shade), 8, 2, "P6"},
      {ColourCase("colour, depth 32, padding last", 32, 7, 3, 1, Shade, true), 8, 2, "P6"},
      {ColourCase("colour, depth 32, padding last, encoded", 32, 9, 4, 2, Shade, true), 8, 2, "P6"},
  };
}

// The file's pixels as ImageMagick and as our own readers decode them must be the raster's.
void ExpectPixels(const std::string& path, const RgbaRows& expected) {
  RgbaRows ours = RowsOf(ReadPictureFromMemory(ReadFile(path)));
  EXPECT_EQ(CompareRows(ours, expected, 0), "") << path << " as our readers see it";
  if (!ImageMagickInstalled()) return;
  EXPECT_EQ(CompareRows(DecodeWithImageMagick(path), expected, 0), "") << path << " in ImageMagick";
}

TEST(Importer, EveryKindOfRasterBecomesItsPngAndPnm) {
  if (!ImageMagickInstalled()) std::fprintf(stderr, "ImageMagick is missing: our readers only\n");
  for (const Conversion& c : Conversions()) {
    SCOPED_TRACE(c.raster.name);
    const TempFolder folder;
    WriteFile(folder / "in.ras", c.raster.file.Bytes());
    const RunResult png = RunImporter({"-q", folder / "in.ras"});
    ASSERT_EQ(png.exitCode, 0) << png.err;
    EXPECT_EQ(png.err, "");
    const std::vector<uint8_t> file = ReadFile(folder / "in.png");
    ASSERT_GT(file.size(), 26u);
    EXPECT_EQ(file[24], c.pngBitDepth);
    EXPECT_EQ(file[25], c.pngColorType);
    ExpectPixels(folder / "in.png", Opaque(c.raster.colours));

    const RunResult pnm = RunImporter({"-q", "--to=pnm", folder / "in.ras"});
    ASSERT_EQ(pnm.exitCode, 0) << pnm.err;
    const std::vector<uint8_t> netpbm = ReadFile(folder / "in.pnm");
    ASSERT_GT(netpbm.size(), 2u);
    EXPECT_EQ(std::string(netpbm.begin(), netpbm.begin() + 2), c.pnmMagic);
    ExpectPixels(folder / "in.pnm", Opaque(c.raster.colours));

    // Files are written from the rows as the module decodes them, standard output from the
    // picture made whole: the same bytes either way.
    EXPECT_EQ(RunImporter({"-q", "-o", "-", folder / "in.ras"}).outBytes(), file);
    EXPECT_EQ(RunImporter({"-q", "--to=pnm", "-o", "-", folder / "in.ras"}).outBytes(), netpbm);
  }
}

// Rows of samples larger than the writer's buffer are made in a buffer of their own: PPM of 24 and
// 8 bits, and PBM, wider than that, from rows and from the whole picture alike.
TEST(Importer, RowsWiderThanTheWritersBufferAreWrittenWhole) {
  const TempFolder folder;
  const std::vector<Color> map = {Color(1, 2, 3), Color(250, 40, 7), Color(90, 90, 91)};
  const RasterCase cases[] = {
      ColourCase("depth 24", 24, 90001, 2, 2, Shade),
      IndexedCase("depth 8", 8, 90001, 2, 2, map,
                  [](uint32_t y, uint32_t x) { return static_cast<uint8_t>((x / 7 + y) % 3); }),
      IndexedCase("depth 1", 1, 2200001, 2, 2, {}, Checks),
  };
  for (const RasterCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(folder / "w.ras", c.file.Bytes());
    const RunResult run = RunImporter({"-q", "-f", "--to=pnm", folder / "w.ras"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Wider than ImageMagick takes: our readers only.
    const std::vector<uint8_t> written = ReadFile(folder / "w.pnm");
    EXPECT_EQ(CompareRows(RowsOf(ReadPictureFromMemory(written)), Opaque(c.colours), 0), "");
    EXPECT_EQ(RunImporter({"-q", "--to=pnm", "-o", "-", folder / "w.ras"}).outBytes(), written);
  }
}

// libpng's writer stops at a million pixels across or down unless told otherwise: pictures wider
// and taller than that become PNG files as smaller ones do, to a file and to standard output, with
// nothing said.
TEST(Importer, PngFilesMayBeWiderAndTallerThanAMillionPixels) {
  const TempFolder folder;
  const std::vector<Color> map = {Color(1, 2, 3), Color(250, 40, 7)};
  const RasterCase cases[] = {
      IndexedCase("grey, 1000001 across", 8, 1000001, 2, 2, {},
                  [](uint32_t y, uint32_t x) { return static_cast<uint8_t>(x * 7 + y); }),
      IndexedCase("palette of 1 bit, 2200001 across", 1, 2200001, 2, 2, map, Checks),
      ColourCase("colour, 1000001 down", 24, 2, 1000001, 2, Shade),
  };
  for (const RasterCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(folder / "w.ras", c.file.Bytes());
    const RunResult run = RunImporter({"-q", "-f", folder / "w.ras"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Larger than ImageMagick takes: our readers only.
    const std::vector<uint8_t> written = ReadFile(folder / "w.png");
    EXPECT_EQ(CompareRows(RowsOf(ReadPictureFromMemory(written)), Opaque(c.colours), 0), "");
    const RunResult toStdout = RunImporter({"-q", "-o", "-", folder / "w.ras"});
    EXPECT_EQ(toStdout.err, "");
    EXPECT_EQ(toStdout.outBytes(), written);
  }
}

// The byte besides the colour, where it is first; where it is found last, the same in every
// pixel, it is padding, and the picture opaque.
TEST(Importer, AlphaTakesTheFourthByteOfDepth32) {
  const TempFolder folder;
  for (const RasterCase& c : {ColourCase("depth 32", 32, 5, 4, 2, Shade),
                              ColourCase("depth 32, padding last", 32, 5, 4, 2, Shade, true)}) {
    SCOPED_TRACE(c.name);
    WriteFile(folder / "a.ras", c.file.Bytes());
    const RunResult run = RunImporter({"-q", "-f", "--alpha", folder / "a.ras"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<uint8_t> file = ReadFile(folder / "a.png");
    EXPECT_EQ(file[25], 6) << "RGBA";
    ExpectPixels(folder / "a.png", c.colours);
    EXPECT_EQ(RunImporter({"-q", "--alpha", "-o", "-", folder / "a.ras"}).outBytes(), file);
  }
  EXPECT_EQ(RunImporter({"--alpha", "--to=pnm", folder / "a.ras"}).exitCode, 2);
}

// Every pixel of a picture of each depth and of the widths 1 to 33 survives the way out and back:
// rasterexport writes it, rasterimport reads it to PNM.
TEST(Importer, RoundTripThroughBothProgramsGivesThePixelsBack) {
  const TempFolder folder;
  for (uint32_t width = 1; width <= 33; width += 4) {
    for (const int kind : {1, 8, 24}) {
      SCOPED_TRACE(std::to_string(kind) + " bits, width " + std::to_string(width));
      PngPicture picture = kind == 1   ? GreyPng(width, 3, 1)
                           : kind == 8 ? PalettePng(width, 3, 8, 200)
                                       : ColourPng(width, 3, 2, 8);
      WriteFile(folder / "p.png", EncodePng(picture));
      ASSERT_EQ(RunExporter({"-q", "-f", folder / "p.png"}).exitCode, 0);
      const RunResult run = RunImporter({"-q", "-f", "-o", folder / "p.ppm", folder / "p.ras"});
      ASSERT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(CompareRows(ParseNetpbm(ReadFile(folder / "p.ppm")), Opaque(ColoursOf(picture)), 0),
                "");
    }
  }
}

TEST(Importer, OutputNamesAndFormatChoices) {
  const TempFolder folder;
  const RasterCase grey = IndexedCase("grey", 8, 4, 2, 1, {}, Checks);
  const RasterCase colour = ColourCase("colour", 24, 4, 2, 1, Shade);
  WriteFile(folder / "grey.ras", grey.file.Bytes());
  WriteFile(folder / "colour.ras", colour.file.Bytes());
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
    const char* magic;  // "\x89P" for PNG
  };
  const Case cases[] = {
      {{folder / "grey.ras"}, "grey.png", "\x89P"},
      {{"--to=pnm", folder / "grey.ras"}, "grey.pnm", "P5"},
      {{"--to", "png", folder / "grey.ras"}, "grey.png", "\x89P"},
      {{"-o", folder / "g.PNM", folder / "grey.ras"}, "g.PNM", "P5"},
      {{"-o", folder / "g.ppm", folder / "grey.ras"}, "g.ppm", "P6"},
      {{"-o", folder / "g.pgm", folder / "grey.ras"}, "g.pgm", "P5"},
      {{"-o", folder / "g.out", folder / "grey.ras"}, "g.out", "\x89P"},
      {{"--to=pnm", "-o", folder / "g.out", folder / "grey.ras"}, "g.out", "P5"},
      {{"-o", folder / "c.ppm", folder / "colour.ras"}, "c.ppm", "P6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    std::vector<std::string> arguments = {"-q", "-f"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunResult run = RunImporter(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<uint8_t> file = ReadFile(folder / c.output);
    ASSERT_GE(file.size(), 2u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 2), c.magic);
  }
  // A kind of PNM that would lose colours or greys is refused, and nothing is written.
  const RunResult lossy = RunImporter({"-o", folder / "c.pgm", folder / "colour.ras"});
  EXPECT_EQ(lossy.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(lossy.err, folder / "colour.ras",
                             "a colour picture cannot be written as PGM"));
  EXPECT_FALSE(Exists(folder / "c.pgm"));
  EXPECT_EQ(RunImporter({"-o", folder / "g.pbm", folder / "grey.ras"}).exitCode, 1);
  EXPECT_FALSE(Exists(folder / "g.pbm"));
}

// What --info says of files whose length field holds each thing writers put there, and of the
// oddities the reader gets past.
TEST(Importer, InfoTellsTheHeaderTheLengthFieldAndTheOddities) {
  const TempFolder folder;
  RasterCase encoded = IndexedCase("", 8, 10, 2, 2, {}, [](uint32_t, uint32_t) { return 7; });
  const auto withLength = [](RasterFixture file, uint32_t length) {
    file.length = length;
    return file;
  };
  const uint32_t decodedSize = 20, encodedSize = static_cast<uint32_t>(encoded.file.data.size());
  RasterFixture pastMap = IndexedCase("", 8, 4, 1, 1, Colours({kWhite}), Checks).file;
  RasterFixture extra = IndexedCase("", 1, 8, 1, 1, {}, Checks).file;
  extra.data.insert(extra.data.end(), {1, 2, 3});
  RasterFixture overshoot = IndexedCase("", 8, 2, 1, 1, {}, Checks).file;
  overshoot.type = 2;
  overshoot.data = {raster_format::kRunMarker, 9, 5};
  RasterFixture raw = ColourCase("", 24, 2, 1, 1, Shade).file;
  raw.mapType = 2;
  raw.map = {1, 2, 3, 4};
  RasterFixture fourBits = IndexedCase("", 4, 3, 1, 1, Colours({kWhite, kBlack}), Checks).file;
  RasterFixture paddingFirst = ColourCase("", 32, 2, 1, 1, Shade).file;
  RasterFixture paddingLast = ColourCase("", 32, 2, 1, 1, Shade, true).file;
  RasterFixture zeroFirst = paddingFirst;
  zeroFirst.data = {0, 3, 2, 1, 0, 6, 5, 4};
  RasterFixture colourMap = raw;
  colourMap.mapType = 1;
  colourMap.map = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char* file;
    RasterFixture raster;
    std::string says;
  };
  const std::string grey = "10 x 2, depth 8, type 2 (byte-encoded), no colour map, length field ";
  const Case cases[] = {
      {"zero.ras", withLength(encoded.file, 0), grey + "0: 0; oddities: none"},
      {"encoded.ras", encoded.file,
       grey + std::to_string(encodedSize) + ": the encoded size; oddities: none"},
      {"decoded.ras", withLength(encoded.file, decodedSize),
       grey + "20: the size before encoding; oddities: none"},
      {"neither.ras", withLength(encoded.file, 12345),
       grey + "12345: neither size; oddities: none"},
      {"pastmap.ras", pastMap,
       "4 x 1, depth 8, type 1 (standard), colour map of 1 entry, length field 4: the size, "
       "encoded and before encoding alike; oddities: indices past the colour map (read as black)"},
      {"extra.ras", extra,
       "8 x 1, depth 1, type 1 (standard), no colour map, length field 5: neither size; "
       "oddities: bytes after the last row"},
      {"overshoot.ras", overshoot,
       "2 x 1, depth 8, type 2 (byte-encoded), no colour map, length field 3: the encoded size; "
       "oddities: a run past the last row"},
      {"raw.ras", raw,
       "2 x 1, depth 24, type 1 (standard), raw map of 4 bytes, passed over, length field 6: the "
       "size, encoded and before encoding alike; oddities: none"},
      {"four.ras", fourBits,
       "3 x 1, depth 4, type 1 (standard), colour map of 2 entries, length field 2: the size, "
       "encoded and before encoding alike; oddities: none"},
      {"first.ras", paddingFirst,
       "2 x 1, depth 32, padding first (the pixels looked at do not tell), type 1 (standard), no "
       "colour map, length field 8: the size, encoded and before encoding alike; oddities: none"},
      {"last.ras", paddingLast,
       "2 x 1, depth 32, padding last (the same in every pixel looked at), type 1 (standard), no "
       "colour map, length field 8: the size, encoded and before encoding alike; oddities: none"},
      {"zerofirst.ras", zeroFirst,
       "2 x 1, depth 32, padding first (the same in every pixel looked at), type 1 (standard), no "
       "colour map, length field 8: the size, encoded and before encoding alike; oddities: none"},
      {"map24.ras", colourMap,
       "2 x 1, depth 24, type 1 (standard), colour map of 6 bytes, passed over, length field 6: "
       "the size, encoded and before encoding alike; oddities: none"},
  };
  std::vector<std::string> arguments = {"--info"};
  std::string expected;
  for (const Case& c : cases) {
    WriteFile(folder / c.file, c.raster.Bytes());
    arguments.push_back(folder / c.file);
    expected += folder / c.file + ": " + c.says + "\n";
  }
  const RunResult run = RunImporter(arguments);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(folder.Names().size(), std::size(cases)) << "--info writes nothing";
}

// A file cut short anywhere, or with a header that cannot be read, gives one line and no file,
// whether to a file or to standard output.
TEST(Importer, TruncatedAndCorruptFilesGiveOneLineAndNoOutput) {
  const RasterCase base =
      IndexedCase("", 8, 30, 6, 2, Colours({kBlack, kWhite, Color(1, 2, 3)}),
                  [](uint32_t y, uint32_t x) { return static_cast<uint8_t>((x / 4 + y) % 3); });
  const std::vector<uint8_t> whole = base.file.Bytes();
  const size_t dataStart = raster_format::kHeaderSize + base.file.map.size();
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string cause;
  };
  std::vector<Case> cases;
  for (size_t cut = 0; cut < whole.size() - 1; cut += cut < dataStart ? 5 : 3) {
    const std::string cause = cut == 0                           ? "empty file"
                              : cut < raster_format::kHeaderSize ? "the file ends in the header"
                              : cut < dataStart                  ? "the file ends in the colour map"
                                                                 : "the image data ends in row ";
    cases.push_back({"cut at " + std::to_string(cut),
                     std::vector<uint8_t>(whole.begin(), whole.begin() + cut), cause});
  }
  const auto withWord = [&](size_t offset, uint32_t value) {
    std::vector<uint8_t> bytes = whole;
    raster_format::StoreBigEndian32(bytes.data() + offset, value);
    return bytes;
  };
  cases.push_back(
      {"magic", withWord(raster_format::kMagicOffset, 0x12345678), "not a raster file"});
  cases.push_back(
      {"depth", withWord(raster_format::kDepthOffset, 16), "depth 16 is not supported"});
  cases.push_back({"type 4", withWord(raster_format::kTypeOffset, 4), "type 4 (TIFF)"});
  cases.push_back({"type 9", withWord(raster_format::kTypeOffset, 9), "unknown type 9"});
  cases.push_back({"map type", withWord(raster_format::kMapTypeOffset, 3), "unknown map type 3"});
  cases.push_back(
      {"map length", withWord(raster_format::kMapLengthOffset, 8), "not a multiple of 3"});
  cases.push_back({"width", withWord(raster_format::kWidthOffset, 0), "no pixels"});
  cases.push_back({"size", withWord(raster_format::kHeightOffset, 0x10000000), "above the limit"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    WriteFile(folder / "in.ras", c.bytes);
    const RunResult toFile = RunImporter({folder / "in.ras"});
    EXPECT_EQ(toFile.exitCode, 1);
    EXPECT_TRUE(IsOneErrorLine(toFile.err, folder / "in.ras", c.cause));
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"in.ras"});
    const RunResult toStdout = RunImporter({"--to=pnm", "-o", "-", folder / "in.ras"});
    EXPECT_EQ(toStdout.exitCode, 1);
    EXPECT_EQ(toStdout.out, "");
    const RunResult toPnm = RunImporter({"--to=pnm", folder / "in.ras"});
    EXPECT_EQ(toPnm.exitCode, 1);
    EXPECT_TRUE(IsOneErrorLine(toPnm.err, folder / "in.ras", c.cause));
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"in.ras"});
  }
}

// A file cut short far into its rows, after much of the output was written on its way to the
// file: still one line, and no file.
TEST(Importer, AFileCutShortAfterManyRowsLeavesNoOutput) {
  const TempFolder folder;
  const std::vector<uint8_t> whole = ColourCase("", 24, 1000, 400, 1, Shade).file.Bytes();
  WriteFile(folder / "cut.ras",
            std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() * 4 / 5));
  for (const char* format : {"--to=pnm", "--to=png"}) {
    SCOPED_TRACE(format);
    const RunResult run = RunImporter({format, folder / "cut.ras"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(
        IsOneErrorLine(run.err, folder / "cut.ras", "the image data ends in row 320 of 400"))
        << run.err;
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"cut.ras"});
  }
}

TEST(Importer, ExistingFilesAreReplacedOnlyWithForceAndClashesFailAlone) {
  const TempFolder folder;
  const std::vector<uint8_t> raster = IndexedCase("", 1, 8, 2, 1, {}, Checks).file.Bytes();
  WriteFile(folder / "a.ras", raster);
  WriteFile(folder / "a.pic", raster);
  WriteFile(folder / "b.ras", raster);
  WriteFile(folder / "b.png", BytesOf("precious"));
  const RunResult run = RunImporter({folder / "a.ras", folder / "a.pic", folder / "b.ras"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "rasterimport: " + folder / "a.ras" + ": would write " + folder / "a.png" +
                         ", as " + folder / "a.pic" + " would too; neither is written\n" +
                         "rasterimport: " + folder / "a.pic" + ": would write " + folder / "a.png" +
                         ", as " + folder / "a.ras" + " would too; neither is written\n" +
                         "rasterimport: " + folder / "b.ras" + ": " + folder / "b.png" +
                         " exists (use -f to replace it)\n" +
                         "rasterimport: 3 of 3 inputs failed\n");
  EXPECT_EQ(ReadFile(folder / "b.png"), BytesOf("precious"));
  EXPECT_EQ(RunImporter({"-f", folder / "b.ras", folder / "a.ras"}).exitCode, 0);
  EXPECT_NE(ReadFile(folder / "b.png"), BytesOf("precious"));
  EXPECT_EQ(folder.Names(),
            (std::vector<std::string>{"a.pic", "a.png", "a.ras", "b.png", "b.ras"}));
}

// A producer that keeps its pipe open after the file (a program that goes on running) has the
// picture written as soon as its last row is there. Bytes after the last row are looked for only
// where that cannot wait: --info does not tell them on a pipe.
TEST(Importer, AFileOnAPipeThatStaysOpenIsWrittenWhenItIsComplete) {
  const TempFolder folder;
  RasterFixture raster = ColourCase("", 24, 6, 3, 2, Shade).file;
  WriteFile(folder / "c.ras", raster.Bytes());
  raster.data.insert(raster.data.end(), {1, 2, 3});
  WriteFile(folder / "extra.ras", raster.Bytes());
  ASSERT_EQ(RunImporter({"-q", folder / "c.ras"}).exitCode, 0);
  ASSERT_EQ(RunImporter({"-q", "--to=pnm", folder / "c.ras"}).exitCode, 0);
  // What --info says of each file, as a line of standard input's.
  auto infoOf = [&](const std::string& name) {
    const std::string said = RunImporter({"--info", folder / name}).out;
    return BytesOf("-" + said.substr((folder / name).size()));
  };
  const std::vector<uint8_t> info = infoOf("c.ras");
  std::vector<uint8_t> extraInfo = infoOf("extra.ras");
  const std::string oddity = "bytes after the last row\n";
  ASSERT_TRUE(std::string(extraInfo.begin(), extraInfo.end()).ends_with(oddity));
  extraInfo.resize(extraInfo.size() - oddity.size());
  extraInfo.insert(extraInfo.end(), {'n', 'o', 'n', 'e', '\n'});
  const struct {
    const char* name;
    const char* input;
    std::vector<std::string> arguments;
    std::string file;  // what it writes; empty: standard output
    std::vector<uint8_t> expected;
  } cases[] = {
      {"PNG file",
       "c.ras",
       {"-q", "-o", folder / "p.png", "-"},
       folder / "p.png",
       ReadFile(folder / "c.png")},
      {"PNM file",
       "c.ras",
       {"-q", "-o", folder / "p.pnm", "-"},
       folder / "p.pnm",
       ReadFile(folder / "c.pnm")},
      {"standard output", "c.ras", {"-q", "-o", "-", "-"}, "", ReadFile(folder / "c.png")},
      {"--info", "c.ras", {"--info", "-"}, "", info},
      {"--info of bytes after the last row", "extra.ras", {"--info", "-"}, "", extraInfo},
  };
  RunOptions importer;
  importer.program = RASTERIMPORT_PROGRAM;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeldInputRun held =
        RunWithInputHeldOpen(c.arguments, ReadFile(folder / c.input), importer);
    EXPECT_TRUE(held.finishedWhileOpen);
    EXPECT_EQ(held.run.exitCode, 0) << held.run.err;
    EXPECT_EQ(c.file.empty() ? held.run.outBytes() : ReadFile(c.file), c.expected);
  }
}

TEST(Importer, LimitsRefuseWithOneLine) {
  const TempFolder folder;
  WriteFile(folder / "big.ras", ColourCase("", 24, 300, 300, 1, Shade).file.Bytes());
  RunResult run = RunImporter({"--max-pixels", "89999", folder / "big.ras"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(run.err, folder / "big.ras", "above the limit of 89999 pixels"));
  // --info walks every row: it keeps the limit too, with the import's line, and tells nothing
  // else. A header of 2^29 rows, which would take many seconds to walk, is refused at once.
  const RunResult info = RunImporter({"--info", "--max-pixels", "89999", folder / "big.ras"});
  EXPECT_EQ(info.exitCode, 1);
  EXPECT_EQ(info.err, run.err);
  EXPECT_EQ(info.out, "");
  RasterFixture tall = IndexedCase("", 8, 1, 1, 2, {}, Checks).file;
  tall.height = 1u << 29;
  WriteFile(folder / "tall.ras", tall.Bytes());
  EXPECT_TRUE(IsOneErrorLine(RunImporter({"--info", folder / "tall.ras"}).err, folder / "tall.ras",
                             "1 x 536870912 pixels is above the limit of 268435456 pixels"));
  std::filesystem::remove(folder / "tall.ras");
  // The program's own share of the budget leaves too little for the picture.
  run = RunImporter({"--max-memory", "17M", folder / "big.ras"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(run.err, folder / "big.ras", "of memory; --max-memory allows"));
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"big.ras"});
}

// A file is written from the rows as they come, which takes a row's memory and the writer's; what
// goes to standard output is read whole first, which takes the picture's.
TEST(Importer, FilesTakeTheMemoryOfRowsAndStandardOutputThatOfThePicture) {
  const TempFolder folder;
  WriteFile(folder / "tall.ras", ColourCase("", 24, 3000, 1000, 1, Shade).file.Bytes());
  for (const char* format : {"--to=png", "--to=pnm"}) {
    SCOPED_TRACE(format);
    const RunResult file =
        RunImporter({"-q", "-f", format, "--max-memory", "20M", folder / "tall.ras"});
    EXPECT_EQ(file.exitCode, 0) << file.err;
    const RunResult whole =
        RunImporter({"-q", format, "--max-memory", "20M", "-o", "-", folder / "tall.ras"});
    EXPECT_EQ(whole.exitCode, 1);
    EXPECT_TRUE(IsOneErrorLine(whole.err, folder / "tall.ras", "of memory; --max-memory allows"))
        << whole.err;
  }
  // The writer's rows count too, to a file and to standard output alike: beside the 2.5 MiB that
  // an import holds anyway, a row of 3 MB fits 24M's 8 MiB, but not with the writer's three bytes
  // of samples a pixel (PNM) or its and libpng's rows (PNG).
  WriteFile(folder / "wide.ras", ColourCase("", 24, 1000000, 1, 1, Shade).file.Bytes());
  for (const char* format : {"--to=png", "--to=pnm"})
    for (const bool toStandardOutput : {false, true}) {
      SCOPED_TRACE(std::string(format) + (toStandardOutput ? " to standard output" : " to a file"));
      std::vector<std::string> arguments = {"-q", "-f", format, "--max-memory=24M"};
      if (toStandardOutput) arguments.insert(arguments.end(), {"-o", "-"});
      arguments.push_back(folder / "wide.ras");
      const RunResult refused = RunImporter(arguments);
      EXPECT_EQ(refused.exitCode, 1);
      EXPECT_TRUE(
          IsOneErrorLine(refused.err, folder / "wide.ras", "of memory; --max-memory allows"))
          << refused.err;
      EXPECT_TRUE(refused.out.empty());
      EXPECT_FALSE(Exists(folder / "wide.png") || Exists(folder / "wide.pnm"));
      arguments[3] = "--max-memory=40M";
      const RunResult fits = RunImporter(arguments);
      EXPECT_EQ(fits.exitCode, 0) << fits.err;
      std::filesystem::remove(folder / "wide.png");
      std::filesystem::remove(folder / "wide.pnm");
    }
}

// rasterexport takes raster files as it takes pictures, and writes them anew: encoded, with the
// encoded size in the length field, whatever type and length field they came with.
TEST(ExporterOfRasFiles, ReEncodesWhatAnotherToolWrote) {
  const TempFolder folder;
  struct Case {
    RasterCase raster;
    uint32_t depth;
  };
  Case cases[] = {
      {ColourCase("standard, depth 24", 24, 9, 4, 1, Shade), 24},
      {ColourCase("red first, depth 24", 24, 4, 4, 3, Shade), 24},
      {WithColourMap(ColourCase("depth 24, a map passed over", 24, 3, 2, 2, Shade),
                     Colours({Color(1, 2, 3)})),
       24},
      {ColourCase("depth 32", 32, 5, 3, 1, Shade), 24},
      {ColourCase("depth 32, padding last", 32, 5, 3, 2, Shade, true), 24},
      {IndexedCase("depth 8, map", 8, 7, 3, 0, Colours({kBlack, Color(5, 6, 7)}), Checks), 8},
      {IndexedCase("depth 1", 1, 12, 2, 2, {}, Checks), 1},
      // Through the filter's conversion of 4-bit bitmaps to 8 bits.
      {IndexedCase("depth 4, map", 4, 7, 3, 2, Colours({Color(200, 9, 9), kWhite, kBlack}),
                   [](uint32_t y, uint32_t x) { return static_cast<uint8_t>((x + y) % 3); }),
       8},
      {IndexedCase("depth 4, greys", 4, 5, 2, 1, {},
                   [](uint32_t y, uint32_t x) { return static_cast<uint8_t>(x * 3 + y); }),
       8},
  };
  cases[1].raster.file.length = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raster.name);
    WriteFile(folder / "old.ras", c.raster.file.Bytes());
    const RunResult run = RunExporter({"-q", "-f", "-o", folder / "new.ras", folder / "old.ras"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const RasterReadResult read = ReadRaster(ReadFile(folder / "new.ras"), true);
    ASSERT_TRUE(read.image) << read.error;
    EXPECT_EQ(read.image->header.type, 2u);
    EXPECT_EQ(read.image->header.depth, c.depth);
    const RunResult back = RunImporter({"-q", "-f", "-o", folder / "new.ppm", folder / "new.ras"});
    ASSERT_EQ(back.exitCode, 0) << back.err;
    EXPECT_EQ(CompareRows(ParseNetpbm(ReadFile(folder / "new.ppm")), Opaque(c.raster.colours), 0),
              "");
  }
  RasterFixture tiff = ColourCase("", 24, 2, 2, 1, Shade).file;
  tiff.type = 4;
  WriteFile(folder / "tiff.ras", tiff.Bytes());
  const RunResult refused = RunExporter({"-o", folder / "new-tiff.ras", folder / "tiff.ras"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err,
            "rasterexport: " + folder / "tiff.ras" + ": type 4 (TIFF) is not supported\n");
  EXPECT_FALSE(Exists(folder / "new-tiff.ras"));
  // Its default output would be the input itself.
  const std::string self = RunExporter({folder / "old.ras"}).err;
  EXPECT_NE(self.find(": the output " + folder / "old.ras" + " is the input itself\n"),
            std::string::npos)
      << self;
}

}  // namespace
