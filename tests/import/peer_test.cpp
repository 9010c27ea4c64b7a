// Raster files written at test time by tools we did not write, read back by the import module to
// the pixels those tools were given. A test whose tool is not installed is skipped; scripts/setup
// installs them all.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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
  ColourRows colours;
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
    std::vector<Color> colours;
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
    std::vector<Color> colours;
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
    std::vector<Color> colours;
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
    EXPECT_EQ(CompareColours(BitmapOf(got.graphic), input.colours), "");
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

}  // namespace
