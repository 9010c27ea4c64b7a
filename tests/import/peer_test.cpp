// Raster files written at test time by tools we did not write, read back by the import module to
// the pixels those tools were given; and files of kinds that no tool we know writes, made here,
// read by tools we did not write as well as by the import module. A test whose tool is not
// installed is skipped; scripts/setup installs them all.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/foreign_pictures.h"
#include "tests/cli/picture_files.h"
#include "tests/import/import_support.h"
#include "tests/support/fixtures.h"

namespace {

bool Succeeds(const std::string& command) {
  return std::system(("(" + command + ") 2>/dev/null").c_str()) == 0;
}

// ImageMagick as Debian installs it: /usr/local/bin/convert may be something else.
constexpr const char* kImageMagick = "/usr/bin/convert";

bool Installed(const std::string& tool) {
  if (tool == "imagemagick")
    return Succeeds(std::string(kImageMagick) + " -version | grep -q ImageMagick");
  if (tool == "graphicsmagick") return Succeeds("gm -version >/dev/null");
  return Succeeds("command -v " + tool + " >/dev/null");
}

// What a tool is given: a file in a format it reads, and the colours (and opacity) it shows.
struct Input {
  std::string extension;
  std::vector<uint8_t> bytes;
  RgbaRows colours;
  std::vector<std::vector<uint8_t>> opacity;  // empty without alpha
};

uint8_t Level(uint32_t y, uint32_t x) {
  return static_cast<uint8_t>(x * 29 + y * 71 + (x * y) % 7);
}

bool Ink(uint32_t y, uint32_t x) {
  return (x * 3 + y * 5 + x / 3) % 7 < 3;
}

std::vector<uint8_t> PnmHeader(const char* magic, uint32_t width, uint32_t height, bool maxval) {
  const std::string text = std::string(magic) + "\n" + std::to_string(width) + " " +
                           std::to_string(height) + "\n" + (maxval ? "255\n" : "");
  return BytesOf(text);
}

Input BlackAndWhitePbm(uint32_t width, uint32_t height) {
  Input input{".pbm", PnmHeader("P4", width, height, false), {}, {}};
  const size_t rowBytes = (width + 7) / 8;
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row(rowBytes, 0);
    std::vector<Rgba> colours;
    for (uint32_t x = 0; x < width; ++x) {
      if (Ink(y, x)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      colours.push_back(Ink(y, x) ? Color(0, 0, 0) : Color(255, 255, 255));
    }
    input.bytes.insert(input.bytes.end(), row.begin(), row.end());
    input.colours.push_back(colours);
  }
  return input;
}

Input GreyPgm(uint32_t width, uint32_t height) {
  Input input{".pgm", PnmHeader("P5", width, height, true), {}, {}};
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<Rgba> colours;
    for (uint32_t x = 0; x < width; ++x) {
      input.bytes.push_back(Level(y, x));
      colours.emplace_back(Level(y, x), Level(y, x), Level(y, x));
    }
    input.colours.push_back(colours);
  }
  return input;
}

// `fewColours`: at most 12 colours, which pnmtorast writes with a colour map; otherwise every
// pixel has a colour of its own.
Input ColourPpm(uint32_t width, uint32_t height, bool fewColours) {
  Input input{".ppm", PnmHeader("P6", width, height, true), {}, {}};
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<Rgba> colours;
    for (uint32_t x = 0; x < width; ++x) {
      const Color c = fewColours ? Color(static_cast<uint8_t>(40 * ((x + y) % 4)), 200,
                                         static_cast<uint8_t>(60 * ((x * y) % 3)))
                                 : Color(static_cast<uint8_t>(y * width + x),
                                         static_cast<uint8_t>((y * width + x) >> 8), Level(y, x));
      input.bytes.insert(input.bytes.end(), {c.GetRed(), c.GetGreen(), c.GetBlue()});
      colours.push_back(c);
    }
    input.colours.push_back(colours);
  }
  return input;
}

Input FromPng(const PngPicture& picture) {
  Input input{".png", EncodePng(picture), ColoursOf(picture), {}};
  if (picture.colorType == PNG_COLOR_TYPE_RGBA) {
    for (uint32_t y = 0; y < picture.height; ++y) {
      std::vector<uint8_t> row;
      for (uint32_t x = 0; x < picture.width; ++x)
        row.push_back(picture.samples[(size_t{y} * picture.width + x) * 4 + 3]);
      input.opacity.push_back(row);
    }
  }
  return input;
}

// A 1-bit palette PNG of black and white: ImageMagick writes that as depth 1.
Input BlackAndWhitePng(uint32_t width, uint32_t height) {
  PngPicture picture = PalettePng(width, height, 1, 2);
  picture.palette = {Color(0, 0, 0), Color(255, 255, 255)};
  return FromPng(picture);
}

struct PeerCase {
  const char* name;
  const char* tool;
  // The command, given the input and output paths.
  std::function<std::string(const std::string&, const std::string&)> command;
  std::function<Input(uint32_t, uint32_t)> input;
  uint32_t depth;
  uint32_t type;
  std::vector<uint32_t> widths;
};

std::string ImageMagick(const std::string& in, const std::string& out) {
  return std::string(kImageMagick) + " '" + in + "' 'RAS:" + out + "'";
}
std::string GraphicsMagick(const std::string& in, const std::string& out) {
  return "gm convert '" + in + "' 'RAS:" + out + "'";
}
auto Pnmtorast(const char* flag) {
  return [flag](const std::string& in, const std::string& out) {
    return std::string("pnmtorast ") + flag + " '" + in + "' >'" + out + "'";
  };
}

std::vector<PeerCase> PeerCases() {
  const std::vector<uint32_t> widths = {1, 2, 7, 10, 17, 33};
  // pnmtorast loses the pixels of a partial last byte of depth-1 rows: whole bytes only.
  const std::vector<uint32_t> byteWidths = {8, 16, 24, 40};
  auto rgba = [](uint32_t w, uint32_t h) {
    return FromPng(ColourPng(w, h, PNG_COLOR_TYPE_RGBA, 8));
  };
  auto greyPng = [](uint32_t w, uint32_t h) { return FromPng(GreyPng(w, h, 8)); };
  auto palettePng = [](uint32_t w, uint32_t h) { return FromPng(PalettePng(w, h, 8, 20)); };
  auto few = [](uint32_t w, uint32_t h) { return ColourPpm(w, h, true); };
  // More than 256 colours, which pnmtorast writes at depth 24.
  auto many = [](uint32_t w, uint32_t h) { return ColourPpm(w, h + 300 / w, false); };
  return {
      {"pnmtorast -rle, PBM", "pnmtorast", Pnmtorast("-rle"), BlackAndWhitePbm, 1, 2, byteWidths},
      {"pnmtorast -standard, PBM", "pnmtorast", Pnmtorast("-standard"), BlackAndWhitePbm, 1, 1,
       byteWidths},
      {"pnmtorast -rle, PGM", "pnmtorast", Pnmtorast("-rle"), GreyPgm, 8, 2, widths},
      {"pnmtorast -standard, PGM", "pnmtorast", Pnmtorast("-standard"), GreyPgm, 8, 1, widths},
      {"pnmtorast -rle, PPM of few colours", "pnmtorast", Pnmtorast("-rle"), few, 8, 2, widths},
      {"pnmtorast -rle, PPM", "pnmtorast", Pnmtorast("-rle"), many, 24, 1, widths},
      {"pnmtorast -standard, PPM", "pnmtorast", Pnmtorast("-standard"), many, 24, 1, widths},
      {"ImageMagick, black and white PNG", "imagemagick", ImageMagick, BlackAndWhitePng, 1, 1,
       widths},
      {"ImageMagick, palette PNG", "imagemagick", ImageMagick, palettePng, 8, 1, widths},
      {"ImageMagick, PPM", "imagemagick", ImageMagick, many, 24, 3, widths},
      {"ImageMagick, RGBA PNG", "imagemagick", ImageMagick, rgba, 32, 3, widths},
      {"GraphicsMagick, PBM", "graphicsmagick", GraphicsMagick, BlackAndWhitePbm, 1, 1, widths},
      {"GraphicsMagick, grey PNG", "graphicsmagick", GraphicsMagick, greyPng, 8, 1, widths},
      {"GraphicsMagick, PPM", "graphicsmagick", GraphicsMagick, many, 24, 3, widths},
      {"GraphicsMagick, RGBA PNG", "graphicsmagick", GraphicsMagick, rgba, 32, 3, widths},
  };
}

void PrintTo(const PeerCase& c, std::ostream* out) {
  *out << c.name;
}

class Peer : public testing::TestWithParam<PeerCase> {};

TEST_P(Peer, FileReadsBackToThePixelsTheToolWasGiven) {
  const PeerCase& c = GetParam();
  if (!Installed(c.tool)) GTEST_SKIP() << c.tool << " is not installed (scripts/setup installs it)";
  for (const uint32_t width : c.widths) {
    SCOPED_TRACE("width " + std::to_string(width));
    const Input input = c.input(width, 3);
    const std::string in = TempPath("peer" + input.extension), out = TempPath("peer.ras");
    WriteFile(in, input.bytes);
    ASSERT_TRUE(Succeeds(c.command(in, out))) << c.command(in, out);
    const std::vector<uint8_t> file = ReadFile(out);
    std::remove(in.c_str());
    std::remove(out.c_str());

    const ImportOutcome got = Import(file, {.readAlpha = !input.opacity.empty()});
    ASSERT_TRUE(got.answer) << got.report.reason;
    EXPECT_EQ(got.report.depth, c.depth);
    EXPECT_EQ(got.report.type, c.type);
    EXPECT_EQ(got.report.oddities, 0u);
    EXPECT_EQ(CompareRows(RowsOf(BitmapOf(got.graphic)), input.colours), "");
    if (input.opacity.empty()) continue;
    const Bitmap alpha = AlphaOf(got.graphic);
    ASSERT_FALSE(alpha.IsEmpty());
    for (uint32_t y = 0; y < alpha.GetHeight(); ++y)
      for (uint32_t x = 0; x < alpha.GetWidth(); ++x)
        ASSERT_EQ(alpha.GetPixel(y, x).GetIndex(), input.opacity[y][x]) << x << "," << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, Peer, testing::ValuesIn(PeerCases()),
                         [](const testing::TestParamInfo<PeerCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// Files of the kinds that other tools read and none writes (depth 4, a colour map on depth 24,
// depth 32 with its padding after the colour), made by hand: Pillow and ffmpeg each read the file
// to our pixels, or differ from them or refuse it where they are known to. They disagree with each
// other on depth 32, each reading the padding always on one side.
enum class Verdict { Agrees, Differs, Refuses };

struct HandMadeCase {
  const char* name;
  RasterFixture file;
  Verdict pillow;
  Verdict ffmpeg;
};

// Depth 4 rows of the map's indices, packed two to a byte and padded to an even count.
std::vector<uint8_t> Nibbles(uint32_t width, uint32_t height) {
  const size_t rowLength = ((4 * size_t{width} + 15) / 16) * 2;
  std::vector<uint8_t> data(rowLength * height, 0);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      data[y * rowLength + x / 2] |=
          static_cast<uint8_t>(((x * 5 + y * 3) % 16) << (x % 2 ? 0 : 4));
  return data;
}

// Depth 32 pixels of varied colours, blue first, and a padding byte of 0 before or after each.
std::vector<uint8_t> PaddedPixels(uint32_t width, uint32_t height, bool paddingLast) {
  std::vector<uint8_t> data;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (!paddingLast) data.push_back(0);
      data.insert(data.end(), {Level(y, x), static_cast<uint8_t>(x * 50 + y),
                               static_cast<uint8_t>(200 - y * 40 - x)});
      if (paddingLast) data.push_back(0);
    }
  }
  return data;
}

std::vector<HandMadeCase> HandMadeCases() {
  std::vector<Color> sixteen;
  for (int i = 0; i < 16; ++i)
    sixteen.emplace_back(static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 9),
                         static_cast<uint8_t>(i * 37));
  const std::vector<uint8_t> map = PlanesOf(sixteen);
  const std::vector<uint8_t> pastTwo = PlanesOf({Color(10, 40, 70), Color(20, 50, 80)});
  // Rows of 5 pixels of depth 4, 3 bytes and a pad: literals, a run over a whole row, an escaped
  // marker, and bits after the last pixel that are set.
  const std::vector<uint8_t> encodedNibbles = {0x12, 0x34, 0x50, 0,    0x80, 3,
                                               0x6A, 0x80, 0,    0x70, 0x0F, 0};
  // Two rows of two pixels, the padding 7: a run across the rows and an escaped marker.
  const std::vector<uint8_t> encodedPadded = {0x11, 0x22, 0x33, 7,    0x44, 0x55, 0x80,
                                              5,    7,    0x66, 0x80, 0,    7,    7};
  return {
      {"depth 4, a map of 16 entries, odd width",
       {.width = 5,
        .height = 3,
        .depth = 4,
        .type = 1,
        .mapType = 1,
        .map = map,
        .data = Nibbles(5, 3)},
       Verdict::Agrees,
       Verdict::Agrees},
      // Pillow does not pass over the pad byte of encoded rows, so it shears rows of an odd byte
      // count; rows of an even count it reads as we do.
      {"depth 4, a map of 16 entries, encoded, odd width",
       {.width = 5,
        .height = 3,
        .depth = 4,
        .type = 2,
        .mapType = 1,
        .map = map,
        .data = encodedNibbles},
       Verdict::Differs,
       Verdict::Agrees},
      {"depth 4, a map of 16 entries, encoded",
       {.width = 4,
        .height = 3,
        .depth = 4,
        .type = 2,
        .mapType = 1,
        .map = map,
        .data = {0x12, 0x80, 0, 0x80, 3, 0x6A}},
       Verdict::Agrees,
       Verdict::Agrees},
      {"depth 4 without a map: the 16 greys",
       {.width = 6, .height = 2, .depth = 4, .type = 1, .data = Nibbles(6, 2)},
       Verdict::Agrees,
       Verdict::Refuses},
      // Pillow shows indices past the map as greys.
      {"depth 4, indices past a map of two entries",
       {.width = 4,
        .height = 1,
        .depth = 4,
        .type = 1,
        .mapType = 1,
        .map = pastTwo,
        .data = {0x01, 0x92}},
       Verdict::Differs,
       Verdict::Agrees},
      {"depth 24, a colour map passed over",
       {.width = 3,
        .height = 2,
        .depth = 24,
        .type = 1,
        .mapType = 1,
        .map = pastTwo,
        .data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0}},
       Verdict::Refuses,
       Verdict::Agrees},
      {"depth 32, blue green red then padding",
       {.width = 3, .height = 2, .depth = 32, .type = 1, .data = PaddedPixels(3, 2, true)},
       Verdict::Agrees,
       Verdict::Differs},
      {"depth 32, blue green red then padding, encoded",
       {.width = 2, .height = 2, .depth = 32, .type = 2, .data = encodedPadded},
       Verdict::Agrees,
       Verdict::Differs},
      {"depth 32, padding then blue green red",
       {.width = 3, .height = 2, .depth = 32, .type = 1, .data = PaddedPixels(3, 2, false)},
       Verdict::Differs,
       Verdict::Agrees},
  };
}

// What a peer made of a file: its pixels, or nothing where it refused the file.
std::optional<RgbaRows> DecodedFile(const std::string& ppm) {
  std::FILE* file = std::fopen(ppm.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::fclose(file);
  return ParseNetpbm(ReadFile(ppm));
}

TEST(PeersRead, HandMadeFilesAsTheImportDoes) {
  const bool pillow = Succeeds("/usr/bin/python3 -c 'import PIL'");
  const bool ffmpeg = Installed("ffmpeg");
  if (!pillow && !ffmpeg)
    GTEST_SKIP() << "neither Pillow nor ffmpeg is installed (scripts/setup installs them)";
  const std::vector<HandMadeCase> cases = HandMadeCases();
  std::vector<std::string> files;
  std::string names;
  for (size_t i = 0; i < cases.size(); ++i) {
    files.push_back(TempPath("hand-made-" + std::to_string(i) + ".ras"));
    WriteFile(files.back(), cases[i].file.Bytes());
    names += " '" + files.back() + "'";
  }
  // Pillow decodes them all in one process; each tool finds the format from the file.
  if (pillow) Succeeds("/usr/bin/python3 " PILLOW_DECODER + names);
  for (size_t i = 0; i < cases.size(); ++i) {
    const HandMadeCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const ImportOutcome ours = Import(c.file.Bytes());
    ASSERT_TRUE(ours.answer) << ours.report.reason;
    const RgbaRows pixels = RowsOf(ours.graphic);
    const auto judge = [&](const char* tool, Verdict expected, const std::optional<RgbaRows>& got) {
      SCOPED_TRACE(tool);
      if (expected == Verdict::Refuses) {
        EXPECT_FALSE(got.has_value());
        return;
      }
      ASSERT_TRUE(got.has_value()) << "refused the file";
      EXPECT_EQ(CompareRows(pixels, *got, 0).empty(), expected == Verdict::Agrees)
          << CompareRows(pixels, *got, 0);
    };
    if (pillow) judge("Pillow", c.pillow, DecodedFile(files[i] + ".pillow.ppm"));
    if (ffmpeg) {
      const std::string ppm = files[i] + ".ffmpeg.ppm";
      const bool read = Succeeds("ffmpeg -v error -nostdin -y -i '" + files[i] +
                                 "' -frames:v 1 -pix_fmt rgb24 -c:v ppm -f image2 '" + ppm + "'");
      judge("ffmpeg", c.ffmpeg, read ? DecodedFile(ppm) : std::nullopt);
      std::remove(ppm.c_str());
    }
    for (const char* suffix : {"", ".pillow.ppm", ".pillow.err"})
      std::remove((files[i] + suffix).c_str());
  }
}

}  // namespace
