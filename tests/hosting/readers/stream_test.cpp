// Pictures read both ways, whole and streamed (ReadOptions::streamed), through the export: the same
// file byte for byte, the same progress of the filter and the same rows read, the same count of
// pixels that are not opaque; the formats and kinds that cannot stream come whole. A streamed
// picture that breaks among its rows fails its export with the whole picture's message.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "hosting/readers/format_fixtures.h"
#include "hosting/readers/import_hook.h"
#include "pictures/transparency.h"
#include "readers/picture_reader.h"
#include "support/fixtures.h"
#include "support/foreign_pictures.h"
#include "support/picture_files.h"
#include "support/raster_reader.h"
#include "support/run_program.h"

namespace {

using Bytes = std::vector<uint8_t>;
using RowReports = std::vector<std::pair<uint64_t, uint64_t>>;

const GraphicConversionParameters kOwnSize(Size(0, 0), false, false, false);

Bitmap BitmapOf(const Graphic& picture) {
  return picture.GetBitmapEx(kOwnSize).GetBitmap(nullptr);
}

// A picture as read, with the rows its reader told of: those of a streamed one come as it is
// exported.
struct Read {
  Graphic picture;
  std::shared_ptr<RowReports> rows = std::make_shared<RowReports>();
};

// `windowBytes` 1: a window of one row, so that even small pictures stream in many bands.
Read ReadBytes(const Bytes& bytes, bool streamed, uint32_t page = 1, uint64_t windowBytes = 1) {
  Read read;
  ReadOptions options{.page = page,
                      .readRaster = ImportModuleHook(),
                      .streamed = streamed,
                      .streamWindowBytes = windowBytes};
  options.rowsRead = [rows = read.rows](uint64_t done, uint64_t total) {
    rows->emplace_back(done, total);
  };
  read.picture = ReadPictureFromMemory(bytes, options);
  return read;
}

struct Exported {
  ExportResult result;
  std::vector<std::string> events;
  std::vector<int32_t> values;
};

Exported Export(const Graphic& picture) {
  Reference<RecordingIndicator> indicator(new RecordingIndicator);
  FilterConfigItem config{Reference<XStatusIndicator>(indicator.get())};
  Exported exported;
  exported.result = ExportPicture(picture, &config);
  exported.events = indicator->events;
  exported.values = indicator->values;
  return exported;
}

struct Case {
  std::string name;
  Bytes bytes;
  bool streams;
  uint32_t page = 1;
};

// The file that `make` writes as `file`, run in a folder of the source pictures.
Bytes Made(const std::string& make, const std::string& file) {
  const TempFolder folder;
  RunIn(folder.Path(), "cp " + SourceFolder() + "/* . && " + make);
  return ReadFile(folder / file);
}

Bytes Source(const std::string& file) {
  return ReadFile(SourceFolder() + "/" + file);
}

std::vector<Case> OwnCases() {
  PngPicture interlaced = ColourPng(23, 17, PNG_COLOR_TYPE_RGB, 8);
  interlaced.interlaced = true;
  PngPicture keyed = PalettePng(23, 17, 8, 256);
  keyed.transparency = {0, 128, 255, 7};
  PngPicture keyedFew = PalettePng(23, 17, 8, 100);
  keyedFew.transparency = {0, 50};
  return {
      {"PPM", Source("src.ppm"), true},
      {"PGM", Source("src.pgm"), true},
      {"PBM", Source("src.pbm"), true},
      {"PPM of 16 bits", Source("src16.ppm"), true},
      {"PPM text", Made("pnmtopnm -plain src.ppm > out.ppm", "out.ppm"), true},
      {"PBM text", Made("pnmtopnm -plain src.pbm > out.pbm", "out.pbm"), true},
      {"PGM of maxval 15", Made("pnmdepth 15 src.pgm > out.pgm", "out.pgm"), true},
      {"PNG RGB", Source("src.png"), true},
      {"PNG RGB of 16 bits", EncodePng(ColourPng(23, 17, PNG_COLOR_TYPE_RGB, 16)), true},
      {"PNG RGBA", Source("rgba.png"), true},
      {"PNG RGBA of 16 bits", EncodePng(ColourPng(23, 17, PNG_COLOR_TYPE_RGB_ALPHA, 16)), true},
      {"PNG grey and alpha", EncodePng(ColourPng(23, 17, PNG_COLOR_TYPE_GRAY_ALPHA, 8)), true},
      {"PNG grey of 8 bits", EncodePng(GreyPng(23, 17, 8)), true},
      {"PNG grey of 2 bits", EncodePng(GreyPng(23, 17, 2)), true},
      {"PNG grey of 1 bit", EncodePng(GreyPng(23, 17, 1)), true},
      {"PNG grey of 16 bits", EncodePng(GreyPng(23, 17, 16)), true},
      {"PNG palette of 256", EncodePng(PalettePng(23, 17, 8, 256)), true},
      {"PNG palette of 4 in 2 bits", EncodePng(PalettePng(23, 17, 2, 4)), true},
      {"PNG palette of 2 in 1 bit", EncodePng(PalettePng(23, 17, 1, 2)), true},
      {"PNG palette with transparent entries", EncodePng(keyed), true},
      {"PNG palette of 100", EncodePng(PalettePng(23, 17, 8, 100)), false},
      {"PNG palette of 100 with transparent entries", EncodePng(keyedFew), false},
      {"PNG palette of 4 bits", EncodePng(PalettePng(23, 17, 4, 16)), false},
      {"PNG interlaced", EncodePng(interlaced), false},
      {"JPEG", Made("pnmtojpeg src.ppm > out.jpg", "out.jpg"), true},
      {"JPEG grey", Made("pnmtojpeg -greyscale src.ppm > out.jpg", "out.jpg"), true},
      {"JPEG CMYK", EncodeJpeg(23, 17, 4, NoiseBytes(23 * 17 * 4, 5)), true},
      {"JPEG progressive", Made("pnmtojpeg -progressive src.ppm > out.jpg", "out.jpg"), false},
      {"raster depth 24", Made("pnmtorast src.ppm > out.ras", "out.ras"), true},
      {"raster depth 24 encoded", Made("pnmtorast -rle src.ppm > out.ras", "out.ras"), true},
      {"raster depth 8 of greys", Made("pnmtorast -rle src.pgm > out.ras", "out.ras"), true},
      {"raster depth 1", Made("pnmtorast src.pbm > out.ras", "out.ras"), true},
      // pnmtorast writes every map of 256 entries.
      {"raster depth 8 of a few colours",
       Made("pnmquant 16 src.ppm | pnmtorast > out.ras", "out.ras"), true},
      {"raster depth 8 with a map of 100 entries",
       Export(ReadBytes(EncodePng(PalettePng(23, 17, 8, 100)), false).picture).result.bytes, false},
  };
}

// Every TIFF that the reader decodes itself streams, and every PAM; a GIF streams when its table
// has the indices its code size allows and it is not interlaced; every WebP streams, and BMP
// comes whole.
std::vector<Case> FixtureCases() {
  std::vector<Case> cases;
  auto add = [&](const char* format, const std::vector<Fixture>& fixtures, auto streams) {
    for (const Fixture& fixture : fixtures)
      cases.push_back({std::string(format) + " " + fixture.name, Made(fixture.make, fixture.file),
                       streams(std::string(fixture.name)), fixture.page});
  };
  add("TIFF", TiffFixtures(), [](const std::string&) { return true; });
  add("PAM", PamFixtures(), [](const std::string&) { return true; });
  add("GIF", GifFixtures(),
      [](const std::string& name) { return name != "2 colours" && name != "interlaced"; });
  add("WebP", WebpFixtures(), [](const std::string&) { return true; });
  add("BMP", BmpFixtures(), [](const std::string&) { return false; });
  return cases;
}

void CheckBothWays(const Case& c, uint64_t windowBytes) {
  SCOPED_TRACE(c.name + ", window of " + std::to_string(windowBytes) + " bytes");
  const Read whole = ReadBytes(c.bytes, false, c.page);
  const Read streamed = ReadBytes(c.bytes, true, c.page, windowBytes);
  ASSERT_FALSE(BitmapOf(whole.picture).IsStreamed());
  ASSERT_EQ(BitmapOf(streamed.picture).IsStreamed(), c.streams);
  EXPECT_TRUE(streamed.rows->empty() || !c.streams) << "no row is decoded before the export";
  const Exported fromWhole = Export(whole.picture);
  const Exported fromStream = Export(streamed.picture);
  ASSERT_TRUE(fromWhole.result.answer);
  ASSERT_TRUE(fromStream.result.answer);
  EXPECT_TRUE(fromWhole.result.bytes == fromStream.result.bytes) << "the files differ";
  EXPECT_EQ(fromWhole.events, fromStream.events);
  EXPECT_EQ(fromWhole.values, fromStream.values);
  EXPECT_EQ(*whole.rows, *streamed.rows);
  EXPECT_EQ(CountNotOpaquePixels(whole.picture), CountNotOpaquePixels(streamed.picture));
}

TEST(StreamedPictures, GiveTheWholePicturesFileProgressAndTransparency) {
  std::vector<Case> cases = OwnCases();
  for (Case& c : FixtureCases()) cases.push_back(std::move(c));
  for (const Case& c : cases) {
    CheckBothWays(c, 1);
    CheckBothWays(c, 200);  // a band of a few rows
  }
}

// A picture whose pixels some rows are transparent in counts them as those rows go by.
TEST(StreamedPictures, CountTheirTransparencyAsTheRowsAreRead) {
  const Read streamed = ReadBytes(Source("rgba.png"), true);
  const uint64_t expected = NotOpaqueIn(RowsOf(ReadBytes(Source("rgba.png"), false).picture));
  ASSERT_GT(expected, 0u);
  EXPECT_EQ(CountNotOpaquePixels(streamed.picture), 0u);
  ASSERT_TRUE(Export(streamed.picture).result.answer);
  EXPECT_EQ(CountNotOpaquePixels(streamed.picture), expected);
}

// The rows come once, in order: a second export of the same streamed picture has none to give,
// and a whole bitmap is to be asked for before any row is read.
TEST(StreamedPictures, AreReadOnceInOrder) {
  const Read streamed = ReadBytes(Source("src.ppm"), true);
  Bitmap bitmap = BitmapOf(streamed.picture);
  EXPECT_EQ(bitmap.GetScanline(0), nullptr);
  EXPECT_FALSE(bitmap.Convert(BmpConversion::N8BitColors));
  const Bitmap whole = bitmap.ReadWhole();
  EXPECT_FALSE(whole.IsStreamed());
  EXPECT_EQ(ComparePixels(*ReadRaster(Export(Graphic(whole)).result.bytes).image,
                          BitmapOf(ReadBytes(Source("src.ppm"), false).picture)),
            "");
  EXPECT_THROW(bitmap.ReadWhole(), std::logic_error);
  EXPECT_FALSE(Export(streamed.picture).result.answer);
  EXPECT_FALSE(bitmap.GetStreamFailure());

  const Read fresh = ReadBytes(Source("src.ppm"), true, 1, 200);
  Bitmap rows = BitmapOf(fresh.picture);
  BitmapReadAccess* access = rows.AcquireReadAccess();
  ASSERT_NE(access, nullptr);
  EXPECT_NE(access->GetScanline(5), nullptr);
  EXPECT_EQ(access->GetScanline(0), nullptr) << "a row already passed";
  EXPECT_EQ(access->GetPixelReader<24>().GetPixel(9, 3), BitmapColor()) << "no random access";
  EXPECT_EQ(access->GetPixel(16, 22),
            BitmapOf(ReadBytes(Source("src.ppm"), false).picture).GetPixel(16, 22));
  EXPECT_EQ(access->GetScanline(17), nullptr) << "past the last row";
  rows.ReleaseAccess(access);
}

struct Damage {
  std::string name;
  Bytes bytes;
};

Bytes Cut(Bytes bytes, double fraction) {
  bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * fraction));
  return bytes;
}

// `bytes` with those from `fraction` of them on replaced by `with`.
Bytes Overwritten(Bytes bytes, double fraction, const std::string& with) {
  const auto at = static_cast<size_t>(static_cast<double>(bytes.size()) * fraction);
  std::copy(with.begin(), with.end(), bytes.begin() + static_cast<long>(at));
  return bytes;
}

// Pictures of 160 x 120 pixels, damaged where their rows are.
std::vector<Damage> Damages() {
  const TempFolder folder;
  Bytes ppm = BytesOf("P6 160 120 255\n");
  const Bytes rgb = SmoothRgb(160, 120);
  ppm.insert(ppm.end(), rgb.begin(), rgb.end());
  WriteFile(folder / "big.ppm", ppm);
  auto made = [&](const std::string& make, const std::string& file) {
    RunIn(folder.Path(), make);
    return ReadFile(folder / file);
  };
  const std::string im = kImageMagick;
  const Bytes png = made("pnmtopng -compression 0 big.ppm > out.png", "out.png");
  const Bytes jpeg = made("pnmtojpeg -restart=1 big.ppm > out.jpg", "out.jpg");
  const Bytes tiff = made(im + " big.ppm -depth 8 -compress lzw out.tif", "out.tif");
  const Bytes gif = made(im + " big.ppm -colors 256 out.gif", "out.gif");
  const Bytes raster = made("pnmtorast -rle big.ppm > out.ras", "out.ras");
  const Bytes pam = made("pamtopam < big.ppm > out.pam", "out.pam");
  const Bytes lossy =
      made("pnmtopng big.ppm > big.png && cwebp -quiet -q 80 big.png -o out.webp", "out.webp");
  const Bytes lossless = made("cwebp -quiet -lossless big.png -o out.webp", "out.webp");
  return {
      {"PPM cut short", Cut(ppm, 0.6)},
      {"PGM text with a sample above maxval in its last row",
       BytesOf("P2 3 3 9\n1 2 3\n4 5 6\n7 99 9\n")},
      {"PAM cut short", Cut(pam, 0.6)},
      {"PAM with a sample above MAXVAL",
       BytesOf("P7\nWIDTH 2\nHEIGHT 3\nDEPTH 1\nMAXVAL 100\nTUPLTYPE GRAYSCALE\nENDHDR\n"
               "\x01\x02\x03\x04\x05\xC8")},
      {"PNG cut short", Cut(png, 0.6)},
      {"PNG whose image data fails its check", Overwritten(png, 0.5, "\x55\xAA")},
      {"JPEG cut short", Cut(jpeg, 0.6)},
      {"JPEG with an end marker amid its rows", Overwritten(jpeg, 0.6, "\xFF\xD9")},
      {"TIFF whose strips break", Overwritten(tiff, 0.5, std::string(64, '\xFF'))},
      {"GIF cut short", Cut(gif, 0.6)},
      {"raster file cut short", Cut(raster, 0.6)},
      {"lossy WebP cut short", Cut(lossy, 0.6)},
      {"lossless WebP cut short", Cut(lossless, 0.6)},
      {"lossless WebP whose image data breaks",
       Overwritten(lossless, 0.5, std::string(64, '\xFF'))},
  };
}

// The whole read's message, or none when it gives a picture.
std::string WholeError(const Bytes& bytes) {
  try {
    ReadBytes(bytes, false);
  } catch (const PictureError& error) {
    return error.what();
  }
  return {};
}

TEST(StreamedPictures, ThatBreakAmongTheirRowsFailWithTheReadersMessage) {
  for (const Damage& damage : Damages()) {
    SCOPED_TRACE(damage.name);
    const std::string expected = WholeError(damage.bytes);
    ASSERT_FALSE(expected.empty()) << "the damage is found";
    const Read streamed = ReadBytes(damage.bytes, true, 1, 200);
    const Bitmap bitmap = BitmapOf(streamed.picture);
    ASSERT_TRUE(bitmap.IsStreamed()) << "the damage lies among the rows";
    const Exported exported = Export(streamed.picture);
    EXPECT_FALSE(exported.result.answer);
    EXPECT_EQ(exported.events, (std::vector<std::string>{"start 100", "end"}));
    ASSERT_TRUE(bitmap.GetStreamFailure());
    try {
      std::rethrow_exception(bitmap.GetStreamFailure());
    } catch (const PictureError& error) {
      EXPECT_EQ(error.what(), expected);
    }
    EXPECT_EQ(bitmap.GetRowSource(), nullptr) << "the decoder goes with its failure";
  }
}

// Through the program: the reader's line, and no file at the target, nor beside it.
TEST(StreamedPictures, ThatBreakLeaveNothingBehind) {
  const TempFolder folder, out;
  WriteFile(folder / "cut.ppm", Cut(NoisePpm(600, 400, 7), 0.5));
  WriteFile(folder / "cut.png", Cut(EncodePng(ColourPng(600, 400, PNG_COLOR_TYPE_RGB, 8)), 0.5));
  for (const char* name : {"cut.ppm", "cut.png"}) {
    SCOPED_TRACE(name);
    const RunResult run = RunExporter({"-q", "-d", out.Path(), folder / name});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(
        std::regex_match(run.err, std::regex("rasterexport: .*: truncated (PNM|PNG) picture\n")))
        << run.err;
  }
  EXPECT_TRUE(out.Names().empty());
}

// Measured from outside: a streamed export holds its window, not its picture, and reserves no more
// of the budget; composited, the picture is read whole.
TEST(StreamedPictures, HoldAndReserveAWindowOfRows) {
  constexpr uint32_t kWidth = 4000, kHeight = 3000;  // 36 MB of pixels
  const TempFolder folder;
  WriteFile(folder / "big.ppm", NoisePpm(kWidth, kHeight, 11));
  RunIn(folder.Path(), "pnmtopng -compression 1 big.ppm > big.png && pnmtorast big.ppm > big.ras");
  RunOptions measured;
  measured.measurePeakMemory = true;
  for (const char* name : {"big.ppm", "big.png", "big.ras"}) {
    SCOPED_TRACE(name);
    const RunResult run =
        RunExporter({"-q", "--no-sync", "-f", "-o", folder / "out.ras", folder / name}, measured);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    if (!kSanitized) {
      EXPECT_LT(run.peakMemory, uint64_t{24} << 20) << (run.peakMemory >> 20) << " MiB";
    }
    const RunResult tight = RunExporter(
        {"-q", "--no-sync", "--max-memory=24M", "-f", "-o", folder / "out.ras", folder / name});
    EXPECT_EQ(tight.exitCode, 0) << tight.err;
    const RunResult whole =
        RunExporter({"-q", "--no-sync", "--max-memory=24M", "-f", "--background=white", "-o",
                     folder / "out.ras", folder / name});
    EXPECT_EQ(whole.exitCode, 1);
    EXPECT_NE(whole.err.find("of memory; --max-memory allows"), std::string::npos) << whole.err;
  }
  // What netpbm makes of the streamed file is the picture.
  RunIn(folder.Path(),
        "rasttopnm out.ras > back.ppm && pnmtopnm big.ppm > same.ppm && cmp back.ppm same.ppm");
}

}  // namespace
