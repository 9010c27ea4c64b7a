// Batches on several worker threads: the same files, byte for byte, and the same messages in the
// same order as a serial run; one failing input does not stop the others.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "readers/picture_reader.h"
#include "support/fixtures.h"
#include "support/picture_files.h"
#include "support/raster_reader.h"
#include "support/run_program.h"

namespace {

// Inputs of every kind and size; `bad` lists the indices that are not pictures.
std::vector<std::string> MakeInputs(const TempFolder& folder, const std::vector<size_t>& bad) {
  std::vector<std::string> inputs;
  for (size_t i = 0; i < 40; ++i) {
    const auto n = static_cast<uint32_t>(i);
    std::string name;
    std::vector<uint8_t> bytes;
    if (std::find(bad.begin(), bad.end(), i) != bad.end()) {
      name = "bad" + std::to_string(i) + ".png";
      bytes = NoiseBytes(64, n);
    } else {
      switch (i % 5) {
        case 0:
          name = "palette" + std::to_string(i) + ".png";
          bytes = EncodePng(PalettePng(40 + n, 30, i % 2 ? 4 : 8, 16));
          break;
        case 1:
          name = "rgb" + std::to_string(i) + ".png";
          bytes = EncodePng(ColourPng(100 + 3 * n, 60, PNG_COLOR_TYPE_RGB_ALPHA, 8));
          break;
        case 2:
          name = "photo" + std::to_string(i) + ".jpg";
          bytes = EncodeJpeg(90, 50 + n, 3, SmoothRgb(90, 50 + n));
          break;
        case 3:
          name = "bits" + std::to_string(i) + ".pbm";
          bytes = BytesOf("P4 " + std::to_string(70 + n) + " 20\n");
          for (uint8_t byte : NoiseBytes(((70 + n + 7) / 8) * 20, n)) bytes.push_back(byte);
          break;
        default:
          name = "noise" + std::to_string(i) + ".ppm";
          bytes = NoisePpm(120, 40 + n, n);
          break;
      }
    }
    WriteFile(folder / name, bytes);
    inputs.push_back(folder / name);
  }
  return inputs;
}

std::vector<std::string> Arguments(std::vector<std::string> options,
                                   const std::vector<std::string>& inputs) {
  options.insert(options.end(), inputs.begin(), inputs.end());
  return options;
}

std::vector<std::string> Written(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Pictures for rasterexport, and the same exported as raster files for rasterimport.
std::vector<std::string> Pictures(const TempFolder& folder) {
  return MakeInputs(folder, {});
}
std::vector<std::string> RasFilesIn(const TempFolder& folder) {
  const std::vector<std::string> pictures = MakeInputs(folder, {});
  const std::string rasters = folder / "rasters";
  mkdir(rasters.c_str(), 0755);
  const RunResult run = RunExporter(Arguments({"-q", "--no-sync", "-d", rasters}, pictures));
  if (run.exitCode != 0) throw std::runtime_error("cannot export the pictures: " + run.err);
  std::vector<std::string> inputs;
  for (const std::string& name : Written(rasters)) inputs.push_back(rasters + "/" + name);
  return inputs;
}

bool IsRasFile(const std::vector<uint8_t>& file) {
  return ReadRaster(file, /*lengthIsEncodedSize=*/true).image.has_value();
}

// Both programs' batches are the same machinery: a parallel run writes what a serial one does,
// byte for byte, and its per-file lines come in input order, so that both runs say the same but
// for the folder.
struct ParallelRow {
  const char* program;  // its name
  std::string path;
  std::vector<std::string> (*inputs)(const TempFolder& folder);
  std::vector<std::string> options;
  std::vector<std::vector<std::string>> forms;         // the options of each form of output
  bool (*isOutput)(const std::vector<uint8_t>& file);  // null: not looked into
};
void PrintTo(const ParallelRow& row, std::ostream* out) {
  *out << row.program;
}
class ParallelRun : public ::testing::TestWithParam<ParallelRow> {};

TEST_P(ParallelRun, WritesWhatASerialRunWrites) {
  const ParallelRow& row = GetParam();
  const TempFolder folder;
  const std::vector<std::string> inputs = row.inputs(folder);
  RunOptions program;
  program.program = row.path;
  for (const std::vector<std::string>& form : row.forms) {
    SCOPED_TRACE(::testing::PrintToString(form));
    const TempFolder serialFolder, parallelFolder;
    const std::string serial = serialFolder.Path(), parallel = parallelFolder.Path();
    std::vector<std::string> options = row.options;
    options.insert(options.end(), form.begin(), form.end());
    std::vector<std::string> one = options, eight = options;
    one.insert(one.end(), {"-j", "1", "-d", serial});
    eight.insert(eight.end(), {"-j", "8", "-d", parallel});
    const RunResult serialRun = RunExporter(Arguments(one, inputs), program);
    const RunResult parallelRun = RunExporter(Arguments(eight, inputs), program);
    ASSERT_EQ(serialRun.exitCode, 0) << serialRun.err;
    ASSERT_EQ(parallelRun.exitCode, 0) << parallelRun.err;
    const std::vector<std::string> names = Written(serial);
    ASSERT_EQ(names.size(), inputs.size());
    ASSERT_EQ(Written(parallel), names);
    for (const std::string& name : names) {
      const std::vector<uint8_t> file = ReadFile(serial + "/" + name);
      EXPECT_EQ(ReadFile(parallel + "/" + name), file) << name;
      if (row.isOutput != nullptr) {
        EXPECT_TRUE(row.isOutput(file)) << name;
      }
    }
    std::string expected = serialRun.out;
    for (size_t at = expected.find(serial); at != std::string::npos; at = expected.find(serial))
      expected.replace(at, serial.size(), parallel);
    EXPECT_EQ(parallelRun.out, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, ParallelRun,
    ::testing::ValuesIn(std::vector<ParallelRow>{
        {"rasterexport", RASTEREXPORT_PROGRAM, Pictures, {"-v"}, {{}}, IsRasFile},
        {"rasterimport",
         RASTERIMPORT_PROGRAM,
         RasFilesIn,
         {"-v", "--no-sync"},
         {{"--to=png"}, {"--to=pnm"}},
         nullptr},
    }),
    [](const ::testing::TestParamInfo<ParallelRow>& info) {
      return std::string(info.param.program);
    });

TEST(Batch, FailingInputsDoNotStopTheOthers) {
  const TempFolder folder;
  const std::vector<std::string> inputs = MakeInputs(folder, {3, 17, 18, 39});
  const std::string out = folder / "out";
  mkdir(out.c_str(), 0755);
  const RunResult run = RunExporter(Arguments({"-j", "8", "-d", out}, inputs));
  EXPECT_EQ(run.exitCode, 1);
  std::string expected;
  for (size_t i : {3, 17, 18, 39})
    expected += "rasterexport: " + inputs[i] + ": " + UnknownFormatMessage() + "\n";
  expected += "rasterexport: 4 of 40 inputs failed\n";
  EXPECT_EQ(run.err, expected);
  EXPECT_EQ(Written(out).size(), 36u);
  for (const std::string& name : Written(out)) EXPECT_EQ(name.rfind("bad", 0), std::string::npos);
}

// With a standard descriptor closed, a worker's file would take its number and get the lines
// meant for it; the program fills the gap first, so every file stays whole.
TEST(Batch, ClosedStandardDescriptorsReceiveNothing) {
  const TempFolder folder;
  const std::vector<std::string> inputs = MakeInputs(folder, {});
  for (const std::vector<int>& closed : {std::vector<int>{1}, {2}, {0, 1, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    const TempFolder out;
    RunOptions options;
    options.closedDescriptors = closed;
    const RunResult run = RunExporter(
        Arguments({"-q", "-v", "--no-sync", "-j", "8", "-d", out.Path()}, inputs), options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(Written(out.Path()).size(), inputs.size());
    for (const std::string& name : Written(out.Path()))
      EXPECT_TRUE(ReadRaster(ReadFile(out / name), true).image) << name;
  }
}

// Pictures that fit the budget one or two at a time wait their turn; 4-bit ones, which need more
// memory for the filter once read, too: all are written and none waits for ever.
TEST(Batch, PicturesWaitTheirTurnForMemory) {
  const TempFolder folder;
  std::vector<std::string> inputs;
  for (uint32_t i = 0; i < 8; ++i) {
    const std::string colour = folder / ("colour" + std::to_string(i) + ".png");
    const std::string palette = folder / ("palette" + std::to_string(i) + ".png");
    // 12 MB and 6 MB of bitmap, the palette ones 18 MB while the filter writes them.
    WriteFile(colour, EncodePng(ColourPng(2000, 2000 + i, PNG_COLOR_TYPE_RGB, 8)));
    WriteFile(palette, EncodePng(PalettePng(4000, 3000 + i, 4, 16)));
    inputs.push_back(colour);
    inputs.push_back(palette);
  }
  for (const char* budget : {"--max-memory=48M", "--max-memory=80M"}) {
    SCOPED_TRACE(budget);
    const TempFolder out;
    const RunResult run =
        RunExporter(Arguments({"-q", "--no-sync", budget, "-j", "4", "-d", out.Path()}, inputs));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Written(out.Path()).size(), inputs.size());
  }
}

TEST(Batch, AModuleThatThrowsFailsEachInputAlone) {
  const TempFolder folder, out;
  const std::vector<std::string> inputs = MakeInputs(folder, {});
  const RunResult run = RunExporter(
      Arguments({"-q", "-j", "4", "--module", FAKE_THROW_MODULE, "-d", out.Path()}, inputs));
  EXPECT_EQ(run.exitCode, 1);
  std::string expected;
  for (const std::string& input : inputs)
    expected +=
        "rasterexport: " + input + ": the filter module failed with an exception of unknown type\n";
  EXPECT_EQ(run.err, expected + "rasterexport: 40 of 40 inputs failed\n");
  EXPECT_TRUE(Written(out.Path()).empty());
}

// Workers beyond what the descriptor limit leaves room for would fail their inputs.
TEST(Batch, WorkersKeepWithinTheDescriptorLimit) {
  const TempFolder folder, out;
  std::vector<std::string> inputs;
  for (int i = 0; i < 200; ++i) {
    std::string name = "g";
    name += std::to_string(i);
    inputs.push_back(folder / (name + ".pgm"));
    WriteFile(inputs.back(), BytesOf("P2 2 1 255 7 9"));
  }
  RunOptions options;
  options.limits = {{RLIMIT_NOFILE, 64}};
  const RunResult run =
      RunExporter(Arguments({"-q", "--no-sync", "-j", "64", "-d", out.Path()}, inputs), options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Written(out.Path()).size(), inputs.size());
}

// The bar hears from every worker at once, reading and writing: it must still end whole.
TEST(Batch, TheProgressBarFollowsEveryWorker) {
  const TempFolder folder, out;
  const std::vector<std::string> inputs = MakeInputs(folder, {5, 6});
  const std::string shown = RunOnTerminal(
      RASTEREXPORT_PROGRAM, Arguments({"--no-sync", "-j", "8", "-d", out.Path()}, inputs));
  if (shown == "(no terminal)") GTEST_SKIP() << "no pseudo-terminal here";
  // Two inputs fail, so the run does.
  EXPECT_TRUE(shown.starts_with("(failed)")) << shown;
  EXPECT_NE(shown.find("[39/40 files]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("2 of 40 inputs failed"), std::string::npos) << shown;
  EXPECT_EQ(Written(out.Path()).size(), 38u);
}

}  // namespace
