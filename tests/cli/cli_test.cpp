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
#include "tests/support/fixtures.h"
#include "tests/support/raster_reader.h"

namespace {

// One line naming the program and the input, then the cause.
::testing::AssertionResult IsOneErrorLine(const std::string& err, const std::string& input,
                                          const std::string& cause) {
  const std::string start = "rasterexport: " + input + ": ";
  if (err.rfind(start, 0) != 0 || err.find(cause) == std::string::npos || err.back() != '\n' ||
      err.find('\n') != err.size() - 1)
    return ::testing::AssertionFailure() << "expected one line '" << start << "...' saying '"
                                         << cause << "', got '" << err << "'";
  return ::testing::AssertionSuccess();
}

int MaxDifference(const ColourRows& a, const ColourRows& b) {
  if (a.size() != b.size()) return 1000;
  int most = 0;
  for (size_t y = 0; y < a.size(); ++y) {
    if (a[y].size() != b[y].size()) return 1000;
    for (size_t x = 0; x < a[y].size(); ++x) {
      const Color p = a[y][x], q = b[y][x];
      most = std::max({most, std::abs(p.GetRed() - q.GetRed()),
                       std::abs(p.GetGreen() - q.GetGreen()), std::abs(p.GetBlue() - q.GetBlue())});
    }
  }
  return most;
}

struct ConversionCase {
  const char* name;
  std::string file;
  std::vector<uint8_t> bytes;
  uint32_t depth;
  size_t mapEntries;
  ColourRows colours;
  int tolerance = 0;  // JPEG only approximates
};

std::vector<ConversionCase> ConversionCases() {
  std::vector<ConversionCase> cases;
  auto png = [&](const char* name, const PngPicture& picture, uint32_t depth, size_t entries) {
    cases.push_back(
        {name, std::string(name) + ".png", EncodePng(picture), depth, entries, ColoursOf(picture)});
  };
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
  for (size_t i = 1; i < rgb.size(); i += 3) grey.push_back(rgb[i]);
  ColourRows greyRows = RowsOfRgb(40, 30, rgb);
  for (auto& row : greyRows)
    for (Color& c : row) c = Color(c.GetGreen(), c.GetGreen(), c.GetGreen());
  cases.push_back(
      {"jpeg colour", "photo.jpg", EncodeJpeg(40, 30, 3, rgb), 24, 0, RowsOfRgb(40, 30, rgb), 8});
  cases.push_back({"jpeg grey", "grey.jpg", EncodeJpeg(40, 30, 1, grey), 8, 256, greyRows, 8});

  const Color white(255, 255, 255), black(0, 0, 0);
  cases.push_back({"pbm",
                   "bits.pbm",
                   BytesOf("P1\n# c\n5 2\n1 0 0 1 1\n0 1 1 1 0\n"),
                   1,
                   2,
                   {{black, white, white, black, black}, {white, black, black, black, white}}});
  cases.push_back({"pgm 16-bit",
                   "levels.pgm",
                   BytesOf(std::string("P5 3 1 65535\n\x00\x00\x80\x00\xFF\xFF", 19)),
                   8,
                   256,
                   {{Color(0, 0, 0), Color(128, 128, 128), Color(255, 255, 255)}}});
  cases.push_back({"ppm",
                   "colours.ppm",
                   BytesOf("P3 3 1 255 255 0 0 0 255 0 1 2 3"),
                   24,
                   0,
                   {{Color(255, 0, 0), Color(0, 255, 0), Color(1, 2, 3)}}});
  return cases;
}

TEST(Exporter, EachInputKindGivesItsDepthMapAndPixels) {
  const TempFolder folder;
  for (const ConversionCase& c : ConversionCases()) {
    SCOPED_TRACE(c.name);
    WriteFile(folder / c.file, c.bytes);
    const RunResult run = RunExporter({"-q", folder / c.file});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string output = folder / (std::filesystem::path(c.file).stem().string() + ".ras");
    const std::vector<uint8_t> file = ReadFile(output);
    const RasterReadResult read = ReadRaster(file, /*lengthIsEncodedSize=*/true);
    ASSERT_TRUE(read.image) << read.error;
    EXPECT_EQ(read.image->header.depth, c.depth);
    EXPECT_EQ(read.image->PaletteSize(), c.mapEntries);
    const ForeignDecode foreign = DecodeWithRasttopnm(file);
    if (!foreign.available) GTEST_SKIP() << "rasttopnm is not installed";
    ASSERT_TRUE(foreign.rows) << foreign.error;
    EXPECT_LE(MaxDifference(*foreign.rows, c.colours), c.tolerance);
  }
}

std::vector<uint8_t> FilterBytesOf(const std::vector<uint8_t>& picture) {
  return ExportPicture(ReadPictureFromMemory(picture)).bytes;
}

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
  EXPECT_NE(filter, WithEncodedLength(filter)) << "the picture should compress";
}

TEST(Exporter, NoSyncWritesTheSameFileAndReplacesOnlyWithForce) {
  const TempFolder folder;
  const std::vector<uint8_t> png = EncodePng(PalettePng(50, 20, 4, 1));
  WriteFile(folder / "p.png", png);
  ASSERT_EQ(RunExporter({"--no-sync", "-o", folder / "unsynced.ras", folder / "p.png"}).exitCode,
            0);
  EXPECT_EQ(ReadFile(folder / "unsynced.ras"), WithEncodedLength(FilterBytesOf(png)));
  EXPECT_EQ(RunExporter({"--no-sync", "-o", folder / "unsynced.ras", folder / "p.png"}).exitCode,
            1);
  EXPECT_EQ(
      RunExporter({"--no-sync", "-f", "-o", folder / "unsynced.ras", folder / "p.png"}).exitCode,
      0);
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"p.png", "unsynced.ras"}));
}

TEST(Exporter, StandardOutputGetsTheBytesOfAFile) {
  const TempFolder folder;
  WriteFile(folder / "c.png", EncodePng(ColourPng(30, 10, PNG_COLOR_TYPE_RGB, 8)));
  const RunResult toFile = RunExporter({folder / "c.png"});
  const RunResult toStdout = RunExporter({"-v", "-o", "-", folder / "c.png"});
  ASSERT_EQ(toFile.exitCode, 0);
  ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err;
  EXPECT_EQ(toStdout.outBytes(), ReadFile(folder / "c.ras"));
  // Standard output carries the picture, so what -v says goes to standard error.
  EXPECT_NE(toStdout.err.find("depth 24"), std::string::npos) << toStdout.err;

  // Standard input as the input.
  RunOptions fromStdin;
  fromStdin.standardInput = folder / "c.png";
  const RunResult piped = RunExporter({"-o", "-", "-"}, fromStdin);
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.outBytes(), ReadFile(folder / "c.ras"));
}

TEST(Exporter, TargetsThatAreNotRegularFilesAreWrittenNotReplaced) {
  const TempFolder folder;
  WriteFile(folder / "g.png", EncodePng(GreyPng(64, 64, 8)));
  ASSERT_EQ(RunExporter({folder / "g.png"}).exitCode, 0);
  const std::vector<uint8_t> expected = ReadFile(folder / "g.ras");

  EXPECT_EQ(RunExporter({"-o", "/dev/null", folder / "g.png"}).exitCode, 0);
  struct stat status {};
  ASSERT_EQ(stat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));

  const std::string fifo = folder / "pipe";
  const PipedRun piped = RunExporterIntoPipe(fifo, {"-o", fifo, folder / "g.png"});
  EXPECT_EQ(piped.run.exitCode, 0) << piped.run.err;
  EXPECT_EQ(piped.received, expected);
  ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

TEST(Exporter, FullDeviceIsAnErrorOfTheExport) {
  const TempFolder folder;
  WriteFile(folder / "n.ppm", NoisePpm(64, 64, 7));
  const RunResult run = RunExporter({"-o", "/dev/full", folder / "n.ppm"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(run.err, folder / "n.ppm", "No space left on device"));
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"n.ppm"});
}

// A 64 KiB file system in `path`, unmounted again on destruction; none where mounting is not
// permitted.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& path) : path_(path) {
    mounted_ = mount("rasterexport-test", path.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallFileSystem() {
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
  const SmallFileSystem fileSystem(small);
  if (!fileSystem.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  // Noise does not compress: about 200 KiB of raster file for a 64 KiB file system.
  WriteFile(folder / "noise.ppm", NoisePpm(256, 256, 3));

  const RunResult run = RunExporter({"-d", small, folder / "noise.ppm"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(run.err, folder / "noise.ppm", "No space left on device"));
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"noise.ppm", "small"}));
  EXPECT_TRUE(std::filesystem::is_empty(small));

  WriteFile(small + "/noise.ras", BytesOf("old"));
  const RunResult forced = RunExporter({"-f", "-d", small, folder / "noise.ppm"});
  EXPECT_EQ(forced.exitCode, 1);
  EXPECT_EQ(ReadFile(small + "/noise.ras"), BytesOf("old"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(small),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Exporter, ExistingTargetIsReplacedOnlyWithForce) {
  const TempFolder folder;
  WriteFile(folder / "a.png", EncodePng(GreyPng(8, 8, 8)));
  WriteFile(folder / "a.ras", BytesOf("precious"));

  const RunResult refused = RunExporter({folder / "a.png"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(refused.err, folder / "a.png", "exists (use -f to replace it)"));
  EXPECT_EQ(ReadFile(folder / "a.ras"), BytesOf("precious"));

  WriteFile(folder / "bad.png", NoiseBytes(100, 5));
  WriteFile(folder / "bad.ras", BytesOf("precious"));
  EXPECT_EQ(RunExporter({"-f", folder / "bad.png"}).exitCode, 1);
  EXPECT_EQ(ReadFile(folder / "bad.ras"), BytesOf("precious"));

  EXPECT_EQ(RunExporter({"-f", folder / "a.png"}).exitCode, 0);
  EXPECT_TRUE(ReadRaster(ReadFile(folder / "a.ras"), true).image);
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"a.png", "a.ras", "bad.png", "bad.ras"}));
}

TEST(Exporter, NewFilesGetTheUsualPermissions) {
  const TempFolder folder;
  WriteFile(folder / "a.pgm", BytesOf("P2 1 1 255 7"));
  const mode_t old = umask(027);
  const RunResult run = RunExporter({folder / "a.pgm"});
  umask(old);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  struct stat status {};
  ASSERT_EQ(stat((folder / "a.ras").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST(Exporter, BadInputsFailWithOneLineAndNoOutput) {
  const std::vector<uint8_t> png = EncodePng(ColourPng(40, 40, PNG_COLOR_TYPE_RGB, 8));
  const std::vector<uint8_t> jpeg = EncodeJpeg(64, 64, 3, SmoothRgb(64, 64));
  auto half = [](std::vector<uint8_t> bytes) {
    bytes.resize(bytes.size() / 2);
    return bytes;
  };
  struct Case {
    const char* file;
    std::vector<uint8_t> bytes;
    const char* cause;
  };
  const std::string unknown = UnknownFormatMessage();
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
    const TempFolder folder;
    WriteFile(folder / c.file, c.bytes);
    const RunResult run = RunExporter({folder / c.file});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(IsOneErrorLine(run.err, folder / c.file, c.cause));
    EXPECT_EQ(folder.Names(), std::vector<std::string>{c.file});
  }

  const TempFolder folder;
  ASSERT_EQ(mkdir((folder / "folder.png").c_str(), 0755), 0);
  RunResult run = RunExporter({folder / "folder.png"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(run.err, folder / "folder.png", "Is a directory"));
  run = RunExporter({folder / "missing.png"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(run.err, folder / "missing.png", "No such file or directory"));
  WriteFile(folder / "small.pgm", BytesOf("P2 4 4 9 1 2 3 4 5 6 7 8 9 1 2 3 4 5 6 7"));
  run = RunExporter({"--max-pixels", "15", folder / "small.pgm"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(run.err, folder / "small.pgm", "above the limit of 15 pixels"));
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"folder.png", "small.pgm"}));
}

// Only the inputs that would write one file fail, each naming the other; the rest are written.
TEST(Exporter, InputsThatWouldWriteOneFileFailAndTheOthersAreWritten) {
  const TempFolder folder;
  WriteFile(folder / "a.png", EncodePng(GreyPng(4, 4, 8)));
  WriteFile(folder / "a.pgm", BytesOf("P2 1 1 255 7"));
  WriteFile(folder / "b.pgm", BytesOf("P2 1 1 255 7"));
  const RunResult run = RunExporter({folder / "b.pgm", folder / "a.png", folder / "./a.pgm"});
  EXPECT_EQ(run.exitCode, 1);
  const std::string a = folder / "a.ras", dotA = folder / "./a.ras";
  EXPECT_EQ(run.err,
            "rasterexport: " + folder / "a.png" + ": would write " + a + " (the same file as " +
                dotA + "), as " + folder / "./a.pgm" + " would too; neither is written\n" +
                "rasterexport: " + folder / "./a.pgm" + ": would write " + dotA +
                " (the same file as " + a + "), as " + folder / "a.png" +
                " would too; neither is written\n" + "rasterexport: 2 of 3 inputs failed\n");
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"a.pgm", "a.png", "b.pgm", "b.ras"}));

  // Three of a kind name the two others each.
  WriteFile(folder / "a.ppm", BytesOf("P3 1 1 255 1 2 3"));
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
    std::sort(names.begin(), names.end());
    return names;
  }());
}

TEST(Exporter, ModuleProblemsAreOneLineErrors) {
  const TempFolder folder;
  WriteFile(folder / "a.pgm", BytesOf("P2 1 1 255 7"));
  RunResult run = RunExporter({"--module", folder / "none.so", folder / "a.pgm"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(std::regex_match(run.err, std::regex("rasterexport: .*none\\.so: cannot load the "
                                                   "filter module: .*\n")))
      << run.err;
  run = RunExporter({"--module", RASTER_HOST_LIBRARY, folder / "a.pgm"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex("rasterexport: .*: not a raster filter module: it has no entry point "
                          "GraphicExport\n")))
      << run.err;
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"a.pgm"});
  run = RunExporter({"--module", RASTER_FILTER_MODULE, folder / "a.pgm"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

TEST(Exporter, VersionShowsTheModuleBuildRecord) {
  const RunResult run = RunExporter({"--version"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(std::regex_search(
      run.out,
      std::regex("^rasterexport [0-9.]+\nlicence: MIT\nmodule .*librasterfilter\\.so: built "
                 "[A-Z][a-z][a-z] [0-9]+ [0-9]{4} [0-9:]{8}, release [0-9]+, tree "
                 "[A-Za-z0-9-]+, build [0-9]+, platform [A-Za-z0-9.]+\n$")))
      << run.out;
}

TEST(Exporter, HelpAndUsageErrors) {
  const RunResult help = RunExporter({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage: rasterexport"), std::string::npos);
  EXPECT_NE(help.out.find("Examples:"), std::string::npos);
  // -h is --help; the help names every format of the readers' table and the limit's default.
  EXPECT_EQ(RunExporter({"-h"}).out, help.out);
  EXPECT_NE(help.out.find(PictureFormatList()), std::string::npos);
  EXPECT_NE(help.out.find("(default " + std::to_string(kDefaultMaxPixels) + ")"),
            std::string::npos);
  const std::vector<std::vector<std::string>> usageErrors = {
      {},
      {"--bogus", "a.png"},
      {"-o"},
      {"-o", "x.ras", "a.png", "b.png"},
      {"-j", "0", "a.png"},
      {"-j", "many", "a.png"},
      {"--max-pixels", "-5", "a.png"},
      {"--max-memory", "0", "a.png"},
      {"-d", "", "a.png"},
      {"-o", "", "a.png"},
      {"-"},
      // Values and options with control characters, shown quoted on the one line.
      {"-j", "\x1b[2J", "a.png"},
      {"--background", "red\nblue", "a.png"},
      {"--bogus\x1b[2J", "a.png"},
  };
  for (const auto& arguments : usageErrors) {
    const RunResult run = RunExporter(arguments);
    EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(arguments);
    EXPECT_TRUE(std::regex_match(run.err, std::regex("rasterexport: [^\n\x1b]+\n"))) << run.err;
  }
}

// getopt's refusals name the option as it was typed: long options by their name, not by the
// letter or code they share with a short one.
TEST(Exporter, RefusedOptionsAreNamedAsTyped) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"a.png", "--output"}, "option '--output' needs an argument"},
      {{"a.png", "--max-pixels"}, "option '--max-pixels' needs an argument"},
      {{"a.png", "-fo"}, "option '-o' needs an argument"},
      {{"--force=1", "a.png"}, "option '--force' takes no argument"},
      {{"--keep-length=yes", "a.png"}, "option '--keep-length' takes no argument"},
      {{"--bogus", "a.png"}, "unknown option '--bogus'"},
      {{"-fx", "a.png"}, "unknown option '-x'"},
  };
  for (const auto& [arguments, message] : cases) {
    const RunResult run = RunExporter(arguments);
    EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(arguments);
    EXPECT_EQ(run.err, "rasterexport: " + message + " (see rasterexport --help)\n");
  }
}

TEST(Exporter, VerboseTellsSizeDepthMapAndCompression) {
  const TempFolder folder;
  WriteFile(folder / "p.png", EncodePng(PalettePng(64, 32, 8, 4)));
  const RunResult run = RunExporter({"-v", folder / "p.png"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<uint8_t> file = ReadFile(folder / "p.ras");
  const std::string expected = folder / "p.png" + " -> " + folder / "p.ras" +
                               ": 64 x 32, depth 8, 4 palette entries, " +
                               std::to_string(file.size()) + " bytes written, image data 2048 -> " +
                               std::to_string(file.size() - 32 - 12) + " bytes (";
  EXPECT_EQ(run.out.rfind(expected, 0), 0u) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("[0-9]+\\.[0-9]{2}:1\\)\n$"))) << run.out;
}

std::string RunOnTerminal(const std::vector<std::string>& arguments) {
  return ::RunOnTerminal(RASTEREXPORT_PROGRAM, arguments);
}

TEST(Exporter, ProgressIsDrawnOnlyOnATerminal) {
  const TempFolder folder;
  WriteFile(folder / "a.png", EncodePng(GreyPng(50, 50, 8)));
  // A name with an escape sequence is shown quoted: its bytes never reach the terminal raw.
  const std::string strange = folder / "b\x1b[2J.png";
  WriteFile(strange, EncodePng(GreyPng(50, 50, 8)));
  const std::string shown = RunOnTerminal({"-j", "2", folder / "a.png", strange});
  if (shown == "(no terminal)") GTEST_SKIP() << "no pseudo-terminal here";
  EXPECT_FALSE(shown.starts_with("(failed)")) << shown;
  EXPECT_NE(shown.find("100%"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[1/2 files]"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\x1b[2J"), std::string::npos) << shown;
  EXPECT_NE(shown.find("/b'$'\\033''[2J.png'"), std::string::npos) << shown;
  // The bar is cleared at the end, so later output starts on a clean line.
  EXPECT_TRUE(shown.ends_with("\r\033[K")) << shown;

  EXPECT_EQ(RunOnTerminal({"-q", "-f", folder / "a.png"}), "");
  // Not a terminal: nothing but errors.
  const RunResult run = RunExporter({"-f", folder / "a.png"});
  EXPECT_EQ(run.err, "");
}

TEST(Exporter, InstalledProgramFindsItsModule) {
  const TempFolder prefix;
  const std::string command = std::string(CMAKE_COMMAND_PATH) + " --install " +
                              RASTER_BUILD_FOLDER + " --prefix " + prefix.Path() + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string program = prefix / INSTALL_BINDIR "/rasterexport";
  ASSERT_TRUE(Exists(program));
  WriteFile(prefix / "a.pgm", BytesOf("P2 2 1 255 7 9"));
  const std::string run =
      program + " " + (prefix / "a.pgm") + " && " + program + " --version >" + (prefix / "version");
  ASSERT_EQ(std::system(run.c_str()), 0);
  EXPECT_TRUE(ReadRaster(ReadFile(prefix / "a.ras"), true).image);
  const std::vector<uint8_t> version = ReadFile(prefix / "version");
  EXPECT_NE(std::string(version.begin(), version.end())
                .find(prefix / INSTALL_MODULEDIR "/librasterfilter.so"),
            std::string::npos);
}

}  // namespace
