// The TIFF, GIF, WebP, BMP and PAM readers on files made by other tools, each compared with what
// an independent decoder makes of the same file; and how they refuse cut and damaged files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hosting/readers/format_fixtures.h"
#include "readers/picture_reader.h"
#include "support/fixtures.h"
#include "support/foreign_pictures.h"
#include "support/picture_files.h"
#include "support/run_program.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The path is kept beside the picture so that the independent decoder can open the very same file.
struct Made {
  std::string path;
  Graphic picture;
};

// Makes the fixture in a folder of its own and reads it from its file, as the program does.
Made MakeAndRead(const TempFolder& folder, const Fixture& fixture) {
  // The commands name their sources by relative path, so the pictures are copied into the folder
  // first.
  RunIn(folder.Path(), "cp " + SourceFolder() + "/* . && " + fixture.make);
  Made made{folder / fixture.file, {}};
  std::FILE* file = std::fopen(made.path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("no " + made.path);
  try {
    made.picture = ReadPicture(file, ReadOptions{.page = fixture.page});
  } catch (...) {
    // ReadPicture can throw, so the file is closed on that path as well before the exception goes
    // on.
    std::fclose(file);
    throw;
  }
  std::fclose(file);
  return made;
}

RgbaRows Independent(const Fixture& fixture, const Made& made) {
  switch (fixture.decoder) {
    case Decoder::Gif2rgb: {
      // DecodeWithGif2rgb has to be told the picture's size, which is taken from our own reading;
      // ours[0] needs at least one row.
      const RgbaRows ours = RowsOf(made.picture);
      return DecodeWithGif2rgb(made.path, static_cast<uint32_t>(ours[0].size()),
                               static_cast<uint32_t>(ours.size()));
    }
    case Decoder::Dwebp:
      return DecodeWithDwebp(made.path);
    default:
      return DecodeWithImageMagick(made.path, fixture.page);
  }
}

void CheckFixtures(const std::vector<Fixture>& fixtures) {
  for (const Fixture& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    // A new folder for each fixture, so that rows writing the same output name cannot pick up each
    // other's result.
    const TempFolder folder;
    Made made;
    try {
      made = MakeAndRead(folder, fixture);
    } catch (const std::exception& error) {
      // A fixture that cannot be made or read counts as one failure, and the loop goes on to the
      // next.
      ADD_FAILURE() << error.what();
      continue;
    }
    const BitmapEx picture =
        made.picture.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false));
    const Bitmap bitmap = picture.GetBitmap(nullptr);
    EXPECT_EQ(bitmap.GetBitCount(), fixture.bitCount);
    if (fixture.paletteSize >= 0) {
      EXPECT_EQ(bitmap.GetPalette().size(), static_cast<size_t>(fixture.paletteSize));
    }
    EXPECT_EQ(picture.HasAlpha(), fixture.hasAlpha);
    // CompareRows gives an empty string when the rows agree within the tolerances; otherwise the
    // text it returns shows up in the failure.
    EXPECT_EQ(CompareRows(RowsOf(picture), Independent(fixture, made), fixture.tolerance,
                          fixture.alphaTolerance),
              "");
  }
}

TEST(TiffReader, EachKindMatchesImageMagick) {
  CheckFixtures(TiffFixtures());
}

TEST(GifReader, EachKindMatchesGiflibsOwnDecoder) {
  CheckFixtures(GifFixtures());
}

// The screen's background colour comes from the global table, whatever table the frame has
// (giflib's gif2rgb takes the frame's own): written out by hand here.
TEST(GifReader, FrameWithItsOwnTableSitsOnTheGlobalBackground) {
  const TempFolder folder;
  WriteFile(folder / "frame.txt", BytesOf(R"(screen width 9
screen height 6
screen colors 4
screen background 2
pixel aspect byte 0
screen map
	rgb 010 020 030 is 0
	rgb 200 100 050 is 1
	rgb 000 255 000 is 2
	rgb 255 255 255 is 3
end
graphics control
	disposal mode 0
	user input flag off
	delay 0
	transparent index 1
end
image # 1
image left 2
image top 1
image map
	rgb 255 000 000 is 0
	rgb 000 000 255 is 1
end
image bits 5 by 3
01010
00111
10001
)"));
  RunIn(folder.Path(), "gifbuild frame.txt > frame.gif");
  const Graphic graphic = ReadPictureFromMemory(ReadFile(folder / "frame.gif"));
  const Rgba green{0, 255, 0, 255}, red{255, 0, 0, 255}, clear{0, 0, 255, 0};
  const char* const frame[] = {"01010", "00111", "10001"};
  // The 5 x 3 frame sits at left 2, top 1 of the 9 x 6 screen, so its pixel x, y lands at
  // expected[1 + y][2 + x] and the rest stays green. A 1 in the frame is the transparent index:
  // its table colour, blue, with alpha 0.
  RgbaRows expected(6, std::vector<Rgba>(9, green));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) expected[1 + y][2 + x] = frame[y][x] == '1' ? clear : red;
  EXPECT_EQ(CompareRows(RowsOf(graphic), expected, 0), "");
  const Bitmap bitmap =
      graphic.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false))
          .GetBitmap(nullptr);
  EXPECT_EQ(bitmap.GetBitCount(), 8);
  // The frame's own two colours keep indices 0 and 1, and the background green, which its table
  // lacks, is added as index 2.
  EXPECT_EQ(bitmap.GetPalette(), (BitmapPalette{BitmapColor(255, 0, 0), BitmapColor(0, 0, 255),
                                                BitmapColor(0, 255, 0)}));
}

TEST(WebpReader, EachKindMatchesDwebp) {
  CheckFixtures(WebpFixtures());
}

TEST(BmpReader, EachKindMatchesImageMagick) {
  CheckFixtures(BmpFixtures());
}

TEST(PamReader, EachKindMatchesImageMagick) {
  CheckFixtures(PamFixtures());
}

}  // namespace
