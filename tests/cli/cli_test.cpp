// rasterexport end to end: the real program on pictures the tests make, its files judged by our
// strict reader and by netpbm's rasttopnm.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "host/readers/picture_reader.h"
#include "tests/cli/picture_files.h"
#include "tests/cli/run_program.h"
#include "tests/support/error_lines.h"
#include "tests/support/fixtures.h"
#include "tests/support/raster_reader.h"

namespace {

// One line naming the program and the input, then the cause.
::testing::AssertionResult IsOneErrorLine(const std::string& err, const std::string& input,
                                          const std::string& cause) {
  // The leading :: reaches the shared four-argument helper. Without it, lookup would stop at the
  // function of the same name in this namespace, which takes no program name.
  return ::IsOneErrorLine("rasterexport", err, input, cause);
}

// One input and what the program must make of it: the depth and colour map size in the output
// header, and the pixels a decoder must see. A mapEntries of 0 means the output has no colour map.
struct ConversionCase {
  const char* name;
  std::string file;
  std::vector<uint8_t> bytes;
  uint32_t depth;
  size_t mapEntries;
  RgbaRows colours;
  int tolerance = 0;  // JPEG only approximates
};

std::vector<ConversionCase> ConversionCases() {
  std::vector<ConversionCase> cases;
  // Names the file after the case and takes the expected pixels from the same PngPicture that is
  // encoded. The tolerance stays 0, so PNG cases must match exactly.
  auto png = [&](const char* name, const PngPicture& picture, uint32_t depth, size_t entries) {
    cases.push_back(
        {name, std::string(name) + ".png", EncodePng(picture), depth, entries, ColoursOf(picture)});
  };
  // Only 1-bit pictures keep depth 1; 2- and 4-bit ones are widened to depth 8. Palette pictures
  // keep their own number of entries, while grey ones above 1 bit get a full 256-entry ramp. Odd
  // widths exercise row padding: 21 pixels at depth 1 take 3 bytes, which a Sun raster row pads to
  // 4.
  png("palette-1", PalettePng(21, 7, 1, 2), 1, 2);
  png("palette-2", PalettePng(13, 6, 2, 4), 8, 4);
  png("palette-4", PalettePng(15, 9, 4, 16), 8, 16);
  png("palette-8", PalettePng(33, 17, 8, 256), 8, 256);
  png("grey-1", GreyPng(35, 4, 1), 1, 2);
  png("grey-4", GreyPng(9, 9, 4), 8, 256);
  png("grey-8", GreyPng(31, 8, 8), 8, 256);
  png("grey-16", GreyPng(12, 5, 16), 8, 256);
  png("rgb-8", ColourPng(17, 11, PNG_COLOR_TYPE_RGB, 8), 24, 0);
  png("rgb-16", ColourPng(16, 4, PNG_COLOR_TYPE_RGB, 16), 24, 0);
  png("rgba-8", ColourPng(9, 8, PNG_COLOR_TYPE_RGB_ALPHA, 8), 24, 0);
  png("rgba-16", ColourPng(7, 5, PNG_COLOR_TYPE_RGB_ALPHA, 16), 24, 0);

  const std::vector<uint8_t> rgb = SmoothRgb(40, 30);
  std::vector<uint8_t> grey;
  // Starting at 1 and stepping by 3 picks the green sample of each RGB triple. The expected grey
  // rows below are built from green too, so both sides describe the same picture.
  for (size_t i = 1; i < rgb.size(); i += 3) grey.push_back(rgb[i]);
  RgbaRows greyRows = RowsOfRgb(40, 30, rgb);
  for (auto& row : greyRows)
    for (Rgba& c : row) c = Rgba(c.green, c.green, c.green);
  // The last value lets samples differ from the source by up to 8, since a JPEG decoder does not
  // return the exact input.
  cases.push_back(
      {"jpeg colour", "photo.jpg", EncodeJpeg(40, 30, 3, rgb), 24, 0, RowsOfRgb(40, 30, rgb), 8});
  cases.push_back({"jpeg grey", "grey.jpg", EncodeJpeg(40, 30, 1, grey), 8, 256, greyRows, 8});

  const Color white(255, 255, 255), black(0, 0, 0);
  // In PBM a 1 is black and a 0 is white, so the row 1 0 0 1 1 must come out as black, white,
  // white, black, black.
  cases.push_back({"pbm",
                   "bits.pbm",
                   BytesOf("P1\n# c\n5 2\n1 0 0 1 1\n0 1 1 1 0\n"),
                   1,
                   2,
                   {{black, white, white, black, black}, {white, black, black, black, white}}});
  // The explicit length of 19 is 13 header bytes plus three 2-byte samples; without it the string
  // would end at the first zero byte. The big-endian sample 0x8000 is 32768, and 32768 * 255 /
  // 65535 is about 127.5, which rounds to 128.
  cases.push_back({"pgm 16-bit",
                   "levels.pgm",
                   BytesOf(std::string("P5 3 1 65535\n\x00\x00\x80\x00\xFF\xFF", 19)),
                   8,
                   256,
                   {{Color(0, 0, 0), Color(128, 128, 128), Color(255, 255, 255)}}});
  // The first 255 is the maximum value and the second is already the red sample of the first
  // pixel.
  cases.push_back({"ppm",
                   "colours.ppm",
                   BytesOf("P3 3 1 255 255 0 0 0 255 0 1 2 3"),
                   24,
                   0,
                   {{Color(255, 0, 0), Color(0, 255, 0), Color(1, 2, 3)}}});
  return cases;
}

// Each case is checked twice: the strict reader confirms the header and map, then rasttopnm
// decodes the same bytes and its pixels are compared with the expected ones. Running with -q must
// also leave the error stream empty on success.
TEST(Exporter, EachInputKindGivesItsDepthMapAndPixels) {
  const TempFolder folder;
  for (const ConversionCase& c : ConversionCases()) {
    SCOPED_TRACE(c.name);
    WriteFile(folder / c.file, c.bytes);
    const RunResult run = RunExporter({"-q", folder / c.file});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // With neither -o nor -d the output lands beside the input with its extension swapped, so
    // photo.jpg gives photo.ras.
    const std::string output = folder / (std::filesystem::path(c.file).stem().string() + ".ras");
    const std::vector<uint8_t> file = ReadFile(output);
    const RasterReadResult read = ReadRaster(file, /*lengthIsEncodedSize=*/true);
    ASSERT_TRUE(read.image) << read.error;
    EXPECT_EQ(read.image->header.depth, c.depth);
    EXPECT_EQ(read.image->PaletteSize(), c.mapEntries);
    const ForeignDecode foreign = DecodeWithRasttopnm(file);
    // The skip stands after the strict reader's checks, so these still run for the current case
    // when the tool is absent. It returns from the whole test, not just from this turn of the
    // loop.
    if (!foreign.available) GTEST_SKIP() << "rasttopnm is not installed";
    ASSERT_TRUE(foreign.rows) << foreign.error;
    EXPECT_EQ(CompareRows(*foreign.rows, c.colours, c.tolerance), "");
  }
}

// Produces the reference bytes inside the test process, by calling the reader and the export step
// directly instead of starting the program.
std::vector<uint8_t> FilterBytesOf(const std::vector<uint8_t>& picture) {
  return ExportPicture(ReadPictureFromMemory(picture)).bytes;
}

// Ties the two output forms to one reference: --keep-length must give the export step's bytes
// unchanged, and the default must give those bytes after WithEncodedLength, with nothing else
// altered.
TEST(Exporter, KeepLengthGivesTheFilterBytesAndTheDefaultTheEncodedLength) {
  const TempFolder folder;
  const std::vector<uint8_t> png = EncodePng(PalettePng(50, 20, 4, 1));  // runs of index 0
  WriteFile(folder / "p.png", png);
  ASSERT_EQ(RunExporter({"-o", folder / "kept.ras", "--keep-length", folder / "p.png"}).exitCode,
            0);
  ASSERT_EQ(RunExporter({"-o", folder / "fixed.ras", folder / "p.png"}).exitCode, 0);
  const std::vector<uint8_t> filter = FilterBytesOf(png);
  EXPECT_EQ(ReadFile(folder / "kept.ras"), filter);
  EXPECT_EQ(ReadFile(folder / "fixed.ras"), WithEncodedLength(filter));
  // Guards the two comparisons above. If both forms were equal for this picture, a program that
  // ignored --keep-length would still pass.
  EXPECT_NE(filter, WithEncodedLength(filter)) << "the picture should compress";
}

TEST(Exporter, NoSyncWritesTheSameFileAndReplacesOnlyWithForce) {
  const TempFolder folder;
  const std::vector<uint8_t> png = EncodePng(PalettePng(50, 20, 4, 1));
  WriteFile(folder / "p.png", png);
  ASSERT_EQ(RunExporter({"--no-sync", "-o", folder / "unsynced.ras", folder / "p.png"}).exitCode,
            0);
  EXPECT_EQ(ReadFile(folder / "unsynced.ras"), WithEncodedLength(FilterBytesOf(png)));
  // The target now exists, so the same command must be refused until -f is added. The final name
  // list also shows that none of the three runs left a temporary file behind.
  EXPECT_EQ(RunExporter({"--no-sync", "-o", folder / "unsynced.ras", folder / "p.png"}).exitCode,
            1);
  EXPECT_EQ(
      RunExporter({"--no-sync", "-f", "-o", folder / "unsynced.ras", folder / "p.png"}).exitCode,
      0);
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"p.png", "unsynced.ras"}));
}

// A 64 KiB file system in `path`, unmounted again on destruction; none where mounting is not
// permitted.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& path) : path_(path) {
    // A failed mount is remembered rather than thrown, so that the test can skip when it runs
    // without the needed privilege.
    mounted_ = mount("rasterexport-test", path.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallFileSystem() {
    // MNT_DETACH takes the mount out of the tree at once even if something still holds it open. A
    // mount that never succeeded must not be undone.
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(Exporter, FullFileSystemLeavesNoFileAndKeepsTheOldTarget) {
  const TempFolder folder;
  const std::string small = folder / "small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  // Declared after folder, so it is destroyed first and the mount is gone before the folder's own
  // destructor runs.
  const SmallFileSystem fileSystem(small);
  if (!fileSystem.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  // Noise does not compress: about 200 KiB of raster file for a 64 KiB file system.
  WriteFile(folder / "noise.ppm", NoisePpm(256, 256, 3));

  // The picture holds 256 * 256 * 3 = 196608 bytes of pixels against 65536 bytes of space, so
  // writing has to fail part way. Afterwards neither the input's folder nor the small file system
  // may hold a partial file.
  const RunResult run = RunExporter({"-d", small, folder / "noise.ppm"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(run.err, folder / "noise.ppm", "No space left on device"));
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"noise.ppm", "small"}));
  EXPECT_TRUE(std::filesystem::is_empty(small));

  // The second run adds -f over an existing file. The old content must survive, which rules out
  // truncating or deleting the target before the new file is complete.
  WriteFile(small + "/noise.ras", BytesOf("old"));
  const RunResult forced = RunExporter({"-f", "-d", small, folder / "noise.ppm"});
  EXPECT_EQ(forced.exitCode, 1);
  EXPECT_EQ(ReadFile(small + "/noise.ras"), BytesOf("old"));
  // Exactly one entry, the old target, may remain; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(small),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Exporter, BadInputsFailWithOneLineAndNoOutput) {
  const std::vector<uint8_t> png = EncodePng(ColourPng(40, 40, PNG_COLOR_TYPE_RGB, 8));
  const std::vector<uint8_t> jpeg = EncodeJpeg(64, 64, 3, SmoothRgb(64, 64));
  // Takes a copy and drops its second half. The signature at the start stays, so the format is
  // still recognised and the failure comes from the data ending early.
  auto half = [](std::vector<uint8_t> bytes) {
    bytes.resize(bytes.size() / 2);
    return bytes;
  };
  struct Case {
    const char* file;
    std::vector<uint8_t> bytes;
    const char* cause;
  };
  // Must outlive the table below, which stores only a pointer to its characters.
  const std::string unknown = UnknownFormatMessage();
  // The PPM needs 10 * 10 * 3 = 300 sample bytes and gets 150. The huge PGM has no pixels at all,
  // yet must be reported as above the limit, so the size has to be checked before the data is
  // read. Its 4900000000 pixels would also overflow a 32-bit count.
  const Case cases[] = {
      {"empty.png", {}, "empty file"},
      {"random.png", NoiseBytes(1000, 9), unknown.c_str()},
      {"truncated.png", half(png), "truncated PNG picture"},
      {"truncated.jpg", half(jpeg), "truncated JPEG picture"},
      {"truncated.ppm", BytesOf("P6 10 10 255\n" + std::string(150, 'x')), "truncated PNM picture"},
      {"huge.pgm", BytesOf("P5 70000 70000 255\n"), "70000 x 70000 pixels is above the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh folder for each case, so the name check at the end can demand that the input is the
    // only file there.
    const TempFolder folder;
    WriteFile(folder / c.file, c.bytes);
    const RunResult run = RunExporter({folder / c.file});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(IsOneErrorLine(run.err, folder / c.file, c.cause));
    EXPECT_EQ(folder.Names(), std::vector<std::string>{c.file});
  }
}

// Only the inputs that would write one file fail, each naming the other; the rest are written.
TEST(Exporter, InputsThatWouldWriteOneFileFailAndTheOthersAreWritten) {
  const TempFolder folder;
  WriteFile(folder / "a.png", EncodePng(GreyPng(4, 4, 8)));
  WriteFile(folder / "a.pgm", BytesOf("P2 1 1 255 7"));
  WriteFile(folder / "b.pgm", BytesOf("P2 1 1 255 7"));
  // The "./" makes the two targets differ as text while naming one file, so comparing the output
  // names as strings would not find the clash.
  const RunResult run = RunExporter({folder / "b.pgm", folder / "a.png", folder / "./a.pgm"});
  EXPECT_EQ(run.exitCode, 1);
  const std::string a = folder / "a.ras", dotA = folder / "./a.ras";
  // Errors come in command-line order, each followed by the spelling the other input would use.
  // b.pgm draws no complaint, and the summary counts 2 failures out of 3.
  EXPECT_EQ(run.err,
            "rasterexport: " + folder / "a.png" + ": would write " + a + " (the same file as " +
                dotA + "), as " + folder / "./a.pgm" + " would too; neither is written\n" +
                "rasterexport: " + folder / "./a.pgm" + ": would write " + dotA +
                " (the same file as " + a + "), as " + folder / "a.png" +
                " would too; neither is written\n" + "rasterexport: 2 of 3 inputs failed\n");
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"a.pgm", "a.png", "b.pgm", "b.ras"}));

  // Three of a kind name the two others each.
  WriteFile(folder / "a.ppm", BytesOf("P3 1 1 255 1 2 3"));
  // Here all targets are spelled alike, so the message has no "same file as" part.
  const RunResult three = RunExporter({"-q", folder / "a.png", folder / "a.pgm", folder / "a.ppm"});
  EXPECT_EQ(three.exitCode, 1);
  EXPECT_NE(three.err.find(": would write " + a + ", as " + folder / "a.pgm" + " and " +
                           folder / "a.ppm" + " would too; none of them is written\n"),
            std::string::npos)
      << three.err;
  EXPECT_FALSE(Exists(a));
}

TEST(Exporter, OutputNamesReplaceTheExtensionOnly) {
  const TempFolder folder;
  const std::string pgm = "P2 1 1 255 7";
  // Two of these names carry no .pgm ending, so the format must be recognised from the content.
  // Only the last extension is replaced, and the leading dot of .hidden does not start one, so
  // that name gains .ras instead of losing its text.
  for (const char* name : {"photo.final.pgm", ".hidden", "noextension"})
    WriteFile(folder / name, BytesOf(pgm));
  ASSERT_EQ(mkdir((folder / "out").c_str(), 0755), 0);
  const RunResult run = RunExporter({"-d", folder / "out", folder / "photo.final.pgm",
                                     folder / ".hidden", folder / "noextension"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(std::vector<std::string>({".hidden.ras", "noextension.ras", "photo.final.ras"}), [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "out"))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    return names;
  }());
}

TEST(Exporter, VerboseTellsSizeDepthMapAndCompression) {
  const TempFolder folder;
  WriteFile(folder / "p.png", EncodePng(PalettePng(64, 32, 8, 4)));
  const RunResult run = RunExporter({"-v", folder / "p.png"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<uint8_t> file = ReadFile(folder / "p.ras");
  // The raw image is 64 * 32 = 2048 bytes at depth 8. The encoded size is the file less its
  // 32-byte header and a 12-byte map, 4 entries of 3 bytes. The text stops at the bracket because
  // the ratio is checked only for its form.
  const std::string expected = folder / "p.png" + " -> " + folder / "p.ras" +
                               ": 64 x 32, depth 8, 4 palette entries, " +
                               std::to_string(file.size()) + " bytes written, image data 2048 -> " +
                               std::to_string(file.size() - 32 - 12) + " bytes (";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(run.out.rfind(expected, 0), 0u) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("[0-9]+\\.[0-9]{2}:1\\)\n$"))) << run.out;
}

// Installs the build into an empty prefix and runs the program from there, so that finding the
// filter module is tested in the installed layout.
TEST(Exporter, InstalledProgramFindsItsModule) {
  const TempFolder prefix;
  const std::string command = std::string(CMAKE_COMMAND_PATH) + " --install " +
                              RASTER_BUILD_FOLDER + " --prefix " + prefix.Path() + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string program = prefix / INSTALL_BINDIR "/rasterexport";
  ASSERT_TRUE(Exists(program));
  WriteFile(prefix / "a.pgm", BytesOf("P2 2 1 255 7 9"));
  // The && runs --version only if the conversion worked, and one exit status covers both.
  const std::string run =
      program + " " + (prefix / "a.pgm") + " && " + program + " --version >" + (prefix / "version");
  ASSERT_EQ(std::system(run.c_str()), 0);
  EXPECT_TRUE(ReadRaster(ReadFile(prefix / "a.ras"), true).image);
  const std::vector<uint8_t> version = ReadFile(prefix / "version");
  // The reported path must lie under the prefix; a module loaded from the build folder would not
  // match.
  EXPECT_NE(std::string(version.begin(), version.end())
                .find(prefix / INSTALL_MODULEDIR "/librasterfilter.so"),
            std::string::npos);
}

}  // namespace
