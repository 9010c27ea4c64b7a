// What rasterexport and rasterimport do alike, through the code they share: each behaviour one
// table of cases, run over both programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cli/picture_files.h"
#include "tests/cli/run_program.h"
#include "tests/import/import_support.h"
#include "tests/support/fixtures.h"

namespace {

struct Program {
  const char* name;
  std::string path;
  const char* inputExtension;   // of the files it reads
  const char* outputExtension;  // of the files it writes by default
  const char* writes;           // what its usage errors say it writes
  std::vector<uint8_t> input;   // a small file it reads
};

std::vector<uint8_t> SmallRaster() {
  RasterFixture raster;
  raster.width = 2;
  raster.data = {7, 9};
  return raster.Bytes();
}

const std::vector<Program>& Programs() {
  static const std::vector<Program> programs = {
      {"rasterexport", RASTEREXPORT_PROGRAM, ".pgm", ".ras", "a raster file",
       BytesOf("P2 2 1 255 7 9")},
      {"rasterimport", RASTERIMPORT_PROGRAM, ".ras", ".png", "a PNG picture", SmallRaster()},
  };
  return programs;
}

RunResult RunProgram(const Program& program, const std::vector<std::string>& arguments,
                     RunOptions options = {}) {
  options.program = program.path;
  return RunExporter(arguments, options);
}

// `text` with each "{in}" replaced by `extension`.
std::string WithExtension(const std::string& text, const char* extension) {
  std::string filled;
  size_t from = 0;
  for (size_t at = text.find("{in}"); at != std::string::npos; at = text.find("{in}", from)) {
    filled.append(text, from, at - from).append(extension);
    from = at + 4;
  }
  return filled.append(text, from);
}

// Every input of a clash has its line; a line names a few of the others and counts the rest, so
// that the messages grow with the number of inputs and not with its square.
TEST(BothPrograms, ClashesNameAFewOfTheOthersAndCountTheRest) {
  struct Case {
    size_t inputs;
    std::string others;  // as the first input's line names them, from "as "
  };
  const Case cases[] = {
      {4, "a2/p{in}, a3/p{in} and a4/p{in} would too; none of them is written"},
      {5, "a2/p{in}, a3/p{in} and 2 other inputs would too; none of them is written"},
      {3000, "a2/p{in}, a3/p{in} and 2997 other inputs would too; none of them is written"},
  };
  for (const Program& program : Programs()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program.name) + ", " + std::to_string(c.inputs) + " inputs");
      // Clashes fail before any input is opened: the inputs need not exist.
      const TempFolder folder;
      ASSERT_EQ(mkdir((folder / "out").c_str(), 0755), 0);
      RunOptions options;
      options.workingDirectory = folder.Path();
      std::vector<std::string> arguments = {"-q", "-d", "out"};
      for (size_t i = 1; i <= c.inputs; ++i) {
        std::string input = "a";  // in steps: g++ 12 warns falsely about "a" + std::to_string
        input.append(std::to_string(i)).append("/p").append(program.inputExtension);
        arguments.push_back(input);
      }
      const RunResult run = RunProgram(program, arguments, options);
      EXPECT_EQ(run.exitCode, 1);
      const std::string others = WithExtension(c.others, program.inputExtension);
      const std::string first = std::string(program.name) + ": a1/p" + program.inputExtension +
                                ": would write out/p" + program.outputExtension + ", as " + others +
                                "\n";
      EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), first);
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), c.inputs + 1);
      // The lines are about as long as the first, however many inputs clash.
      EXPECT_LT(run.err.size(), (c.inputs + 1) * (first.size() + 10));
    }
  }
}

// Standard output whose reader has gone ends the run as it ends netpbm's and ImageMagick's tools:
// by SIGPIPE, without a message, the unfinished files removed. A caller that ignores SIGPIPE asks
// for the error instead, and gets it as a failed write.
TEST(BothPrograms, StandardOutputWhoseReaderHasGoneEndsTheRunBySigpipe) {
  for (const Program& program : Programs()) {
    const TempFolder folder, out;
    std::vector<std::string> inputs;
    for (int i = 0; i < 8; ++i) {
      inputs.push_back(folder / (std::to_string(i) + program.inputExtension));
      WriteFile(inputs.back(), program.input);
    }
    std::vector<std::string> verbose = {"-v", "-j", "4", "-d", out.Path()};
    verbose.insert(verbose.end(), inputs.begin(), inputs.end());
    // The picture, and the lines of -v.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-o", "-", inputs[0]}, verbose}) {
      SCOPED_TRACE(std::string(program.name) + " " + ::testing::PrintToString(arguments));
      RunOptions options;
      options.outputReaderGone = true;
      options.withoutUnnamedFiles = true;  // so that an unfinished file has a name to be seen by
      const RunResult killed = RunProgram(program, arguments, options);
      EXPECT_EQ(killed.signal, SIGPIPE) << killed.err;
      EXPECT_EQ(killed.err, "");
      for (const std::string& name : out.Names()) EXPECT_FALSE(name.starts_with(".")) << name;
      options.ignoredSignals = {SIGPIPE};
      const RunResult failed = RunProgram(program, arguments, options);
      EXPECT_EQ(failed.exitCode, 1);
      EXPECT_NE(failed.err.find("standard output: Broken pipe\n"), std::string::npos) << failed.err;
    }
  }
}

// A folder that -d names and the outputs cannot go to fails the run in one line before any input
// is read, rather than each input after its reading.
TEST(BothPrograms, AnOutputFolderThatCannotBeWrittenToFailsTheRunAtOnce) {
  constexpr int kNobody = 65534;
  const bool root = geteuid() == 0;
  for (const Program& program : Programs()) {
    const TempFolder folder;
    ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
    std::vector<std::string> inputs;
    for (const char* stem : {"a", "b", "c"}) {
      inputs.push_back(folder / (stem + std::string(program.inputExtension)));
      WriteFile(inputs.back(), program.input);
      ASSERT_EQ(chmod(inputs.back().c_str(), 0644), 0);
    }
    WriteFile(folder / "file", program.input);
    ASSERT_EQ(mkdir((folder / "closed").c_str(), 0555), 0);
    const struct {
      std::string directory;
      const char* cause;
    } cases[] = {
        {folder / "none", "No such file or directory"},
        {folder / "file", "Not a directory"},
        {folder / "closed", "cannot write into this folder: Permission denied"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(program.name) + " -d " + c.directory);
      std::vector<std::string> arguments = {"-d", c.directory};
      arguments.insert(arguments.end(), inputs.begin(), inputs.end());
      RunOptions options;
      if (root) options.user = kNobody;  // whom permissions hold back
      const RunResult run = RunProgram(program, arguments, options);
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_EQ(run.err, std::string(program.name) + ": -d " + c.directory + ": " + c.cause + "\n");
    }
    EXPECT_EQ(folder.Names().size(), 5u);
  }
}

// An output name with the extension of a picture format that the program does not write is a
// usage error saying what it writes; names of the formats it writes, and of none, are written.
TEST(BothPrograms, OutputNamesThatPromiseAnotherFormatAreRefused) {
  const struct {
    const char* output;
    const char* refusedBy[2];  // the format named, by rasterexport and by rasterimport; "": written
  } cases[] = {
      {"x.png", {"PNG", ""}},       {"x.JPG", {"JPEG", "JPEG"}},
      {"x.jpeg", {"JPEG", "JPEG"}}, {"x.tif", {"TIFF", "TIFF"}},
      {"x.gif", {"GIF", "GIF"}},    {"x.webp", {"WebP", "WebP"}},
      {"x.bmp", {"BMP", "BMP"}},    {"x.pam", {"PAM", "PAM"}},
      {"x.ppm", {"PNM", ""}},       {"x.ras", {"", "raster"}},
      {"x.RAS", {"", "raster"}},    {"x.png.ras", {"", "raster"}},
      {"x.out", {"", ""}},          {"none", {"", ""}},
      {".png", {"", ""}},           {"sub.png/x.pnm", {"PNM", ""}},
  };
  for (size_t p = 0; p < Programs().size(); ++p) {
    const Program& program = Programs()[p];
    const TempFolder folder;
    WriteFile(folder / ("in" + std::string(program.inputExtension)), program.input);
    ASSERT_EQ(mkdir((folder / "sub.png").c_str(), 0755), 0);
    RunOptions options;
    options.workingDirectory = folder.Path();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(program.name) + " -o " + c.output);
      const RunResult run = RunProgram(
          program, {"-o", c.output, "in" + std::string(program.inputExtension)}, options);
      const std::string refused = c.refusedBy[p];
      if (refused.empty()) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(Exists(folder / c.output));
        continue;
      }
      EXPECT_EQ(run.exitCode, 2);
      EXPECT_EQ(run.err, std::string(program.name) + ": -o " + c.output + ": writes " +
                             program.writes + ", not a " + refused + " picture; name it " +
                             program.outputExtension + " (see " + program.name + " --help)\n");
      EXPECT_FALSE(Exists(folder / c.output));
    }
  }
  // What rasterimport is asked to write is what the refusal names.
  const RunResult pnm = RunImporter({"--to=pnm", "-o", "x.jpg", "in.ras"});
  EXPECT_EQ(pnm.err,
            "rasterimport: -o x.jpg: writes a PNM picture, not a JPEG picture; name it .pnm (see "
            "rasterimport --help)\n");
}

}  // namespace
