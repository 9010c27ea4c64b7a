// What rasterexport and rasterimport do alike, through the code they share: each behaviour one
// table of cases, run over both programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "readers/picture_reader.h"
#include "support/picture_files.h"
#include "support/run_program.h"
#include "support/import_support.h"
#include "support/error_lines.h"
#include "support/fixtures.h"
#include "support/raster_reader.h"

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

const Program& Exporter() {
  return Programs()[0];
}
const Program& Importer() {
  return Programs()[1];
}

// The rows of a behaviour's table name their program first: the program names the row, in the
// test's name and in its messages.
template <class Row>
concept ProgramRow = requires(const Row& row) {
  { row.program->name } -> std::convertible_to<const char*>;
};
template <ProgramRow Row>
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.program->name;
}
template <ProgramRow Row>
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  return info.param.program->name;
}

// The behaviours whose cases are the same for both programs have rows of the program alone.
struct ProgramOnly {
  const Program* program;
};
class EachProgram : public ::testing::TestWithParam<ProgramOnly> {};
INSTANTIATE_TEST_SUITE_P(BothPrograms, EachProgram,
                         ::testing::ValuesIn(std::vector<ProgramOnly>{{&Exporter()},
                                                                      {&Importer()}}),
                         RowName<ProgramOnly>);

// `arguments`, then `input`.
std::vector<std::string> With(std::vector<std::string> arguments, const std::string& input) {
  arguments.push_back(input);
  return arguments;
}

// Inputs of each program: pictures for rasterexport, raster files for rasterimport.
std::vector<uint8_t> ColourPngFile() {
  return EncodePng(ColourPng(30, 10, PNG_COLOR_TYPE_RGB, 8));
}
std::vector<uint8_t> SmallColourRaster() {
  return ColourCase("", 24, 6, 3, 2, Shade).file.Bytes();
}
std::vector<uint8_t> GreyPngFile() {
  return EncodePng(GreyPng(64, 64, 8));
}
std::vector<uint8_t> NoisePpmFile() {
  return NoisePpm(64, 64, 7);
}
std::vector<uint8_t> ColourRaster() {
  return ColourCase("", 24, 64, 64, 2, Shade).file.Bytes();
}
// Larger than the writer's buffers, and not compressible.
std::vector<uint8_t> NoiseRaster() {
  return ColourCase("", 24, 500, 500, 1,
                    [](uint32_t y, uint32_t x) {
                      uint32_t h = (x * 2654435761u) ^ (y * 40503u);
                      h = (h ^ (h >> 13)) * 0x5bd1e995u;
                      return Color(static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8),
                                   static_cast<uint8_t>(h >> 16));
                    })
      .file.Bytes();
}
std::vector<uint8_t> GreyPngForTheBar() {
  return EncodePng(GreyPng(50, 50, 8));
}
std::vector<uint8_t> ColourRasterForTheBar() {
  return ColourCase("", 24, 200, 100, 2, Shade).file.Bytes();
}

// Standard output takes the bytes that a file would get, from a named input and from standard
// input; what -v says then goes to standard error.
struct StreamsRow {
  const Program* program;
  std::vector<uint8_t> (*input)();
  std::vector<std::string> toFileOptions;
  std::vector<std::string> verboseSays;
};
class StandardStreams : public ::testing::TestWithParam<StreamsRow> {};

TEST_P(StandardStreams, CarryTheBytesOfAFile) {
  const StreamsRow& row = GetParam();
  const Program& program = *row.program;
  const TempFolder folder;
  const std::string input = folder / ("c" + std::string(program.inputExtension));
  const std::string output = folder / ("c" + std::string(program.outputExtension));
  WriteFile(input, row.input());
  const RunResult toFile = RunProgram(program, With(row.toFileOptions, input));
  const RunResult toStdout = RunProgram(program, {"-v", "-o", "-", input});
  ASSERT_EQ(toFile.exitCode, 0) << toFile.err;
  ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err;
  EXPECT_EQ(toStdout.outBytes(), ReadFile(output));
  // Standard output carries the picture, so what -v says goes to standard error.
  for (const std::string& said : row.verboseSays)
    EXPECT_NE(toStdout.err.find(said), std::string::npos) << toStdout.err;

  // Standard input as the input.
  RunOptions fromStdin;
  fromStdin.standardInput = input;
  const RunResult piped = RunProgram(program, {"-o", "-", "-"}, fromStdin);
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.outBytes(), ReadFile(output));
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, StandardStreams,
                         ::testing::ValuesIn(std::vector<StreamsRow>{
                             {&Exporter(), ColourPngFile, {}, {"depth 24"}},
                             {&Importer(),
                              SmallColourRaster,
                              {"-q"},
                              {"6 x 3, depth 24, type 2 (byte-encoded)", "; RGB PNG, "}},
                         }),
                         RowName<StreamsRow>);

// An existing target is replaced only with -f, and then only by a finished output: an input that
// fails leaves the old file as it was.
struct ReplacingRow {
  const Program* program;
  std::vector<uint8_t> (*badInput)();
  bool (*isOutput)(const std::vector<uint8_t>& file);
};
class ExistingTargets : public ::testing::TestWithParam<ReplacingRow> {};

TEST_P(ExistingTargets, AreReplacedOnlyWithForce) {
  const ReplacingRow& row = GetParam();
  const Program& program = *row.program;
  const TempFolder folder;
  const std::string in = program.inputExtension, out = program.outputExtension;
  WriteFile(folder / ("a" + in), program.input);
  WriteFile(folder / ("a" + out), BytesOf("precious"));

  const RunResult refused = RunProgram(program, {folder / ("a" + in)});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(program.name, refused.err, folder / ("a" + in),
                             "exists (use -f to replace it)"));
  EXPECT_EQ(ReadFile(folder / ("a" + out)), BytesOf("precious"));

  WriteFile(folder / ("bad" + in), row.badInput());
  WriteFile(folder / ("bad" + out), BytesOf("precious"));
  EXPECT_EQ(RunProgram(program, {"-f", folder / ("bad" + in)}).exitCode, 1);
  EXPECT_EQ(ReadFile(folder / ("bad" + out)), BytesOf("precious"));

  EXPECT_EQ(RunProgram(program, {"-f", folder / ("a" + in)}).exitCode, 0);
  EXPECT_TRUE(row.isOutput(ReadFile(folder / ("a" + out))));
  std::vector<std::string> names = {"a" + in, "a" + out, "bad" + in, "bad" + out};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(folder.Names(), names);
}

std::vector<uint8_t> Noise() {
  return NoiseBytes(100, 5);
}
bool IsRasFile(const std::vector<uint8_t>& file) {
  return ReadRaster(file, /*lengthIsEncodedSize=*/true).image.has_value();
}
bool IsPngFile(const std::vector<uint8_t>& file) {
  return file.size() > 8 && std::string(file.begin(), file.begin() + 8) == "\x89PNG\r\n\x1a\n";
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, ExistingTargets,
                         ::testing::ValuesIn(std::vector<ReplacingRow>{
                             {&Exporter(), Noise, IsRasFile},
                             {&Importer(), Noise, IsPngFile},
                         }),
                         RowName<ReplacingRow>);

// New files get the permissions that the umask leaves of 0666.
TEST_P(EachProgram, NewFilesGetTheUsualPermissions) {
  const Program& program = *GetParam().program;
  const TempFolder folder;
  WriteFile(folder / ("a" + std::string(program.inputExtension)), program.input);
  const mode_t old = umask(027);
  const RunResult run = RunProgram(program, {folder / ("a" + std::string(program.inputExtension))});
  umask(old);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  struct stat status {};
  ASSERT_EQ(stat((folder / ("a" + std::string(program.outputExtension))).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}

// Targets that are not regular files are written to as they are, never replaced: a device, whose
// refusal of a write fails the input (at the end, or, for a picture larger than the writer's
// buffers, on the way), and a named pipe.
struct DevicesRow {
  const Program* program;
  std::vector<std::pair<const char*, std::vector<uint8_t> (*)()>> inputs;
  std::vector<std::vector<std::string>> forms;  // the options of each form of output
};
class DeviceTargets : public ::testing::TestWithParam<DevicesRow> {};

TEST_P(DeviceTargets, AreWrittenToNotReplacedAndTheirErrorsTold) {
  const DevicesRow& row = GetParam();
  const Program& program = *row.program;
  const TempFolder folder;
  std::vector<std::string> names;
  for (const auto& [name, bytes] : row.inputs) {
    WriteFile(folder / name, bytes());
    names.push_back(name);
  }
  for (const std::string& name : names) {
    for (const std::vector<std::string>& form : row.forms) {
      SCOPED_TRACE(name + " " + ::testing::PrintToString(form));
      std::vector<std::string> arguments = form;
      arguments.insert(arguments.end(), {"-o", "/dev/null", folder / name});
      const RunResult intoNull = RunProgram(program, arguments);
      EXPECT_EQ(intoNull.exitCode, 0) << intoNull.err;
      arguments[arguments.size() - 2] = "/dev/full";
      const RunResult intoFull = RunProgram(program, arguments);
      EXPECT_EQ(intoFull.exitCode, 1);
      EXPECT_TRUE(
          IsOneErrorLine(program.name, intoFull.err, folder / name, "No space left on device"));
    }
  }
  struct stat status {};
  ASSERT_EQ(stat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(folder.Names(), names);

  // A named pipe gets what a file gets.
  const std::string input = folder / names.front();
  ASSERT_EQ(RunProgram(program, {"-o", folder / "file", input}).exitCode, 0);
  const std::string fifo = folder / "pipe";
  RunOptions options;
  options.program = program.path;
  const PipedRun piped = RunExporterIntoPipe(fifo, {"-o", fifo, input}, options);
  EXPECT_EQ(piped.run.exitCode, 0) << piped.run.err;
  EXPECT_EQ(piped.received, ReadFile(folder / "file"));
  ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, DeviceTargets,
                         ::testing::ValuesIn(std::vector<DevicesRow>{
                             {&Exporter(), {{"g.png", GreyPngFile}, {"n.ppm", NoisePpmFile}}, {{}}},
                             {&Importer(),
                              {{"c.ras", ColourRaster}, {"noise.ras", NoiseRaster}},
                              {{"--to=png"}, {"--to=pnm"}}},
                         }),
                         RowName<DevicesRow>);

// A module that cannot be loaded, or that is not of the program's kind, or that misbehaves, fails
// the input in one line and writes nothing; the program's own module, named, works.
struct ModulesRow {
  const Program* program;
  std::vector<std::pair<std::string, std::string>> problems;  // --module's value, the line's regex
  const char* ownModule;
};
class ModuleProblems : public ::testing::TestWithParam<ModulesRow> {};

TEST_P(ModuleProblems, AreOneLineErrors) {
  const ModulesRow& row = GetParam();
  const Program& program = *row.program;
  const TempFolder folder;
  const std::string input = folder / ("a" + std::string(program.inputExtension));
  WriteFile(input, program.input);
  for (const auto& [module, line] : row.problems) {
    const std::string path = module.starts_with("/") ? module : folder / module;
    SCOPED_TRACE(path);
    const RunResult run = RunProgram(program, {"--module", path, input});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(std::regex_match(run.err, std::regex(line))) << run.err;
  }
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"a" + std::string(program.inputExtension)});
  const RunResult run = RunProgram(program, {"--module", row.ownModule, input});
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, ModuleProblems,
    ::testing::ValuesIn(std::vector<ModulesRow>{
        {&Exporter(),
         {{"none.so", "rasterexport: .*none\\.so: cannot load the filter module: .*\n"},
          {RASTER_HOST_LIBRARY,
           "rasterexport: .*: not a raster filter module: it has no entry point GraphicExport\n"}},
         RASTER_FILTER_MODULE},
        {&Importer(),
         {{"none.so", "rasterimport: .*none\\.so: cannot load the import module: .*\n"},
          {RASTER_FILTER_MODULE,
           "rasterimport: .*: not a raster import module: it has no entry point GraphicImport\n"},
          {FAKE_IMPORT_MODULE, "rasterimport: .*a\\.ras: the import module gave no rows\n"}},
         RASTER_IMPORT_MODULE},
    }),
    RowName<ModulesRow>);

// --help and -h tell the usage, the default limit and what else each program lists; --version
// the program's version and its module's build record; a command line that cannot be used is an
// error of one line, exit code 2.
struct UsageRow {
  const Program* program;
  std::vector<std::string> helpSays;
  const char* moduleFile;  // as a regex
  std::vector<std::vector<std::string>> usageErrors;
};
class HelpAndUsage : public ::testing::TestWithParam<UsageRow> {};

TEST_P(HelpAndUsage, HelpVersionAndUsageErrors) {
  const UsageRow& row = GetParam();
  const Program& program = *row.program;
  const std::string name = program.name;
  const RunResult help = RunProgram(program, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage: " + name), std::string::npos);
  EXPECT_NE(help.out.find("(default " + std::to_string(kDefaultMaxPixels) + ")"),
            std::string::npos);
  for (const std::string& said : row.helpSays)
    EXPECT_NE(help.out.find(said), std::string::npos) << said;
  // -h is --help.
  const RunResult h = RunProgram(program, {"-h"});
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_EQ(h.out, help.out);

  const RunResult version = RunProgram(program, {"--version"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_TRUE(std::regex_search(
      version.out, std::regex("^" + name + " [0-9.]+\nlicence: MIT\nmodule .*" + row.moduleFile +
                              ": built [A-Z][a-z][a-z] [0-9]+ [0-9]{4} [0-9:]{8}, release [0-9]+, "
                              "tree [A-Za-z0-9-]+, build [0-9]+, platform [A-Za-z0-9.]+\n$")))
      << version.out;

  // Values and options with control characters are shown quoted on the one line.
  const std::regex usageLine(name + ": [^\n\x1b]+ \\(see " + name + " --help\\)\n");
  for (const auto& arguments : row.usageErrors) {
    const RunResult run = RunProgram(program, arguments);
    EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(arguments);
    EXPECT_TRUE(std::regex_match(run.err, usageLine)) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, HelpAndUsage,
                         ::testing::ValuesIn(std::vector<UsageRow>{
                             {&Exporter(),
                              {"Examples:", PictureFormatList()},
                              "librasterfilter\\.so",
                              {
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
                                  {"-j", "\x1b[2J", "a.png"},
                                  {"--background", "red\nblue", "a.png"},
                                  {"--bogus\x1b[2J", "a.png"},
                              }},
                             {&Importer(),
                              {},
                              "librasterimport\\.so",
                              {
                                  {},
                                  {"--bogus", "a.ras"},
                                  {"--to=gif", "a.ras"},
                                  {"--to=png", "-o", "a.ppm", "a.ras"},
                                  {"--to=png", "-o", "line\nbreak.ppm", "a.ras"},
                                  {"--info", "-o", "x", "a.ras"},
                                  {"--info", "-d", "x", "a.ras"},
                                  {"-o", "x.png", "a.ras", "b.ras"},
                                  {"-j", "0", "a.ras"},
                                  {"--max-memory", "lots", "a.ras"},
                                  {"-"},
                              }},
                         }),
                         RowName<UsageRow>);

// getopt's refusals name the option as it was typed: long options by their name, not by the
// letter or code they share with a short one.
struct RefusedOptionsRow {
  const Program* program;
  const char* switchOption;  // a long option of this program's that takes no argument
};
class RefusedOptions : public ::testing::TestWithParam<RefusedOptionsRow> {};

TEST_P(RefusedOptions, AreNamedAsTyped) {
  const RefusedOptionsRow& row = GetParam();
  const Program& program = *row.program;
  const std::string input = "a" + std::string(program.inputExtension);
  const std::string switchOption = row.switchOption;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{input, "--output"}, "option '--output' needs an argument"},
      {{input, "--max-pixels"}, "option '--max-pixels' needs an argument"},
      {{input, "-fo"}, "option '-o' needs an argument"},
      {{"--force=1", input}, "option '--force' takes no argument"},
      {{switchOption + "=yes", input}, "option '" + switchOption + "' takes no argument"},
      {{"--bogus", input}, "unknown option '--bogus'"},
      {{"-fx", input}, "unknown option '-x'"},
  };
  for (const auto& [arguments, message] : cases) {
    const RunResult run = RunProgram(program, arguments);
    EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(arguments);
    EXPECT_EQ(run.err,
              std::string(program.name) + ": " + message + " (see " + program.name + " --help)\n");
  }
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, RefusedOptions,
                         ::testing::ValuesIn(std::vector<RefusedOptionsRow>{
                             {&Exporter(), "--keep-length"},
                             {&Importer(), "--alpha"},
                         }),
                         RowName<RefusedOptionsRow>);

// An input that is a folder, that is missing, or that is larger than --max-pixels allows fails in
// one line, and nothing is written.
struct UnreadableRow {
  const Program* program;
  std::vector<uint8_t> (*sixteenPixels)();
};
class UnreadableInputs : public ::testing::TestWithParam<UnreadableRow> {};

TEST_P(UnreadableInputs, FailWithOneLineAndNoOutput) {
  const UnreadableRow& row = GetParam();
  const Program& program = *row.program;
  const std::string in = program.inputExtension;
  const TempFolder folder;
  ASSERT_EQ(mkdir((folder / ("folder" + in)).c_str(), 0755), 0);
  RunResult run = RunProgram(program, {folder / ("folder" + in)});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(program.name, run.err, folder / ("folder" + in), "Is a directory"));
  run = RunProgram(program, {folder / ("missing" + in)});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(program.name, run.err, folder / ("missing" + in),
                             "No such file or directory"));
  WriteFile(folder / ("small" + in), row.sixteenPixels());
  run = RunProgram(program, {"--max-pixels", "15", folder / ("small" + in)});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(program.name, run.err, folder / ("small" + in),
                             "above the limit of 15 pixels"));
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"folder" + in, "small" + in}));
}

std::vector<uint8_t> SixteenPixelPgm() {
  return BytesOf("P2 4 4 9 1 2 3 4 5 6 7 8 9 1 2 3 4 5 6 7");
}
std::vector<uint8_t> SixteenPixelRaster() {
  return IndexedCase("", 8, 4, 4, 1, {}, Checks).file.Bytes();
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, UnreadableInputs,
                         ::testing::ValuesIn(std::vector<UnreadableRow>{
                             {&Exporter(), SixteenPixelPgm},
                             {&Importer(), SixteenPixelRaster},
                         }),
                         RowName<UnreadableRow>);

// On a terminal the bar covers the batch to its end and clears itself; a name with an escape
// sequence is shown quoted, its bytes never reaching the terminal raw. With -q, or not on a
// terminal, nothing but errors is said.
struct TerminalRow {
  const Program* program;
  std::vector<uint8_t> (*input)();
  bool countsBytes;  // the bar tells the bytes done of the batch's
};
class ProgressOnATerminal : public ::testing::TestWithParam<TerminalRow> {};

TEST_P(ProgressOnATerminal, CoversTheBatchAndIsDrawnOnlyThere) {
  const TerminalRow& row = GetParam();
  const Program& program = *row.program;
  const TempFolder folder;
  const std::vector<uint8_t> bytes = row.input();
  const std::string a = folder / ("a" + std::string(program.inputExtension));
  const std::string strange = folder / ("b\x1b[2J" + std::string(program.inputExtension));
  WriteFile(a, bytes);
  WriteFile(strange, bytes);
  const std::string shown = RunOnTerminal(program.path, {"-j", "2", a, strange});
  if (shown == "(no terminal)") GTEST_SKIP() << "no pseudo-terminal here";
  EXPECT_FALSE(shown.starts_with("(failed)")) << shown;
  EXPECT_NE(shown.find("[1/2 files] "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" 100%"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\x1b[2J"), std::string::npos) << shown;
  EXPECT_NE(shown.find("/b'$'\\033''[2J" + std::string(program.inputExtension) + "'"),
            std::string::npos)
      << shown;
  if (row.countsBytes) {
    char total[32];
    std::snprintf(total, sizeof total, "/%.1f KiB ",
                  2.0 * static_cast<double>(bytes.size()) / 1024);
    EXPECT_NE(shown.find(total), std::string::npos) << shown;
  }
  // The bar is cleared at the end, so later output starts on a clean line.
  EXPECT_TRUE(shown.ends_with("\r\033[K")) << shown;

  EXPECT_EQ(RunOnTerminal(program.path, {"-q", "-f", a}), "");
  const RunResult run = RunProgram(program, {"-f", a});
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, ProgressOnATerminal,
                         ::testing::ValuesIn(std::vector<TerminalRow>{
                             {&Exporter(), GreyPngForTheBar, false},
                             {&Importer(), ColourRasterForTheBar, true},
                         }),
                         RowName<TerminalRow>);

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
TEST_P(EachProgram, ClashesNameAFewOfTheOthersAndCountTheRest) {
  const Program& program = *GetParam().program;
  struct Case {
    size_t inputs;
    std::string others;  // as the first input's line names them, from "as "
  };
  const Case cases[] = {
      {4, "a2/p{in}, a3/p{in} and a4/p{in} would too; none of them is written"},
      {5, "a2/p{in}, a3/p{in} and 2 other inputs would too; none of them is written"},
      {3000, "a2/p{in}, a3/p{in} and 2997 other inputs would too; none of them is written"},
  };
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

// Standard output whose reader has gone ends the run as it ends netpbm's and ImageMagick's tools:
// by SIGPIPE, without a message, the unfinished files removed. A caller that ignores SIGPIPE asks
// for the error instead, and gets it as a failed write.
TEST_P(EachProgram, StandardOutputWhoseReaderHasGoneEndsTheRunBySigpipe) {
  const Program& program = *GetParam().program;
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

// A folder that -d names and the outputs cannot go to fails the run in one line before any input
// is read, rather than each input after its reading.
TEST_P(EachProgram, AnOutputFolderThatCannotBeWrittenToFailsTheRunAtOnce) {
  const Program& program = *GetParam().program;
  constexpr int kNobody = 65534;
  const bool root = geteuid() == 0;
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

// An output name with the extension of a picture format that the program does not write is a
// usage error saying what it writes; names of the formats it writes, and of none, are written.
TEST_P(EachProgram, OutputNamesThatPromiseAnotherFormatAreRefused) {
  const Program& program = *GetParam().program;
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
  const size_t p = &program == &Importer() ? 1 : 0;
  const TempFolder folder;
  WriteFile(folder / ("in" + std::string(program.inputExtension)), program.input);
  ASSERT_EQ(mkdir((folder / "sub.png").c_str(), 0755), 0);
  RunOptions options;
  options.workingDirectory = folder.Path();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(program.name) + " -o " + c.output);
    const RunResult run =
        RunProgram(program, {"-o", c.output, "in" + std::string(program.inputExtension)}, options);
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
  // What rasterimport is asked to write is what the refusal names.
  if (&program != &Importer()) return;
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
TEST_P(EachProgram, TheProgressBarFitsTheTerminal) {
  const Program& program = *GetParam().program;
  const std::string longName = "a rather long name with spaces that goes on and on";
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
TEST_P(EachProgram, TheProgressBarIsRedrawnWhenTheTerminalIsResized) {
  const Program& program = *GetParam().program;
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

// The bar reaches 100 % only once the output is finished: not while the file waits to reach the
// disk, nor, here, to be copied to a target that is not a regular file, a pipe nobody reads yet.
TEST_P(EachProgram, TheProgressBarCountsTheOutputsFinishing) {
  const Program& program = *GetParam().program;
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

}  // namespace
