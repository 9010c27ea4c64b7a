// The new readers on files no encoder writes: BMP and PAM corner cases built byte by byte, hostile
// headers of every format, files cut at every length and files with flipped bytes. Each must
// give a picture or one line saying why not; the sanitize preset catches any stray access.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/readers/picture_reader.h"
#include "tests/cli/foreign_pictures.h"
#include "tests/cli/picture_files.h"
#include "tests/cli/run_program.h"
#include "tests/support/fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string ReadError(const Bytes& bytes, const ReadOptions& options = {}) {
  try {
    ReadPictureFromMemory(bytes, options);
  } catch (const PictureError& error) {
    return error.what();
  }
  return "(read without error)";
}

void Put16(Bytes& bytes, size_t at, uint32_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(Bytes& bytes, size_t at, uint32_t value) {
  Put16(bytes, at, value & 0xFFFF);
  Put16(bytes, at + 2, value >> 16);
}

// A BMP as a writer lays it out: file header, info header, bit field masks (after a 40-byte
// header), palette, pixels.
struct BmpFields {
  int32_t width = 0;
  int32_t height = 0;
  uint16_t bitCount = 24;
  uint32_t compression = 0;
  uint32_t headerSize = 40;
  std::vector<uint32_t> masks;  // in the header from 52 bytes on, after it for 40
  std::vector<Color> palette;
  uint32_t paletteEntries = 0;  // the header's count; 0 for all
  Bytes pixels;
  uint16_t planes = 1;
  int32_t offsetShift = 0;  // added to the correct offset of the pixels
};

BmpFields Fields(int32_t width, int32_t height, uint16_t bitCount, uint32_t compression = 0) {
  BmpFields fields;
  fields.width = width, fields.height = height, fields.bitCount = bitCount;
  fields.compression = compression;
  return fields;
}

Bytes MakeBmp(const BmpFields& fields) {
  const bool masksAfter = fields.headerSize == 40 && !fields.masks.empty();
  const size_t entrySize = fields.headerSize == 12 ? 3 : 4;
  const size_t offset = 14 + fields.headerSize + (masksAfter ? 4 * fields.masks.size() : 0) +
                        entrySize * fields.palette.size();
  Bytes bytes(offset, 0);
  bytes[0] = 'B', bytes[1] = 'M';
  Put32(bytes, 2, static_cast<uint32_t>(offset + fields.pixels.size()));
  Put32(bytes, 10, static_cast<uint32_t>(static_cast<int32_t>(offset) + fields.offsetShift));
  Put32(bytes, 14, fields.headerSize);
  size_t at = 14 + fields.headerSize;
  if (fields.headerSize == 12) {
    Put16(bytes, 18, static_cast<uint32_t>(fields.width));
    Put16(bytes, 20, static_cast<uint32_t>(fields.height));
    Put16(bytes, 22, fields.planes);
    Put16(bytes, 24, fields.bitCount);
  } else {
    Put32(bytes, 18, static_cast<uint32_t>(fields.width));
    Put32(bytes, 22, static_cast<uint32_t>(fields.height));
    Put16(bytes, 26, fields.planes);
    Put16(bytes, 28, fields.bitCount);
    Put32(bytes, 30, fields.compression);
    Put32(bytes, 46,
          fields.paletteEntries != 0 ? fields.paletteEntries
                                     : static_cast<uint32_t>(fields.palette.size()));
    for (size_t i = 0; i < fields.masks.size(); ++i) {
      if (masksAfter) {
        Put32(bytes, at, fields.masks[i]);
        at += 4;
      } else {
        Put32(bytes, 54 + 4 * i, fields.masks[i]);
      }
    }
  }
  for (const Color& c : fields.palette) {
    bytes[at] = c.GetBlue(), bytes[at + 1] = c.GetGreen(), bytes[at + 2] = c.GetRed();
    at += entrySize;
  }
  bytes.insert(bytes.end(), fields.pixels.begin(), fields.pixels.end());
  return bytes;
}

const std::vector<Color> kFourColours = {Color(0, 0, 0), Color(255, 0, 0), Color(0, 255, 0),
                                         Color(0, 0, 255)};

// A 5 x 3 RLE4 picture that uses every command: a run, an end of row, a stretch stored as it
// is, a jump, and the end of the picture. Pixels no command reaches keep index 0.
BmpFields Rle4Fields() {
  BmpFields fields = Fields(5, 3, 4, 2);
  fields.palette = kFourColours;
  fields.pixels = {5, 0x12, 0,    0,     // bottom row: 1 2 1 2 1
                   0, 3,    0x30, 0x10,  // middle row: 3 0 1, stored as it is
                   0, 2,    1,    1,     // one right, one up: top row, column 4
                   1, 0x30, 0,    1};    // 3 there, and the end
  return fields;
}

struct GoodBmp {
  const char* name;
  BmpFields fields;
  uint16_t bitCount;
  bool hasAlpha;
  RgbaRows expected;
};

Rgba Opaque(const Color& c) {
  return Rgba{c.GetRed(), c.GetGreen(), c.GetBlue(), 255};
}

std::vector<GoodBmp> GoodBmps() {
  const Rgba k = Opaque(kFourColours[0]), r = Opaque(kFourColours[1]), g = Opaque(kFourColours[2]),
             b = Opaque(kFourColours[3]);
  BmpFields topDown = Fields(2, -2, 24);
  topDown.pixels = {0,   0, 255, 0, 255, 0, 0, 0,   // red, green, padding
                    255, 0, 0,   0, 0,   0, 0, 0};  // blue, black, padding
  BmpFields plain32 = Fields(2, 1, 32);
  plain32.pixels = {1, 2, 3, 0x80, 4, 5, 6, 0x00};  // the fourth byte is not alpha here
  BmpFields alpha32 = Fields(2, 1, 32, 3);
  alpha32.headerSize = 124;
  alpha32.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  alpha32.pixels = {1, 2, 3, 0x80, 4, 5, 6, 0xFF};
  BmpFields maskUnused = alpha32;
  maskUnused.compression = 0;  // the header's masks count only for bit fields
  BmpFields fields565 = Fields(2, 1, 16, 3);
  fields565.masks = {0xF800, 0x07E0, 0x001F};
  fields565.pixels = {0x00, 0xF8, 0xE0, 0x07};  // pure red, pure green
  BmpFields short8 = Fields(3, 1, 8);
  short8.paletteEntries = 2;
  short8.palette = {Color(9, 9, 9), Color(200, 100, 50)};
  short8.pixels = {1, 5, 0, 0};  // index 5 has no colour: black
  return {
      {"RLE4 with every command",
       Rle4Fields(),
       4,
       false,
       {{k, k, k, k, b}, {b, k, r, k, k}, {r, g, r, g, r}}},
      {"24 bits top to bottom", topDown, 24, false, {{r, g}, {b, k}}},
      {"32 bits without an alpha mask",
       plain32,
       24,
       false,
       {{Rgba{3, 2, 1, 255}, Rgba{6, 5, 4, 255}}}},
      {"32 bits with an alpha mask",
       alpha32,
       32,
       true,
       {{Rgba{3, 2, 1, 0x80}, Rgba{6, 5, 4, 255}}}},
      {"32 plain bits beside an alpha mask",
       maskUnused,
       24,
       false,
       {{Rgba{3, 2, 1, 255}, Rgba{6, 5, 4, 255}}}},
      {"5-6-5 bit fields after a 40-byte header", fields565, 24, false, {{r, g}}},
      {"index past a short palette",
       short8,
       8,
       false,
       {{Rgba{200, 100, 50, 255}, k, Rgba{9, 9, 9, 255}}}},
  };
}

TEST(BmpReader, CornerCasesByHandMatchTheirPixelsAndImageMagick) {
  for (const GoodBmp& c : GoodBmps()) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = MakeBmp(c.fields);
    Graphic graphic;
    ASSERT_NO_THROW(graphic = ReadPictureFromMemory(bytes)) << ReadError(bytes);
    const BitmapEx picture =
        graphic.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false));
    EXPECT_EQ(picture.GetBitmap(nullptr).GetBitCount(), c.bitCount);
    EXPECT_EQ(picture.HasAlpha(), c.hasAlpha);
    EXPECT_EQ(CompareRows(RowsOf(picture), c.expected, 0), "");
    const TempFolder folder;
    WriteFile(folder / "in.bmp", bytes);
    // ImageMagick shows indices past the palette in its first colour, and keeps the 32-bit
    // padding byte as alpha when there is no mask: those two are ours alone.
    const std::string name = c.name;
    if (name.find("short") == std::string::npos && name.find("without") == std::string::npos) {
      EXPECT_EQ(CompareRows(RowsOf(picture), DecodeWithImageMagick(folder / "in.bmp"), 0), "");
    }
  }
}

struct BadCase {
  const char* name;
  Bytes bytes;
  const char* reason;
};

std::vector<BadCase> BadBmps() {
  auto with = [](auto change) {
    BmpFields fields = Fields(2, 2, 24);
    fields.pixels = Bytes(16, 7);
    change(fields);
    return MakeBmp(fields);
  };
  auto rle8 = [](Bytes pixels) {
    BmpFields fields = Fields(4, 2, 8, 1);
    fields.palette = kFourColours;
    fields.pixels = std::move(pixels);
    return MakeBmp(fields);
  };
  return {
      {"header of 64 bytes", with([](BmpFields& s) { s.headerSize = 64; }),
       "unsupported BMP header of 64 bytes"},
      {"two planes", with([](BmpFields& s) { s.planes = 2; }), "corrupt BMP picture: 2 planes"},
      {"zero width", with([](BmpFields& s) { s.width = 0; }), "width 0"},
      {"negative width", with([](BmpFields& s) { s.width = -3; }), "width -3"},
      {"zero height", with([](BmpFields& s) { s.height = 0; }), "no pixels"},
      {"3 bits per pixel", with([](BmpFields& s) { s.bitCount = 3; }),
       "unsupported BMP bit count 3"},
      {"JPEG inside", with([](BmpFields& s) { s.compression = 4; }),
       "unsupported BMP compression 4"},
      {"RLE8 of 24 bits", with([](BmpFields& s) { s.compression = 1; }),
       "compression 1 with 24 bits"},
      {"RLE top to bottom", with([](BmpFields& s) {
         s.bitCount = 8, s.compression = 1, s.height = -2, s.palette = kFourColours;
       }),
       "run-length encoded rows top to bottom"},
      {"masks that overlap", with([](BmpFields& s) {
         s.bitCount = 32, s.compression = 3, s.masks = {0xFF0000, 0x00FF00, 0x00FFFF};
       }),
       "overlapping bit field masks"},
      {"mask of two runs", with([](BmpFields& s) {
         s.bitCount = 16, s.compression = 3, s.masks = {0xF00F, 0x00F0, 0x0F00};
       }),
       "separate runs of bits"},
      {"mask wider than 16 bits", with([](BmpFields& s) {
         s.bitCount = 16, s.compression = 3, s.masks = {0x1F0000, 0x07E0, 0x001F};
       }),
       "wider than the pixel"},
      {"palette longer than the bits", with([](BmpFields& s) {
         s.bitCount = 1, s.paletteEntries = 3,
         s.palette = {kFourColours.begin(), kFourColours.begin() + 3};
       }),
       "palette of 3 entries for 1 bits"},
      {"palette into the pixels",
       with([](BmpFields& s) { s.bitCount = 8, s.palette = kFourColours, s.offsetShift = -8; }),
       "palette runs into the pixels"},
      {"pixels inside the headers", with([](BmpFields& s) { s.offsetShift = -20; }),
       "pixel data offset inside the headers"},
      {"offset past the end", with([](BmpFields& s) { s.offsetShift = 1000; }),
       "truncated BMP picture"},
      {"absurd size", with([](BmpFields& s) { s.width = 100000, s.height = 100000; }),
       "100000 x 100000 pixels is above the limit"},
      {"rows missing", with([](BmpFields& s) { s.pixels.resize(10); }), "truncated BMP picture"},
      {"RLE past the last row", rle8({4, 1, 0, 0, 4, 2, 0, 0, 2, 3, 0, 1}),
       "run past the last row"},
      {"RLE jump out of the picture", rle8({0, 2, 9, 0, 0, 1}), "jump past the picture"},
      {"RLE without its end", rle8({4, 1, 0, 0}), "truncated BMP picture"},
  };
}

std::string Repeated(const std::string& text, size_t times) {
  std::string all;
  for (size_t i = 0; i < times; ++i) all += text;
  return all;
}

std::string Pam(const std::string& header, const std::string& samples) {
  return "P7\n" + header + "ENDHDR\n" + samples;
}

std::vector<BadCase> BadPams() {
  return {
      {"depth against tuple type",
       BytesOf(Pam("WIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n", "abc")),
       "DEPTH 3 for TUPLTYPE GRAYSCALE"},
      {"maxval 0", BytesOf(Pam("WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 0\n", "a")),
       "MAXVAL outside 1 to 65535"},
      {"maxval 70000", BytesOf(Pam("WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 70000\n", "ab")),
       "MAXVAL outside 1 to 65535"},
      {"CMYK", BytesOf(Pam("WIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\n", "abcd")),
       "unsupported PAM tuple type CMYK"},
      {"black and white of maxval 255",
       BytesOf(Pam("WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE BLACKANDWHITE\n", "a")),
       "BLACKANDWHITE with a MAXVAL other than 1"},
      {"sample above maxval",
       BytesOf(Pam("WIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 9\nTUPLTYPE GRAYSCALE\n", "\x05\x0A")),
       "sample above MAXVAL"},
      {"no end of header", BytesOf("P7\nWIDTH 1\nHEIGHT 1\n"), "truncated PAM picture"},
      {"short samples", BytesOf(Pam("WIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\n", "abcdefg")),
       "truncated PAM picture"},
      {"unknown header line", BytesOf(Pam("WIDTH 1\nHEIGHT 1\nCOLOURS 3\n", "")),
       "unknown header line COLOURS"},
      {"letters for a width", BytesOf(Pam("WIDTH two\n", "")), "WIDTH is not a number"},
      {"depth 5", BytesOf(Pam("WIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\n", "abcde")),
       "unsupported PAM depth 5"},
      {"absurd size", BytesOf(Pam("WIDTH 99999\nHEIGHT 99999\nDEPTH 1\nMAXVAL 255\n", "")),
       "above the limit"},
      {"no width", BytesOf(Pam("HEIGHT 1\nDEPTH 1\nMAXVAL 255\n", "a")), "no pixels"},
      // What the header holds is quoted: the escape, bell and return would set a terminal's
      // title and write over the line.
      {"controls in the tuple type",
       BytesOf(Pam("WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE \x1B]0;x\x07\rFAKE\n", "a")),
       "unsupported PAM tuple type ''$'\\033'']0;x'$'\\a\\r''FAKE'"},
      {"controls in a keyword", BytesOf(Pam("WIDTH 1\n\x1B[2JBOGUS 1\n", "")),
       "unknown header line ''$'\\033''[2JBOGUS'"},
      {"a tuple type of many lines", BytesOf(Pam(Repeated("TUPLTYPE GRAYSCALE\n", 30), "")),
       "corrupt PAM picture: TUPLTYPE longer than 256 bytes"},
      {"a header of many comments",
       BytesOf(Pam(Repeated("# " + std::string(98, 'c') + "\n", 200), "")),
       "corrupt PAM picture: header longer than 16384 bytes"},
  };
}

TEST(BmpReader, RefusesHostileHeadersAndRunsWithAReason) {
  for (const BadCase& c : BadBmps())
    EXPECT_NE(ReadError(c.bytes).find(c.reason), std::string::npos)
        << c.name << ": " << ReadError(c.bytes);
}

TEST(PamReader, RefusesHostileHeadersWithAReason) {
  for (const BadCase& c : BadPams())
    EXPECT_NE(ReadError(c.bytes).find(c.reason), std::string::npos)
        << c.name << ": " << ReadError(c.bytes);
}

TEST(PamReader, BlackAndWhiteWithAlphaAndATupleTypeLeftOut) {
  const Rgba white{255, 255, 255, 255}, black{0, 0, 0, 255};
  const Rgba clearBlack{0, 0, 0, 0}, clearWhite{255, 255, 255, 0};
  const Graphic bw = ReadPictureFromMemory(
      BytesOf(Pam("WIDTH 3\nHEIGHT 1\nDEPTH 2\nMAXVAL 1\n# alpha after each sample\nTUPLTYPE "
                  "BLACKANDWHITE_ALPHA\n",
                  std::string("\x01\x01\x00\x00\x01\x00", 6))));
  EXPECT_EQ(CompareRows(RowsOf(bw), {{white, clearBlack, clearWhite}}, 0), "");
  const Graphic untyped = ReadPictureFromMemory(BytesOf(
      Pam("WIDTH 1\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\n", std::string("\xFF\xFF\xFF\0\0\0", 6))));
  EXPECT_EQ(CompareRows(RowsOf(untyped), {{white}, {black}}, 0), "");
}

// A 1-bit picture of one colour may come with a palette of one entry; whatever the format, the
// reader completes it to two, keeping the pixels, their colour and any mask.
TEST(Readers, OneBitPicturesAlwaysComeWithTwoPaletteEntries) {
  const Color black(0, 0, 0), white(255, 255, 255), red(200, 10, 20), green(0, 150, 0);
  auto png = [](std::vector<Color> palette, std::vector<uint8_t> transparency = {}) {
    PngPicture picture;
    picture.width = 9, picture.height = 2;
    picture.colorType = PNG_COLOR_TYPE_PALETTE, picture.bitDepth = 1;
    picture.palette = std::move(palette);
    picture.transparency = std::move(transparency);
    picture.samples.assign(2 * 2, 0);  // index 0 everywhere
    return EncodePng(picture);
  };
  auto bmp = [](Color only) {
    BmpFields fields = Fields(9, 2, 1);
    fields.palette = {only};
    fields.pixels.assign(2 * 4, 0);  // rows of four bytes, index 0 everywhere
    return MakeBmp(fields);
  };
  struct Case {
    const char* name;
    Bytes file;
    std::vector<Color> palette;  // expected
    Color shown;                 // every pixel
    bool hasAlpha = false;
  };
  const std::vector<Case> cases = {
      {"PNG, black alone", png({black}), {black, white}, black},
      {"PNG, white alone", png({white}), {white, black}, white},
      {"PNG, another colour alone", png({red}), {red, black}, red},
      {"PNG, a transparent colour alone", png({red}, {0}), {red, black}, red, true},
      {"PNG, two entries stay", png({red, green}), {red, green}, red},
      {"BMP, white alone", bmp(white), {white, black}, white},
      {"BMP, another colour alone", bmp(green), {green, black}, green},
      {"PBM", BytesOf("P1 2 1 0 0"), {white, black}, white},
      {"PAM",
       BytesOf(Pam("WIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n",
                   std::string("\x00\x00", 2))),
       {black, white},
       black},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BitmapEx picture = ReadPictureFromMemory(c.file).GetBitmapEx(
        GraphicConversionParameters(Size(0, 0), false, false, false));
    const Bitmap bitmap = picture.GetBitmap(nullptr);
    ASSERT_EQ(bitmap.GetBitCount(), 1);
    BitmapPalette expected;
    for (const Color& colour : c.palette)
      expected.emplace_back(colour.GetRed(), colour.GetGreen(), colour.GetBlue());
    EXPECT_EQ(bitmap.GetPalette(), expected);
    EXPECT_EQ(picture.HasAlpha(), c.hasAlpha);
    for (const auto& row : RowsOf(BitmapEx(bitmap)))
      for (const Rgba& pixel : row)
        EXPECT_EQ(pixel, (Rgba{c.shown.GetRed(), c.shown.GetGreen(), c.shown.GetBlue(), 255}));
  }
}

// One valid file of each new format, made by the formats' own tools.
struct Sample {
  const char* format;
  std::string make;  // writes out.<format>
  const char* file;
};

std::vector<Sample> Samples() {
  const std::string im = kImageMagick;
  return {
      {"TIFF", "pnmtotiff -miniswhite src.pbm > bw.tif && tiffcp -c g4 bw.tif out.tif", "out.tif"},
      {"TIFF", im + " rgba.png -depth 8 -compress lzw out.tif", "out.tif"},
      {"GIF", im + " cutout.png -colors 30 -interlace GIF out.gif", "out.gif"},
      {"WebP", "cwebp -quiet -lossless rgba.png -o out.webp", "out.webp"},
      {"WebP", "cwebp -quiet -q 70 rgba.png -o out.webp", "out.webp"},
      {"BMP", im + " src.ppm -colors 100 -compress RLE bmp3:out.bmp", "out.bmp"},
      {"BMP", im + " rgba.png bmp:out.bmp", "out.bmp"},
      {"PAM", im + " rgba.png pam:out.pam", "out.pam"},
  };
}

Bytes MakeSample(const Sample& sample) {
  const TempFolder folder;
  RunIn(folder.Path(), "cp " + SourceFolder() + "/* . && " + sample.make);
  return ReadFile(folder / sample.file);
}

bool IsOneLine(const std::string& text) {
  return !text.empty() && text.find('\n') == std::string::npos;
}

// Every cut of a file past its signature is refused as truncated, or, where the bytes lost were
// not needed (an LZW strip's end code, a WebP chunk's padding, a GIF's trailer), gives the whole
// file's pixels. Half a file is always refused.
TEST(Readers, EveryCutOfEveryNewFormatIsTruncatedOrLosesNothing) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.make);
    const Bytes whole = MakeSample(sample);
    const RgbaRows pixels = RowsOf(ReadPictureFromMemory(whole));
    const std::string truncated = std::string("truncated ") + sample.format + " picture";
    EXPECT_EQ(ReadError(Bytes(whole.begin(), whole.begin() + whole.size() / 2)), truncated);
    for (size_t length = kSignatureBytes; length < whole.size(); ++length) {
      const Bytes cut(whole.begin(), whole.begin() + length);
      const std::string why = ReadError(cut);
      if (why == "(read without error)" &&
          CompareRows(RowsOf(ReadPictureFromMemory(cut)), pixels, 0).empty())
        continue;
      if (why != truncated) {
        ADD_FAILURE() << "cut at " << length << " of " << whole.size() << ": " << why;
        break;
      }
    }
  }
}

// Flipped bytes anywhere give a picture or a one-line reason, never a crash or a stray read.
TEST(Readers, FlippedBytesOfEveryNewFormatGivePicturesOrOneLine) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.make);
    const Bytes whole = MakeSample(sample);
    for (size_t at = 0; at < whole.size(); ++at)
      for (const uint8_t flip : {uint8_t{0xFF}, uint8_t{0x01}, uint8_t{0x80}}) {
        Bytes damaged = whole;
        damaged[at] ^= flip;
        const std::string why = ReadError(damaged, ReadOptions{.maxPixels = 1 << 16});
        if (!IsOneLine(why)) {
          ADD_FAILURE() << "byte " << at << " ^ " << int{flip} << ": " << why;
          return;
        }
      }
  }
}

TEST(Readers, EachNewFormatReservesItsMemoryOnceBeforeItsRows) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.make);
    uint64_t reserved = 0;
    int reservations = 0;
    bool rowsBeforeReservation = false;
    uint64_t lastDone = 0, lastTotal = 0;
    const ReadOptions options{.reserveMemory =
                                  [&](uint64_t bytes) {
                                    reserved = bytes;
                                    ++reservations;
                                  },
                              .rowsRead =
                                  [&](uint64_t done, uint64_t total) {
                                    if (reservations == 0) rowsBeforeReservation = true;
                                    EXPECT_LE(done, total);
                                    lastDone = done, lastTotal = total;
                                  }};
    const Graphic graphic = ReadPictureFromMemory(MakeSample(sample), options);
    const BitmapEx picture =
        graphic.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false));
    EXPECT_EQ(reservations, 1);
    EXPECT_FALSE(rowsBeforeReservation);
    EXPECT_GE(reserved, picture.GetBitmap(nullptr).GetSizeBytes() +
                            (picture.HasAlpha() ? picture.GetAlpha().GetSizeBytes() : 0));
    EXPECT_GT(lastTotal, 0u);
    EXPECT_EQ(lastDone, lastTotal);
  }
}

TEST(Readers, AReservationThatRefusesStopsTheRead) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.make);
    const ReadOptions options{
        .reserveMemory = [](uint64_t) { throw PictureError("not enough memory for the picture"); }};
    EXPECT_EQ(ReadError(MakeSample(sample), options), "not enough memory for the picture");
  }
}

}  // namespace

namespace {

Bytes MakeIn(const std::string& command, const char* file) {
  const TempFolder folder;
  RunIn(folder.Path(), "cp " + SourceFolder() + "/* . && " + command);
  return ReadFile(folder / file);
}

const std::string kThreePages =
    "pnmtotiff -miniswhite src.pbm > a.tif && pnmtotiff src.pgm > b.tif && "
    "pnmtotiff src.ppm > c.tif && tiffcp a.tif b.tif c.tif out.tif";

TEST(TiffReader, PagesAreCountedFromOneAndAPagePastTheLastIsNamed) {
  const Bytes tiff = MakeIn(kThreePages, "out.tif");
  EXPECT_EQ(ReadError(tiff, ReadOptions{.page = 4}), "no page 4: the TIFF picture has 3 pages");
  EXPECT_EQ(ReadError(tiff, ReadOptions{.page = 0}), "pages are counted from 1");
  const Bytes single = MakeIn("pnmtotiff src.pgm > out.tif", "out.tif");
  EXPECT_EQ(ReadError(single, ReadOptions{.page = 2}), "no page 2: the TIFF picture has 1 page");
  EXPECT_EQ(ReadError(EncodePng(GreyPng(2, 2, 8)), ReadOptions{.page = 2}),
            "a PNG picture has only page 1");
}

// A little-endian TIFF of one page, a 1 x 1 grey pixel of 0x80, whose directory links to `more`
// directories of `entries` entries each (of no meaning: nothing reads them but the walk).
Bytes TiffOfDirectories(uint32_t more, uint16_t entries) {
  struct Entry {
    uint16_t tag, type;
    uint32_t value;
  };
  constexpr uint16_t kShort = 3, kLong = 4;
  constexpr uint32_t kStrip = 8 + 2 + 9 * 12 + 4;  // the pixel, after the first directory
  const Entry first[] = {{256, kShort, 1}, {257, kShort, 1}, {258, kShort, 8},
                         {259, kShort, 1}, {262, kShort, 1}, {273, kLong, kStrip},
                         {277, kShort, 1}, {278, kShort, 1}, {279, kLong, 1}};
  Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) tiff.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  auto putEntry = [&](const Entry& entry) {
    put(entry.tag, 2), put(entry.type, 2), put(1, 4), put(entry.value, 4);
  };
  put(9, 2);
  for (const Entry& entry : first) putEntry(entry);
  put(more != 0 ? kStrip + 2 : 0, 4);
  tiff.insert(tiff.end(), {0x80, 0});
  for (uint32_t i = 0; i < more; ++i) {
    put(entries, 2);
    for (uint16_t e = 0; e < entries; ++e) putEntry(first[0]);
    put(i + 1 < more ? static_cast<uint32_t>(tiff.size()) + 4 : 0, 4);
  }
  return tiff;
}

// Pages are found by walking the directories before them, no further than the page asked for:
// counting a million empty directories took seconds, and libtiff refuses an empty one in words
// of a failed allocation.
TEST(TiffReader, WalksOnlyToThePageAskedForAndNamesAnEmptyDirectory) {
  const Bytes empties = TiffOfDirectories(1'000'000, 0);
  const Rgba grey{0x80, 0x80, 0x80, 255};
  EXPECT_EQ(CompareRows(RowsOf(ReadPictureFromMemory(empties)), {{grey}}, 0), "");
  EXPECT_EQ(ReadError(empties, ReadOptions{.page = 2}),
            "corrupt TIFF picture: the directory of page 2 has no entries");
  const Bytes many = TiffOfDirectories(70'000, 1);
  for (const uint32_t page : {65537u, 4000000000u})
    EXPECT_EQ(
        ReadError(many, ReadOptions{.page = page}),
        "no page " + std::to_string(page) + ": pages past 65536 of a TIFF picture are not read");
  EXPECT_EQ(ReadError(TiffOfDirectories(0, 0), ReadOptions{.page = 3}),
            "no page 3: the TIFF picture has 1 page");
}

// libtiff seeks in the file itself when it can, and in a copy of what a pipe gave otherwise:
// both give the same picture as memory does.
TEST(TiffReader, ReadsFromAFileAPipeAndMemoryAlike) {
  const TempFolder folder;
  WriteFile(folder / "in.tif", MakeIn(kThreePages, "out.tif"));
  const ReadOptions page3{.page = 3};
  const RgbaRows fromMemory = RowsOf(ReadPictureFromMemory(ReadFile(folder / "in.tif"), page3));
  std::FILE* pipe = popen(("cat " + (folder / "in.tif")).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  const Graphic piped = ReadPicture(pipe, page3);
  pclose(pipe);
  EXPECT_EQ(CompareRows(RowsOf(piped), fromMemory, 0), "");
  // A file read from the middle: the picture starts where the stream stands.
  Bytes shifted = BytesOf("junk");
  const Bytes tiff = ReadFile(folder / "in.tif");
  shifted.insert(shifted.end(), tiff.begin(), tiff.end());
  WriteFile(folder / "offset.bin", shifted);
  std::FILE* file = std::fopen((folder / "offset.bin").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::fseek(file, 4, SEEK_SET);
  const Graphic offset = ReadPicture(file, page3);
  std::fclose(file);
  EXPECT_EQ(CompareRows(RowsOf(offset), fromMemory, 0), "");
}

TEST(TiffReader, RefusesWhatItCannotShowWithAReason) {
  const std::string im = kImageMagick;
  struct Case {
    const char* name;
    std::string make;
    const char* reason;
  };
  const Case cases[] = {
      {"absurd size",
       "pnmtotiff src.pgm > out.tif && tiffset -s 256 100000 out.tif && tiffset -s 257 100000 "
       "out.tif",
       "100000 x 100000 pixels is above the limit"},
      {"floating-point samples",
       // ImageMagick writes the file but complains of the predictor tag it sets.
       "(" + im + " src.ppm -define quantum:format=floating-point -depth 32 out.tif || true)",
       "unsupported TIFF sample format 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes;
    ASSERT_NO_THROW(bytes = MakeIn(c.make, "out.tif"));
    const std::string why = ReadError(bytes);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_TRUE(IsOneLine(why)) << why;
  }
}

// A limit near the top of its range allows strips of any size the header declares: the read goes
// on to reserve the picture's memory rather than refusing the strip as too large.
TEST(TiffReader, AVeryHighPixelLimitAllowsLargeStrips) {
  // Compressed, so that libtiff does not cut its one strip into many.
  const Bytes tiff = MakeIn(
      "pnmtotiff -flate src.pgm > out.tif && tiffset -s 256 100000 out.tif && tiffset -s 257 "
      "100000 out.tif && tiffset -s 278 100000 out.tif",
      "out.tif");
  for (const uint64_t maxPixels : {uint64_t{1} << 60, uint64_t{1} << 61, uint64_t{1} << 62}) {
    SCOPED_TRACE(maxPixels);
    const ReadOptions options{.maxPixels = maxPixels, .reserveMemory = [](uint64_t) {
                                throw PictureError("not enough memory for the picture");
                              }};
    EXPECT_EQ(ReadError(tiff, options), "not enough memory for the picture");
  }
}

// A few hundred bytes of fax-compressed data can declare thousands of samples a pixel, each of
// which would be decoded: the samples count against the pixel limit too.
TEST(TiffReader, ManySamplesAPixelCountAgainstThePixelLimit) {
  const Bytes tiff =
      MakeIn("pnmtotiff -g4 src.pbm > out.tif && tiffset -s 277 6576 out.tif", "out.tif");
  const ReadOptions options{.maxPixels = 1 << 16};
  const std::string why = ReadError(tiff, options);
  EXPECT_NE(why.find("samples each is above the limit of 65536 pixels of 8 samples"),
            std::string::npos)
      << why;
}

TEST(GifReader, RefusesHostileSizesAndMissingTables) {
  Bytes gif = MakeIn(std::string(kImageMagick) + " src.ppm -colors 16 out.gif", "out.gif");
  Bytes hugeScreen = gif;
  Put16(hugeScreen, 6, 65535), Put16(hugeScreen, 8, 65535);
  // The frame's descriptor follows the global table (16 entries) and a control block.
  size_t frame = 13 + 48;
  while (gif[frame] != 0x2C) frame += gif[frame] == 0x21 ? 2 + gif[frame + 2] + 2 : 1;
  Bytes hugeFrame = gif;
  Put16(hugeFrame, frame + 5, 60000), Put16(hugeFrame, frame + 7, 60000);
  Bytes noTable = gif;
  noTable[10] &= 0x7F;  // no global table, and the frame has none
  EXPECT_NE(ReadError(hugeScreen).find("65535 x 65535 pixels is above the limit"),
            std::string::npos);
  EXPECT_NE(ReadError(hugeFrame).find("60000 x 60000 pixels is above the limit"),
            std::string::npos);
  EXPECT_NE(ReadError(noTable).find("GIF"), std::string::npos);
  EXPECT_EQ(ReadError(BytesOf("GIF89a")), "truncated GIF picture");
}

TEST(WebpReader, RefusesAnimationsAndDamage) {
  const Bytes animated = MakeIn(std::string(kImageMagick) +
                                    " -delay 10 src.ppm src.pgm -colors 64 a.gif && "
                                    "gif2webp -quiet a.gif -o out.webp",
                                "out.webp");
  EXPECT_EQ(ReadError(animated), "animated WebP pictures are not supported");
  Bytes damaged = MakeIn("cwebp -quiet -lossless src.png -o out.webp", "out.webp");
  for (size_t i = 30; i < 60; ++i) damaged[i] ^= 0x5A;
  EXPECT_NE(ReadError(damaged).find("corrupt WebP picture"), std::string::npos)
      << ReadError(damaged);
}

// A WebP's chunks after the RIFF header, and a WebP made of chunks, padded, with its RIFF size.
struct WebpChunk {
  std::string tag;
  Bytes payload;
};

std::vector<WebpChunk> ChunksOf(const Bytes& webp) {
  std::vector<WebpChunk> chunks;
  for (size_t at = 12; at + 8 <= webp.size();) {
    const uint32_t size = uint32_t{webp[at + 4]} | uint32_t{webp[at + 5]} << 8 |
                          uint32_t{webp[at + 6]} << 16 | uint32_t{webp[at + 7]} << 24;
    chunks.push_back({std::string(webp.begin() + at, webp.begin() + at + 4),
                      Bytes(webp.begin() + at + 8, webp.begin() + at + 8 + size)});
    at += 8 + size + (size & 1);
  }
  return chunks;
}

Bytes WebpOf(const std::vector<WebpChunk>& chunks) {
  Bytes webp = BytesOf("RIFF....WEBP");
  for (const WebpChunk& chunk : chunks) {
    webp.insert(webp.end(), chunk.tag.begin(), chunk.tag.end());
    webp.resize(webp.size() + 4);
    Put32(webp, webp.size() - 4, static_cast<uint32_t>(chunk.payload.size()));
    webp.insert(webp.end(), chunk.payload.begin(), chunk.payload.end());
    if (chunk.payload.size() % 2 != 0) webp.push_back(0);
  }
  Put32(webp, 4, static_cast<uint32_t>(webp.size() - 8));
  return webp;
}

// The extended form's header chunk: `flags`, and the canvas of the picture.
WebpChunk Vp8x(uint8_t flags, uint32_t width, uint32_t height) {
  Bytes payload(10, 0);
  payload[0] = flags;
  Put32(payload, 3, (width - 1) << 8);
  payload[7] = static_cast<uint8_t>(height - 1),
  payload[8] = static_cast<uint8_t>((height - 1) >> 8);
  return {"VP8X", payload};
}

// Chunks that the picture does not need, wherever a writer may put them, are passed over without
// taking memory, and the picture is the one dwebp shows; the reader takes in what it reserved.
TEST(WebpReader, PassesOverTheChunksThePictureDoesNotNeed) {
  const std::vector<WebpChunk> lossless =
      ChunksOf(MakeIn("cwebp -quiet -lossless src.png -o out.webp", "out.webp"));
  const std::vector<WebpChunk> withAlpha =
      ChunksOf(MakeIn("cwebp -quiet -q 80 rgba.png -o out.webp", "out.webp"));
  ASSERT_EQ(lossless.size(), 1u);
  ASSERT_EQ(withAlpha.size(), 3u);  // VP8X, ALPH, VP8
  const WebpChunk canvas = Vp8x(0, 23, 17), big{"UNKN", Bytes(5 << 20, 7)};
  const WebpChunk profile{"ICCP", Bytes(33, 1)}, odd{"odd ", Bytes(1, 2)};
  const WebpChunk exif{"EXIF", Bytes(1000, 3)};
  struct Case {
    const char* name;
    std::vector<WebpChunk> chunks;
  };
  const Case cases[] = {
      {"5 MiB of an unknown chunk first", {canvas, big, lossless[0]}},
      {"chunks of odd sizes", {Vp8x(0x20, 23, 17), profile, odd, lossless[0]}},
      {"metadata after the image data", {Vp8x(0x08, 23, 17), lossless[0], exif}},
      {"a chunk between the alpha and the image data",
       {withAlpha[0], withAlpha[1], big, withAlpha[2]}},
  };
  const TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes webp = WebpOf(c.chunks);
    WriteFile(folder / "in.webp", webp);
    uint64_t reserved = 0;
    const Graphic graphic = ReadPictureFromMemory(
        webp, ReadOptions{.reserveMemory = [&](uint64_t bytes) { reserved = bytes; }});
    EXPECT_EQ(CompareRows(RowsOf(graphic), DecodeWithDwebp(folder / "in.webp"), 0), "");
    EXPECT_LT(reserved, uint64_t{1} << 20);
  }
}

TEST(WebpReader, RefusesChunksThatDoNotAddUpWithOneLine) {
  const std::vector<WebpChunk> lossless =
      ChunksOf(MakeIn("cwebp -quiet -lossless src.png -o out.webp", "out.webp"));
  const std::vector<WebpChunk> withAlpha =
      ChunksOf(MakeIn("cwebp -quiet -q 80 rgba.png -o out.webp", "out.webp"));
  Bytes pastTheEnd = WebpOf({Vp8x(0, 23, 17), {"UNKN", Bytes(100, 0)}, lossless[0]});
  Put32(pastTheEnd, 4, 40);
  Bytes tooSmall = WebpOf(lossless);
  Put32(tooSmall, 4, 2);
  Bytes hugeImage = WebpOf(lossless);
  Put32(hugeImage, 16, 0x7FFFFFF0);
  Put32(hugeImage, 4, 0xFFFFFF00);
  // A canvas chunk that says it is nearly as large as the RIFF data, which says 2 GiB.
  Bytes hugeCanvas = WebpOf({Vp8x(0, 23, 17), lossless[0]});
  Put32(hugeCanvas, 16, 0x7FFFFFF0);
  Put32(hugeCanvas, 4, 0xFFFFFF00);
  struct Case {
    const char* name;
    Bytes webp;
    const char* reason;
  };
  const Case cases[] = {
      {"a chunk past the RIFF data", pastTheEnd,
       "corrupt WebP picture: a chunk runs past the end of the RIFF data"},
      {"a RIFF size below the WEBP tag", tooSmall, "corrupt WebP picture: RIFF size too small"},
      {"image data far larger than its pixels", hugeImage,
       "corrupt WebP picture: image data of 2147483632 bytes for 23 x 17 pixels"},
      {"a canvas chunk of 2 GiB", hugeCanvas,
       "corrupt WebP picture: VP8X chunk of 2147483632 bytes, not 10"},
      {"no image data", WebpOf({Vp8x(0, 23, 17), {"UNKN", Bytes(4, 0)}}),
       "corrupt WebP picture: no image data"},
      {"alpha data before lossless image data", WebpOf({withAlpha[0], withAlpha[1], lossless[0]}),
       "corrupt WebP picture: alpha data without lossy image data after it"},
      {"a frame of an animation without its flag",
       WebpOf({Vp8x(0, 23, 17), {"ANMF", Bytes(16, 0)}}),
       "animated WebP pictures are not supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadError(c.webp), c.reason) << c.name;
}

}  // namespace
