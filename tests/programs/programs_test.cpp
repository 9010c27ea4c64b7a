// What rasterexport and rasterimport do alike, through the code they share: each behaviour one
// table of cases, run over both programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/import_support.h"
#include "support/picture_files.h"
#include "support/run_program.h"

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
    std::vector<std::string> verbose = {"-v", "-f", "-j", "4", "-d", out.Path()};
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

// What the progress bar drew, one line a redraw, without the messages among them.
std::vector<std::string> BarLines(const std::string& shown) {
  std::vector<std::string> lines;
  static constexpr std::string_view kRedraw = "\r\033[K";
  for (size_t at = shown.find(kRedraw); at != std::string::npos;) {
    const size_t start = at + kRedraw.size();
    at = shown.find(kRedraw, start);
    const std::string line = shown.substr(start, at == std::string::npos ? at : at - start);
    if (!line.empty() && line.find('\n') == std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A grey picture of `width` x `height` pixels in a file the program reads.
std::vector<uint8_t> LargeInput(const Program& program, uint32_t width, uint32_t height) {
  std::vector<uint8_t> pixels(size_t{width} * height);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + i / width);
  if (program.inputExtension == std::string(".pgm")) {
    std::vector<uint8_t> file =
        BytesOf("P5 " + std::to_string(width) + " " + std::to_string(height) + " 255\n");
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
  }
  RasterFixture raster;
  raster.width = width;  // even: rows need no padding
  raster.height = height;
  raster.data = pixels;
  return raster.Bytes();
}

// At any width the bar's line fits in the terminal, less its last column, leaving out what does
// not fit; a name cut to fit keeps its quotes.
TEST(BothPrograms, TheProgressBarFitsTheTerminal) {
  const std::string longName = "a rather long name with spaces that goes on and on";
  for (const Program& program : Programs()) {
    const TempFolder folder;
    std::vector<std::string> inputs;
    for (const std::string& stem : {std::string("a"), longName, std::string("b")}) {
      inputs.push_back(folder / (stem + program.inputExtension));
      WriteFile(inputs.back(), LargeInput(program, 400, 300));
    }
    const std::string quoted = "'" + folder / (longName + program.inputExtension) + "'";
    for (const unsigned columns : {20u, 30u, 50u, 80u, 200u}) {
      for (const bool batch : {true, false}) {
        SCOPED_TRACE(std::string(program.name) + " at " + std::to_string(columns) + " columns" +
                     (batch ? ", a batch" : ", one input"));
        const TempFolder out;
        std::vector<std::string> arguments = {"-j", "2", "-d", out.Path()};
        if (batch)
          arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        else
          arguments.push_back(inputs[1]);
        const std::string shown = RunOnTerminal(program.path, arguments, columns);
        if (shown == "(no terminal)") GTEST_SKIP() << "no pseudo-terminal here";
        EXPECT_FALSE(shown.starts_with("(failed)")) << shown;
        const std::vector<std::string> lines = BarLines(shown);
        ASSERT_FALSE(lines.empty()) << shown;
        EXPECT_NE(lines.back().find("100%"), std::string::npos) << lines.back();
        for (const std::string& line : lines) {
          EXPECT_LT(line.size(), columns) << line;
          EXPECT_EQ(std::count(line.begin(), line.end(), '\'') % 2, 0) << line;
        }
        if (batch) continue;
        // Wide enough, the whole name; narrower, its end, the quotes kept.
        if (columns == 200) {
          EXPECT_TRUE(lines.back().starts_with(quoted + " [")) << lines.back();
        }
        if (columns == 50 || columns == 80) {
          EXPECT_TRUE(lines.back().starts_with("'...")) << lines.back();
          EXPECT_NE(lines.back().find(" and on" + std::string(program.inputExtension) + "' ["),
                    std::string::npos)
              << lines.back();
        }
      }
    }
  }
}

// The program's input, opened for writing once the program opens it for reading.
int OpenFifoForWriting(const std::string& fifo) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, 0);
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// A new size of the terminal (SIGWINCH) has the bar drawn again at once, to fit, while the input
// waits for the rest of its bytes.
TEST(BothPrograms, TheProgressBarIsRedrawnWhenTheTerminalIsResized) {
  for (const Program& program : Programs()) {
    SCOPED_TRACE(program.name);
    const TempFolder folder;
    const std::string fifo = folder / ("in" + std::string(program.inputExtension));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<uint8_t> input = LargeInput(program, 2000, 1000);
    const std::string output = folder / ("out" + std::string(program.outputExtension));
    TerminalRun run(program.path, {"-o", output, fifo}, 120);
    if (!run.Started()) GTEST_SKIP() << "no pseudo-terminal here";
    const int fd = OpenFifoForWriting(fifo);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, input.data(), input.size() / 2));
    const auto drawn = [](const std::string& shown) { return !BarLines(shown).empty(); };
    ASSERT_TRUE(run.ReadUntil(drawn));
    run.ReadUntilQuiet(0.3);
    EXPECT_GE(BarLines(run.Shown()).back().size(), 40u) << run.Shown();
    // Every line fits from the first that does: a line drawn before the resize was taken may
    // come first.
    const size_t mark = run.Shown().size();
    const auto linesAfter = [mark](const std::string& shown) {
      const std::vector<std::string> lines = BarLines(shown.substr(mark));
      const auto fits = [](const std::string& line) { return line.size() < 40; };
      return std::vector<std::string>(std::find_if(lines.begin(), lines.end(), fits), lines.end());
    };
    run.Resize(40);
    EXPECT_TRUE(run.ReadUntil([&](const std::string& shown) { return !linesAfter(shown).empty(); }))
        << run.Shown().substr(mark);
    ASSERT_TRUE(WriteAll(fd, input.data() + input.size() / 2, input.size() - input.size() / 2));
    close(fd);
    const std::string shown = run.Finish();
    EXPECT_FALSE(shown.starts_with("(failed)")) << shown;
    for (const std::string& line : linesAfter(shown)) EXPECT_LT(line.size(), 40u) << line;
  }
}

// The bar reaches 100 % only once the output is finished: not while the file waits to reach the
// disk, nor, here, to be copied to a target that is not a regular file, a pipe nobody reads yet.
TEST(BothPrograms, TheProgressBarCountsTheOutputsFinishing) {
  for (const Program& program : Programs()) {
    SCOPED_TRACE(program.name);
    const TempFolder folder;
    const std::string input = folder / ("in" + std::string(program.inputExtension));
    WriteFile(input, LargeInput(program, 1000, 500));
    const std::string fifo = folder / ("out" + std::string(program.outputExtension));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    TerminalRun run(program.path, {"-o", fifo, input}, 80);
    if (!run.Started()) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(run.ReadUntil([](const std::string& shown) { return !BarLines(shown).empty(); }));
    run.ReadUntilQuiet(0.5);
    EXPECT_EQ(run.Shown().find("100%"), std::string::npos) << run.Shown();
    std::thread reader([&] { ReadFile(fifo); });
    const std::string shown = run.Finish();
    reader.join();
    EXPECT_FALSE(shown.starts_with("(failed)")) << shown;
    EXPECT_NE(shown.find("100%"), std::string::npos) << shown;
  }
}

}  // namespace
