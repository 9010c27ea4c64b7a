// Transparency as the readers give it (PNG's keyed colours and palettes too), counted, and
// composited onto a colour; compared with ImageMagick's own flattening of the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host/readers/picture_reader.h"
#include "host/readers/transparency.h"
#include "tests/cli/foreign_pictures.h"
#include "tests/cli/picture_files.h"
#include "tests/cli/run_program.h"
#include "tests/support/fixtures.h"

namespace {

const GraphicConversionParameters kOwnSize(Size(0, 0), false, false, false);
// A std::string rather than a plain literal, so that + can join it with the pieces of the commands
// below.
const std::string kIm = kImageMagick;

struct Picture {
  std::string path;
  BitmapEx bitmapEx;
};

// Makes `file` in `folder` with `command` (run beside the source pictures) and reads it.
Picture Make(const TempFolder& folder, const std::string& command, const std::string& file) {
  // The sources are copied first, so commands name them without a path and all that they make goes
  // away with the folder. The && keeps the command from running after a failed copy. The reader
  // gets only the bytes, so the file's extension cannot help it.
  RunIn(folder.Path(), "cp " + SourceFolder() + "/* . && " + command);
  return {folder / file, ReadPictureFromMemory(ReadFile(folder / file)).GetBitmapEx(kOwnSize)};
}

struct TransparentCase {
  const char* name;
  std::string make;
  const char* file;
  // Bits per pixel expected of the colour bitmap after reading, not of the file: the grey picture
  // of 4 bits is expected as 8, while the ones of two colours stay at 1.
  uint16_t bitCount;
};

std::vector<TransparentCase> TransparentCases() {
  // A keyed colour has to occur in its source picture, because the tests demand at least one pixel
  // that is not opaque. -force keeps pnmtopng from storing the colour picture as a palette, which
  // would not give the 32 bits expected. -lossless and -exact make cwebp preserve the colours even
  // under fully transparent pixels.
  return {
      {"PNG RGBA", "cp rgba.png out.png", "out.png", 32},
      {"PNG grey and alpha",
       kIm + " rgba.png -colorspace gray PNG32:x.png && " + kIm +
           " x.png -colorspace gray -type GrayscaleAlpha out.png",
       "out.png", 8},
      {"PNG keyed colour", "pnmtopng -force -transparent=rgb:00/00/03 src.ppm > out.png", "out.png",
       32},
      {"PNG keyed grey", "pnmtopng -force -transparent=rgb:00/00/00 src.pgm > out.png", "out.png",
       8},
      {"PNG keyed grey of 4 bits",
       "pnmdepth 15 src.pgm | pnmtopng -force -transparent=rgb:00/00/00 > out.png", "out.png", 8},
      {"PNG keyed bilevel", "pnmtopng -transparent=rgb:ff/ff/ff src.pbm > out.png", "out.png", 1},
      {"PNG palette with tRNS", kIm + " cutout.png -colors 40 PNG8:out.png", "out.png", 8},
      {"GIF transparent index", kIm + " cutout.png -colors 30 out.gif", "out.gif", 8},
      {"GIF of two colours, one transparent", kIm + " src.pbm -transparent white out.gif",
       "out.gif", 1},
      {"TIFF RGBA", kIm + " rgba.png out.tif", "out.tif", 32},
      {"WebP with alpha", "cwebp -quiet -lossless -exact rgba.png -o out.webp", "out.webp", 32},
      {"BMP with alpha", kIm + " rgba.png bmp:out.bmp", "out.bmp", 32},
      {"PAM RGB_ALPHA", kIm + " rgba.png pam:out.pam", "out.pam", 32},
  };
}

TEST(Transparency, EveryFormatGivesItsMaskAsImageMagickSeesIt) {
  for (const TransparentCase& c : TransparentCases()) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    const Picture picture = Make(folder, c.make, c.file);
    // Ends the whole test at the first format read without a mask, as the comparisons below are
    // about that mask.
    ASSERT_TRUE(picture.bitmapEx.HasAlpha());
    EXPECT_EQ(picture.bitmapEx.GetBitmap(nullptr).GetBitCount(), c.bitCount);
    const RgbaRows theirs = DecodeWithImageMagick(picture.path);
    EXPECT_EQ(CompareRows(RowsOf(picture.bitmapEx), theirs, 0), "");
    // Without this check the next one would also pass if both sides counted 0.
    EXPECT_GT(CountNotOpaquePixels(picture.bitmapEx), 0u);
    EXPECT_EQ(CountNotOpaquePixels(picture.bitmapEx), NotOpaqueIn(theirs));
  }
}

TEST(Transparency, CompositingMatchesImageMagicksFlattening) {
  for (const TransparentCase& c : TransparentCases()) {
    // White has three equal channels and would hide a mix-up between them; #3366cc is 51, 102,
    // 204, so exchanged channels change the result.
    for (const char* colour : {"#ffffff", "#3366cc"}) {
      SCOPED_TRACE(std::string(c.name) + " on " + colour);
      const TempFolder folder;
      const Picture picture = Make(folder, c.make, c.file);
      // The optional is dereferenced unchecked, so the colours in the list must be ones that
      // ParseColour accepts.
      const BitmapEx composited = CompositeOnto(picture.bitmapEx, *ParseColour(colour));
      EXPECT_FALSE(composited.HasAlpha());
      EXPECT_EQ(CompareRows(RowsOf(composited), FlattenedByImageMagick(picture.path, colour), 1),
                "");
    }
  }
}

// A transparent index turns into the background's colour in place: the same indices, the same
// bit count, a palette of the same length.
TEST(Transparency, APaletteWithATransparentIndexStaysThePalettePicture) {
  // One picture of 1 bit per pixel and one of 8, so both index widths are covered.
  for (const char* command :
       {"src.pbm -transparent white out.gif", "cutout.png -colors 30 out.gif"}) {
    SCOPED_TRACE(command);
    const TempFolder folder;
    const Picture picture = Make(folder, kIm + " " + command, "out.gif");
    const Bitmap before = picture.bitmapEx.GetBitmap(nullptr);
    const Bitmap after = CompositeOnto(picture.bitmapEx, Color(255, 0, 0)).GetBitmap(nullptr);
    EXPECT_EQ(after.GetBitCount(), before.GetBitCount());
    EXPECT_EQ(after.GetPalette().size(), before.GetPalette().size());
    // An assertion rather than an expectation, because the next comparison reads this many bytes
    // from each bitmap.
    ASSERT_EQ(after.GetSizeBytes(), before.GetSizeBytes());
    // Compares the whole pixel storage from the first scanline on, any padding of the rows
    // included, so the indices must be untouched.
    EXPECT_EQ(
        std::vector<uint8_t>(after.GetScanline(0), after.GetScanline(0) + after.GetSizeBytes()),
        std::vector<uint8_t>(before.GetScanline(0), before.GetScanline(0) + before.GetSizeBytes()));
    // As the palette's length is unchanged, finding red in it shows that an entry was replaced and
    // none appended.
    EXPECT_NE(
        std::find(after.GetPalette().begin(), after.GetPalette().end(), BitmapColor(255, 0, 0)),
        after.GetPalette().end());
  }
}

// Blended greys on white stay greys, within a palette; on a colour they need 24 bits.
TEST(Transparency, APaletteOfManyOpacitiesKeepsItsPaletteOnlyWhileTheColoursFit) {
  const TempFolder folder;
  const Picture picture = Make(folder,
                               kIm + " rgba.png -colorspace gray PNG32:x.png && " + kIm +
                                   " x.png -colorspace gray -type GrayscaleAlpha out.png",
                               "out.png");
  // A grey blended with white has three equal channels, so at most 256 different results exist and
  // 8 bits suffice.
  EXPECT_EQ(CompositeOnto(picture.bitmapEx, Color(255, 255, 255)).GetBitmap(nullptr).GetBitCount(),
            8);
  // Many different pairs of grey and opacity on a colour: more than 256 colours.
  Bitmap alpha(64, 8, 8, BitmapPalette(256, BitmapColor(0, 0, 0)));
  // Entry i is the grey of level i, so an index written below is also the grey value to be
  // blended.
  BitmapPalette palette;
  for (unsigned i = 0; i < 256; ++i)
    palette.emplace_back(static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i));
  Bitmap levels(64, 8, 8, palette);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      // Greys run from 0 to 252 in steps of 4 along a row, opacities from 10 to 220 in steps of 30
      // down the rows: 64 * 8 = 512 different pairs.
      levels.SetPixel(y, x, BitmapColor(static_cast<uint8_t>(x * 4)));
      // The mask's palette is black throughout, so the opacity can only come from the index.
      alpha.SetPixel(y, x, BitmapColor(static_cast<uint8_t>(y * 30 + 10)));
    }
  const Bitmap blended =
      CompositeOnto(BitmapEx(levels, alpha), Color(200, 30, 90)).GetBitmap(nullptr);
  EXPECT_EQ(blended.GetBitCount(), 24);
  // The last pixel has grey 252 and opacity 220, leaving 255 - 220 = 35 for the background; adding
  // 127 before dividing by 255 rounds to the nearest. Red is (55440 + 7000 + 127) / 255 = 245,
  // green comes to 222 and blue to 230.
  EXPECT_EQ(blended.GetPixel(7, 63),
            BitmapColor(static_cast<uint8_t>((252 * 220 + 200 * 35 + 127) / 255),
                        static_cast<uint8_t>((252 * 220 + 30 * 35 + 127) / 255),
                        static_cast<uint8_t>((252 * 220 + 90 * 35 + 127) / 255)));
}

// Without a pixel below full opacity a picture comes back as it was: its pixels, its bit count
// and its palette.
TEST(Transparency, APictureWithoutTransparencyIsLeftAsItIs) {
  const Bitmap palette4 =
      PaletteBitmap(9, 4, 4, 16, [](uint32_t y, uint32_t x) { return (x + y) % 16; });
  const Bitmap colour = ColourBitmap(5, 3, 24, [](uint32_t y, uint32_t x) {
    return BitmapColor(static_cast<uint8_t>(x * 40), static_cast<uint8_t>(y * 70), 9);
  });
  Bitmap opaque(9, 4, 8, BitmapPalette(256, BitmapColor(0, 0, 0)));
  // Fills the mask through its raw storage, so every pixel has the full opacity of 255.
  std::fill_n(opaque.GetScanlineForWrite(0), opaque.GetSizeBytes(), uint8_t{255});
  // The third picture does have a mask, but one that is opaque everywhere, so the result must
  // depend on the mask's values and not on its mere presence.
  const BitmapEx cases[] = {BitmapEx(palette4), BitmapEx(colour), BitmapEx(palette4, opaque)};
  for (const BitmapEx& picture : cases) {
    const BitmapEx result = CompositeOnto(picture, Color(1, 2, 3));
    // Stricter than equal pixels: a copy with the same content would fail.
    EXPECT_TRUE(result.GetBitmap(nullptr).SharesPixelsWith(picture.GetBitmap(nullptr)));
    EXPECT_EQ(result.GetBitmap(nullptr).GetPalette(), picture.GetBitmap(nullptr).GetPalette());
    EXPECT_EQ(CountNotOpaquePixels(picture), 0u);
  }
}

TEST(ParseColour, TakesNamesAndHexAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<Color> colour;
  };
  // Names match in any case and in both spellings of grey, and hex digits may mix cases: #0A0b0C
  // is 10, 11, 12. The refused texts have five or seven digits, no #, letters beyond f, or a space
  // in front. "#-12345" has the right length, but a number parser that accepts a sign would let it
  // through.
  const Case cases[] = {
      {"white", Color(255, 255, 255)}, {"Black", Color(0, 0, 0)},
      {"GREY", Color(128, 128, 128)},  {"gray", Color(128, 128, 128)},
      {"#ff8000", Color(255, 128, 0)}, {"#0A0b0C", Color(10, 11, 12)},
      {"#ff800", std::nullopt},        {"#ff80000", std::nullopt},
      {"ff8000", std::nullopt},        {"#gg0000", std::nullopt},
      {"#-12345", std::nullopt},       {"", std::nullopt},
      {"whitish", std::nullopt},       {" white", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseColour(c.text), c.colour) << c.text;
  // Walks the program's own list, so a name added there is tested without a new row here.
  for (const NamedColour& named : ColourNames()) EXPECT_EQ(ParseColour(named.name), named.colour);
}

}  // namespace
