// Batches on several worker threads: the same files, byte for byte, and the same messages in the
// same order as a serial run; one failing input does not stop the others.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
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

TEST(Batch, ParallelRunWritesWhatASerialRunWrites) {
  const TempFolder folder;
  const std::vector<std::string> inputs = MakeInputs(folder, {});
  const std::string serial = folder / "serial", parallel = folder / "parallel";
  mkdir(serial.c_str(), 0755);
  mkdir(parallel.c_str(), 0755);

  const RunResult one = RunExporter(Arguments({"-v", "-j", "1", "-d", serial}, inputs));
  const RunResult eight = RunExporter(Arguments({"-v", "-j", "8", "-d", parallel}, inputs));
  ASSERT_EQ(one.exitCode, 0) << one.err;
  ASSERT_EQ(eight.exitCode, 0) << eight.err;
  const std::vector<std::string> names = Written(serial);
  ASSERT_EQ(names.size(), inputs.size());
  ASSERT_EQ(Written(parallel), names);
  for (const std::string& name : names) {
    const std::vector<uint8_t> file = ReadFile(serial + "/" + name);
    EXPECT_EQ(ReadFile(parallel + "/" + name), file) << name;
    EXPECT_TRUE(ReadRaster(file, true).image) << name;
  }
  // The per-file lines come in input order, so both runs say the same but for the folder.
  std::string expected = one.out;
  for (size_t at = expected.find(serial); at != std::string::npos; at = expected.find(serial))
    expected.replace(at, serial.size(), parallel);
  EXPECT_EQ(eight.out, expected);
}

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

// rasterimport's batches are the same machinery: a parallel run writes what a serial one does.
TEST(Batch, ParallelImportWritesWhatASerialImportWrites) {
  const TempFolder folder;
  const std::vector<std::string> pictures = MakeInputs(folder, {});
  const std::string rasters = folder / "rasters";
  mkdir(rasters.c_str(), 0755);
  ASSERT_EQ(RunExporter(Arguments({"-q", "--no-sync", "-d", rasters}, pictures)).exitCode, 0);
  std::vector<std::string> inputs;
  for (const std::string& name : Written(rasters)) inputs.push_back(rasters + "/" + name);
  for (const char* format : {"--to=png", "--to=pnm"}) {
    SCOPED_TRACE(format);
    const TempFolder serial, parallel;
    const RunResult one =
        RunImporter(Arguments({"-v", "--no-sync", format, "-j", "1", "-d", serial.Path()}, inputs));
    const RunResult eight = RunImporter(
        Arguments({"-v", "--no-sync", format, "-j", "8", "-d", parallel.Path()}, inputs));
    ASSERT_EQ(one.exitCode, 0) << one.err;
    ASSERT_EQ(eight.exitCode, 0) << eight.err;
    ASSERT_EQ(Written(serial.Path()).size(), inputs.size());
    ASSERT_EQ(Written(parallel.Path()), Written(serial.Path()));
    for (const std::string& name : Written(serial.Path()))
      EXPECT_EQ(ReadFile(parallel / name), ReadFile(serial / name)) << name;
  }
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
