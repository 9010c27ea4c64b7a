// The program's forms of output (--compatible, --type, --keep-length) end to end: for each form
// and a table of pictures, our strict reader and the import module see the input's colours in
// the file, its header says what it holds, and it reaches every kind of target whole or not at
// all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "filter/raster_format.h"
#include "tests/cli/form_pictures.h"
#include "tests/cli/run_program.h"
#include "tests/import/import_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/raster_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes every picture of the table into `folder`; answers their paths.
std::vector<std::string> WritePictures(const TempFolder& folder,
                                       const std::vector<FormPicture>& pictures) {
  std::vector<std::string> paths;
  for (const FormPicture& picture : pictures) {
    paths.push_back(folder / picture.File());
    WriteFile(paths.back(), picture.bytes);
  }
  return paths;
}

// Runs the program on all `inputs` at once, with `options`, into the folder `out`.
void ExportAll(const std::vector<std::string>& options, const std::vector<std::string>& inputs,
               const std::string& out) {
  std::vector<std::string> arguments = {"-q", "-d", out};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.insert(arguments.end(), inputs.begin(), inputs.end());
  const RunResult run = RunExporter(arguments);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

void CheckFile(const ProgramForm& form, const FormPicture& picture, const Bytes& file) {
  const bool lengthIsEncodedSize = !form.keepLength;
  const RasterReadResult read = ReadRaster(file, lengthIsEncodedSize);
  ASSERT_TRUE(read.image) << read.error;
  const RasterImage& image = *read.image;
  EXPECT_EQ(image.header.type, form.encoded ? 2u : 1u);
  EXPECT_EQ(image.header.depth, form.compatible ? 24u : picture.depth);
  EXPECT_EQ(image.PaletteSize(), form.compatible ? 0u : picture.entries);
  const uint64_t stored = file.size() - raster_format::kHeaderSize - image.colorMap.size();
  const uint64_t rows =
      raster_format::ImageDataLength(image.header.depth, image.header.width, image.header.height);
  EXPECT_EQ(image.header.length, form.keepLength || !form.encoded ? rows : stored);
  EXPECT_EQ(CheckPadding(image), "");
  EXPECT_EQ(CompareRows(ShownColours(image), picture.colours), "") << "our reader";
  const ImportOutcome imported = Import(file);
  ASSERT_TRUE(imported.answer) << imported.report.reason;
  EXPECT_EQ(CompareRows(RowsOf(BitmapOf(imported.graphic)), picture.colours), "")
      << "import module";
}

TEST(ExporterForms, EachFormOfEachPictureGivesItsColoursBack) {
  const TempFolder folder;
  const std::vector<FormPicture> pictures = FormPictures();
  const std::vector<std::string> inputs = WritePictures(folder, pictures);
  for (const ProgramForm& form : ProgramForms()) {
    SCOPED_TRACE(form.name);
    const std::string outFolder = folder / (std::string("out-") + form.name);
    ASSERT_EQ(mkdir(outFolder.c_str(), 0755), 0);
    ExportAll(form.options, inputs, outFolder);
    for (const FormPicture& picture : pictures) {
      SCOPED_TRACE(picture.name);
      CheckFile(form, picture, ReadFile(outFolder + "/" + picture.name + ".ras"));
    }
  }
}

// Whether a run of the file's run-length data stands for bytes of two rows or more.
bool SomeRunCrossesARowEnd(const Bytes& file) {
  const raster_format::Header header = raster_format::LoadHeader(file.data());
  const uint64_t rowLength = raster_format::RowLength(header.depth, header.width);
  uint64_t at = 0;  // in the rows as decoded
  for (size_t i = raster_format::kHeaderSize + header.mapLength; i < file.size();) {
    uint64_t count = 1;
    if (file[i] != raster_format::kRunMarker) {
      i += 1;
    } else if (i + 1 < file.size() && file[i + 1] == raster_format::kEscapedMarker) {
      i += 2;
    } else {
      if (i + 2 >= file.size()) break;
      count = uint64_t{file[i + 1]} + 1;
      i += raster_format::kRunItemSize;
    }
    if (count > 1 && at / rowLength != (at + count - 1) / rowLength) return true;
    at += count;
  }
  return false;
}

// The picture named for it has runs across the ends of rows in the filter's own form, so that
// readers are tried on them.
TEST(ExporterForms, ThePictureOfRunsAcrossRowsHasThem) {
  const TempFolder folder;
  for (const FormPicture& picture : FormPictures()) {
    if (picture.what.find("runs across rows") == std::string::npos) continue;
    SCOPED_TRACE(picture.name);
    const std::string input = folder / picture.File(), output = folder / "out.ras";
    WriteFile(input, picture.bytes);
    ASSERT_EQ(RunExporter({"-f", "-o", output, input}).exitCode, 0);
    EXPECT_TRUE(SomeRunCrossesARowEnd(ReadFile(output)));
  }
}

// Options that say the same as others write the same bytes: --type=rle is the default,
// --type=standard adds nothing to --compatible, and rows that are not encoded have one length
// either way, so that --keep-length changes nothing there.
TEST(ExporterForms, OptionsThatMeanTheSameWriteTheSameBytes) {
  const TempFolder folder;
  const std::vector<FormPicture> pictures = FormPictures();
  const std::vector<std::string> inputs = WritePictures(folder, pictures);
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> same = {
      {{}, {"--type=rle"}},
      {{"--compatible"}, {"--compatible", "--type=standard"}},
      {{"--compatible"}, {"--type", "standard", "--compatible", "--keep-length"}},
      {{"--type=standard"}, {"--type=standard", "--keep-length"}},
      {{"--type=standard"}, {"--type=rle", "--type=standard"}},  // the last one counts
  };
  int run = 0;
  for (const auto& [first, second] : same) {
    SCOPED_TRACE(::testing::PrintToString(second));
    const std::string base = folder / std::to_string(run++);
    const std::string a = base + "a", b = base + "b";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    ExportAll(first, inputs, a);
    ExportAll(second, inputs, b);
    for (const FormPicture& picture : pictures)
      EXPECT_EQ(ReadFile(a + "/" + picture.name + ".ras"),
                ReadFile(b + "/" + picture.name + ".ras"))
          << picture.name;
  }
}

TEST(ExporterForms, ContradictionsAndUnknownTypesAreUsageErrors) {
  const std::vector<std::vector<std::string>> usageErrors = {
      {"--type=bogus", "a.png"},
      {"--type=RLE", "a.png"},
      {"--type=", "a.png"},
      {"a.png", "--type"},
      {"--compatible", "--type=rle", "a.png"},
      {"--type=rle", "--compatible", "a.png"},
      {"--compatible=yes", "a.png"},
  };
  for (const auto& arguments : usageErrors) {
    const RunResult run = RunExporter(arguments);
    EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(arguments);
    EXPECT_TRUE(std::regex_match(run.err, std::regex("rasterexport: [^\n]+\n"))) << run.err;
  }
  EXPECT_NE(RunExporter({"--type=bogus", "a.png"}).err.find("'rle' or 'standard'"),
            std::string::npos);
}

TEST(ExporterForms, VerboseTellsWhatWasWritten) {
  const TempFolder folder;
  const std::vector<FormPicture> pictures = FormPictures();
  struct Case {
    const char* picture;
    std::vector<std::string> options;
    std::string says;  // after the size
  };
  const std::vector<Case> cases = {
      {"pbm-21",
       {"--compatible"},
       "depth 24, no colour map, 352 bytes written, image data 320 bytes, not encoded\n"},
      {"two-colours-13",
       {"--compatible"},
       "depth 24, no colour map, 232 bytes written, image data 200 bytes, not encoded\n"},
      {"rgb-13",
       {"--type=standard"},
       "depth 24, no colour map, 272 bytes written, image data "
       "240 bytes, not encoded\n"},
      {"pbm-21", {}, "depth 1, 2 palette entries, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    const FormPicture& picture = *std::find_if(pictures.begin(), pictures.end(),
                                               [&](const auto& p) { return p.name == c.picture; });
    const std::string input = folder / picture.File(), output = folder / "out.ras";
    WriteFile(input, picture.bytes);
    std::vector<std::string> arguments = {"-v", "-f", "-o", output};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(input);
    const RunResult run = RunExporter(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string start = input + " -> " + output + ": " +
                              std::to_string(picture.colours[0].size()) + " x " +
                              std::to_string(picture.colours.size()) + ", " + c.says;
    EXPECT_EQ(run.out.rfind(start, 0), 0u) << run.out;
    if (c.options.empty()) {
      EXPECT_TRUE(std::regex_search(run.out, std::regex(" -> [0-9]+ bytes \\([0-9.]+:1\\)\n$")))
          << run.out;
    }
  }
}

// The converted bytes go to standard output, a pipe, a new or a replaced file alike; a target
// that cannot take them is an error of that input, and nothing is left behind.
TEST(ExporterForms, ConvertedFilesReachEveryKindOfTargetWholeOrNotAtAll) {
  const TempFolder folder;
  const FormPicture picture = FormPictures().front();
  const std::string input = folder / picture.File();
  WriteFile(input, picture.bytes);
  for (const char* option : {"--compatible", "--type=standard"}) {
    SCOPED_TRACE(option);
    const std::string file = folder / "file.ras";
    std::remove(file.c_str());
    ASSERT_EQ(RunExporter({option, "-o", file, input}).exitCode, 0);
    const Bytes expected = ReadFile(file);
    ASSERT_TRUE(ReadRaster(expected).image);

    const RunResult toStdout = RunExporter({option, "-o", "-", input});
    ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err;
    EXPECT_EQ(toStdout.outBytes(), expected);

    const std::string fifo = folder / "pipe";
    std::remove(fifo.c_str());
    const PipedRun piped = RunExporterIntoPipe(fifo, {option, "-o", fifo, input});
    EXPECT_EQ(piped.run.exitCode, 0) << piped.run.err;
    EXPECT_EQ(piped.received, expected);

    WriteFile(file, BytesOf("old"));
    EXPECT_EQ(RunExporter({option, "-o", file, input}).exitCode, 1);
    EXPECT_EQ(ReadFile(file), BytesOf("old"));
    EXPECT_EQ(RunExporter({option, "-f", "-o", file, input}).exitCode, 0);
    EXPECT_EQ(ReadFile(file), expected);

    const RunResult full = RunExporter({option, "-o", "/dev/full", input});
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  }
}

}  // namespace

namespace {

// A filter whose output stops inside the rows, though it says all went well: the conversion
// cannot finish, and no file is left, not even over an existing one.
TEST(ExporterForms, AConversionThatCannotFinishFailsTheInput) {
  const TempFolder folder;
  const FormPicture picture = FormPictures().front();
  const std::string input = folder / picture.File(), output = folder / "out.ras";
  WriteFile(input, picture.bytes);
  for (const char* option : {"--compatible", "--type=standard"}) {
    SCOPED_TRACE(option);
    const RunResult run =
        RunExporter({"--module", SHORT_OUTPUT_MODULE, option, "-o", output, input});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "rasterexport: " + input +
                           ": cannot convert the filter's output: the filter's output ends before "
                           "the last row\n");
    EXPECT_FALSE(Exists(output));
    WriteFile(output, BytesOf("old"));
    EXPECT_EQ(
        RunExporter({"--module", SHORT_OUTPUT_MODULE, option, "-f", "-o", output, input}).exitCode,
        1);
    EXPECT_EQ(ReadFile(output), BytesOf("old"));
    std::remove(output.c_str());
  }
}

}  // namespace
