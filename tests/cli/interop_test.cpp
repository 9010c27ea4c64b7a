// How other readers of the format decode each form of the program's output: the table of pictures
// written in each form by the real program, decoded by every reader of interop_readers.h, each in
// a test of its own, and compared with the input's pixels. What the forms promise must hold:
// --compatible files decode exactly in every reader, default ones in those the table says, and
// every file in the import module. The readers' known faults are recorded in the table as the
// results expected of them, so that a reader that changes shows up.
//
// The heavy readers run only with RASTER_INTEROP_FULL=1 (scripts/test interop-full); elsewhere
// their tests are skipped, as are those of readers that are not installed. With
// RASTER_INTEROP_MATRIX naming a file, the results of every reader measured are written there as
// Markdown tables when the run ends (scripts/interop-matrix prints them).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "filter/raster_format.h"
#include "tests/cli/foreign_pictures.h"
#include "tests/cli/form_pictures.h"
#include "tests/cli/interop_readers.h"
#include "tests/cli/run_program.h"
#include "tests/cli/virtual_display.h"
#include "tests/import/import_support.h"
#include "tests/support/fixtures.h"

namespace {

bool FullRun() {
  const char* full = std::getenv("RASTER_INTEROP_FULL");
  return full != nullptr && std::strcmp(full, "1") == 0;
}

struct Decoded {
  std::optional<RgbaRows> rows;
  std::string error;  // why not, when there are none
};

struct Result {
  Outcome outcome = Outcome::Wrong;
  std::string detail;  // why it was refused, where it went wrong
};

Rgba Transformed(Rgba c, Outcome how) {
  if (how == Outcome::Inverted)
    return Rgba(static_cast<uint8_t>(255 - c.red), static_cast<uint8_t>(255 - c.green),
                static_cast<uint8_t>(255 - c.blue));
  return Rgba(c.blue, c.green, c.red);
}

bool AllTransformed(const RgbaRows& got, const RgbaRows& expected, Outcome how) {
  for (size_t y = 0; y < expected.size(); ++y)
    for (size_t x = 0; x < expected[y].size(); ++x)
      if (!(got[y][x] == Transformed(expected[y][x], how))) return false;
  return true;
}

Result Classify(const Decoded& decoded, const RgbaRows& expected) {
  if (!decoded.rows) return {Outcome::Refused, decoded.error};
  const RgbaRows& got = *decoded.rows;
  if (got.size() != expected.size() || got.empty() || got[0].size() != expected[0].size()) {
    const size_t width = got.empty() ? 0 : got[0].size();
    return {Outcome::Wrong, "size " + std::to_string(width) + " x " + std::to_string(got.size())};
  }
  if (got == expected) return {Outcome::Exact, {}};
  for (const Outcome how : {Outcome::Swapped, Outcome::Inverted})
    if (AllTransformed(got, expected, how)) return {how, {}};
  size_t firstWrongRow = 0;
  while (got[firstWrongRow] == expected[firstWrongRow]) ++firstWrongRow;
  if (firstWrongRow > 0)
    return {Outcome::LaterRows, "from row " + std::to_string(firstWrongRow + 1)};
  size_t wrong = 0, all = 0;
  for (size_t y = 0; y < expected.size(); ++y)
    for (size_t x = 0; x < expected[y].size(); ++x, ++all) wrong += !(got[y][x] == expected[y][x]);
  return {Outcome::Wrong, std::to_string(wrong) + " of " + std::to_string(all) + " pixels"};
}

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// A reader's shell command with the folders and the display filled in.
std::string Command(std::string command, const std::string& display) {
  ReplaceAll(command, "{decoders}", Quoted(INTEROP_DECODERS));
  ReplaceAll(command, "{programs}", Quoted(INTEROP_PROGRAMS));
  ReplaceAll(command, "{display}", display);
  return command;
}

bool Succeeds(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// Why the reader cannot run here; empty when it can.
std::string Missing(const Reader& reader) {
  if (!Succeeds(Command(reader.available, "")))
    return reader.name + std::string(" is not installed: ") + reader.install;
  if (reader.NeedsDisplay() && !Succeeds("command -v Xvfb"))
    return reader.name + std::string(
                             " needs an X display, which the tests start with Xvfb: "
                             "scripts/setup installs xvfb");
  return {};
}

// The files a reader leaves for `file`: its picture and its message.
std::string OutputOf(const std::string& file, const Reader& reader) {
  return file + "." + reader.tag + reader.Extension();
}
std::string ErrorOf(const std::string& file, const Reader& reader) {
  return file + "." + reader.tag + ".err";
}

// Every form of every picture, written once in a process by the real program.
struct Exported {
  TempFolder folder;
  std::vector<FormPicture> pictures = FormPictures();
  std::vector<ProgramForm> forms = ProgramForms();
  std::vector<std::string> files;  // relative to the folder: formN/PICTURE.ras
  std::string problem;             // why they could not be written

  Exported() {
    std::vector<std::string> inputs;
    if (mkdir((folder / "in").c_str(), 0755) != 0) {
      problem = "cannot make the input folder";
      return;
    }
    for (const FormPicture& picture : pictures) {
      inputs.push_back(folder / "in/" + picture.File());
      WriteFile(inputs.back(), picture.bytes);
    }
    for (size_t i = 0; i < forms.size(); ++i) {
      const std::string out = FormFolder(i);
      if (mkdir((folder / out).c_str(), 0755) != 0) {
        problem = "cannot make " + out;
        return;
      }
      std::vector<std::string> arguments = {"-q", "-d", folder / out};
      arguments.insert(arguments.end(), forms[i].options.begin(), forms[i].options.end());
      arguments.insert(arguments.end(), inputs.begin(), inputs.end());
      const RunResult run = RunExporter(arguments);
      if (run.exitCode != 0) {
        problem = std::string(forms[i].name) + ": " + run.err;
        return;
      }
      for (const FormPicture& picture : pictures) files.push_back(File(i, picture));
    }
  }
  static std::string FormFolder(size_t form) { return "form" + std::to_string(form); }
  static std::string File(size_t form, const FormPicture& picture) {
    return FormFolder(form) + "/" + picture.name + ".ras";
  }
};

const Exported& Files() {
  static const Exported exported;
  return exported;
}

// The display of the readers that need one, started the first time one does.
const std::string& Display() {
  static const VirtualDisplay display;
  return display.Name();
}

// Readers that take one file a run run in this many loops at once: most of their time is their
// start.
constexpr size_t kDecodingLoops = 4;

// The reader decodes every file, in the folder of the files: what it leaves is beside each one.
void DecodeAll(const Reader& reader, const std::string& folder,
               const std::vector<std::string>& files) {
  const std::string command = Command(reader.decode, reader.NeedsDisplay() ? Display() : "");
  if (command.find("{files}") != std::string::npos) {
    std::string names;
    for (const std::string& file : files) names += " " + Quoted(file);
    std::string batch = command;
    ReplaceAll(batch, "{files}", names);
    RunIn(folder, batch);
    return;
  }
  std::string each = command;
  ReplaceAll(each, "{in}", "\"$f\"");
  ReplaceAll(each, "{out}", "\"$f." + std::string(reader.tag) + reader.Extension() + "\"");
  // A program a file, in a few loops at once but where the reader shows the picture on the screen.
  const size_t loops = reader.output == ReaderOutput::Screen ? 1 : kDecodingLoops;
  std::vector<std::string> shares(loops);
  for (size_t i = 0; i < files.size(); ++i) shares[i % loops] += " " + Quoted(files[i]);
  std::string script;
  for (const std::string& share : shares)
    if (!share.empty())
      script += "for f in" + share + "; do { " + each + "; } 2>\"$f." + reader.tag +
                ".err\" || rm -f \"$f." + reader.tag + reader.Extension() + "\"; done & ";
  RunIn(folder, script + "wait");
}

// A reader's refusal in a few words: its first line without the program's name, the file's name
// and where in the reader's code it was raised.
std::string Reason(const std::vector<uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  text = text.substr(0, text.find('\n'));
  if (const size_t colon = text.find(": "); colon != std::string::npos && colon < 20)
    text = text.substr(colon + 2);
  text = text.substr(0, text.find_first_of("`(@["));
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  return text.empty() ? "failed without a message" : text;
}

// The top left corner of a screen, of the picture's size.
RgbaRows Cut(const RgbaRows& screen, const RgbaRows& picture) {
  const size_t width = picture.empty() ? 0 : picture[0].size();
  if (screen.size() < picture.size() || screen.empty() || screen[0].size() < width)
    throw std::runtime_error("a screen smaller than the picture");
  RgbaRows cut;
  for (size_t y = 0; y < picture.size(); ++y)
    cut.emplace_back(screen[y].begin(), screen[y].begin() + static_cast<ptrdiff_t>(width));
  return cut;
}

Decoded DecodedBy(const Reader& reader, const std::string& file, const RgbaRows& picture) {
  Decoded decoded;
  if (reader.output == ReaderOutput::None) {
    const ImportOutcome imported = Import(ReadFile(file));
    if (imported.answer)
      decoded.rows = RowsOf(BitmapOf(imported.graphic));
    else
      decoded.error = imported.report.reason;
    return decoded;
  }
  const std::string output = OutputOf(file, reader), error = ErrorOf(file, reader);
  if (!Exists(output)) {
    decoded.error = Exists(error) ? Reason(ReadFile(error)) : "failed without a message";
    return decoded;
  }
  try {
    const std::vector<uint8_t> bytes = ReadFile(output);
    if (reader.output == ReaderOutput::Niff)
      decoded.rows = ParseNiff(bytes);
    else if (reader.output == ReaderOutput::Screen)
      decoded.rows = Cut(Opaque(ParseNetpbm(bytes)), picture);
    else
      decoded.rows = Opaque(ParseNetpbm(bytes));
  } catch (const std::exception& problem) {
    decoded.error = std::string("its output: ") + problem.what();
  }
  return decoded;
}

// What the file is: its type, depth and colour map.
std::string Layout(const std::vector<uint8_t>& file) {
  if (file.size() < raster_format::kHeaderSize) return "?";
  const raster_format::Header header = raster_format::LoadHeader(file.data());
  const uint32_t entries = header.mapLength / raster_format::kColorMapPlanes;
  return "type " + std::to_string(header.type) + ", depth " + std::to_string(header.depth) +
         (entries == 0 ? ", no map" : ", " + std::to_string(entries) + " entries");
}

std::string Cell(const Result& result) {
  switch (result.outcome) {
    case Outcome::Exact:
      return "exact";
    case Outcome::Refused:
      return "refused";
    case Outcome::Inverted:
      return "inverted";
    case Outcome::Swapped:
      return "red and blue swapped";
    case Outcome::LaterRows:
      return "wrong " + result.detail;
    case Outcome::Wrong:
      return "wrong: " + result.detail;
  }
  return "?";
}

std::string Escaped(std::string text) {
  for (size_t at = 0; (at = text.find('|', at)) != std::string::npos; at += 2)
    text.replace(at, 1, "\\|");
  return text;
}

std::string PackageVersion(const char* package) {
  if (package == nullptr) return "this project";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(
      popen(("dpkg-query -W -f='${Version}' " + std::string(package) + " 2>/dev/null").c_str(),
            "r"),
      pclose);
  std::string version;
  char chunk[256];
  size_t got = 0;
  while (pipe && (got = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0)
    version.append(chunk, got);
  return std::string(package) + " " + (version.empty() ? "(not installed)" : version);
}

// What the readers measured in this process made of each form of each picture: the matrix that
// is written when the run ends.
struct Measurements {
  // By form, then picture.
  std::map<std::string, std::map<std::string, std::string>> layouts;
  // By reader (its place in Readers()), then form, then picture.
  std::map<size_t, std::map<std::string, std::map<std::string, Result>>> results;
  std::map<size_t, std::string> notMeasured;  // why
};
Measurements& Measured() {
  static Measurements measurements;
  return measurements;
}

// The tables scripts/interop-matrix prints: the readers, how many pictures each reads exactly in
// each form, then each form's results picture by picture.
void WriteMatrix(const std::string& path) {
  const Measurements& measured = Measured();
  const std::vector<Reader>& readers = Readers();
  const Exported& exported = Files();
  std::vector<size_t> columns;
  for (const auto& [reader, results] : measured.results) columns.push_back(reader);
  std::ofstream out(path);
  out << "| reader | package | how it decodes a file | stage |\n|---|---|---|---|\n";
  for (size_t i = 0; i < readers.size(); ++i) {
    const Reader& reader = readers[i];
    out << "| " << reader.name << " | " << PackageVersion(reader.package) << " | "
        << (reader.output == ReaderOutput::None ? std::string("`GraphicImport`, in the test")
                                                : "`" + Escaped(reader.Shown()) + "`")
        << " | " << (reader.full ? "interop-full" : "release, sanitize") << " |\n";
  }
  for (const auto& [reader, why] : measured.notMeasured)
    out << "\nNot measured: " << readers[reader].name << ": " << why << "\n";

  out << "\n## Pictures decoded exactly\n\n| reader |";
  for (const ProgramForm& form : exported.forms) out << " " << form.name << " |";
  out << "\n|---|";
  for (size_t i = 0; i < exported.forms.size(); ++i) out << "---|";
  out << "\n";
  for (const size_t reader : columns) {
    out << "| " << readers[reader].name << " |";
    for (const ProgramForm& form : exported.forms) {
      size_t exact = 0;
      for (const auto& [picture, result] : measured.results.at(reader).at(form.name))
        exact += result.outcome == Outcome::Exact;
      out << " " << exact << " of " << exported.pictures.size() << " |";
    }
    out << "\n";
  }
  for (const ProgramForm& form : exported.forms) {
    out << "\n## " << form.name << "\n\n| picture | file |";
    for (const size_t reader : columns) out << " " << readers[reader].name << " |";
    out << "\n|---|---|";
    for (size_t i = 0; i < columns.size(); ++i) out << "---|";
    out << "\n";
    for (const FormPicture& picture : exported.pictures) {
      out << "| " << picture.what << " | " << measured.layouts.at(form.name).at(picture.name)
          << " |";
      for (const size_t reader : columns)
        out << " " << Escaped(Cell(measured.results.at(reader).at(form.name).at(picture.name)))
            << " |";
      out << "\n";
    }
  }
}

class MatrixAtTheEnd final : public ::testing::Environment {
 public:
  void TearDown() override {
    if (const char* path = std::getenv("RASTER_INTEROP_MATRIX");
        path && !Measured().results.empty())
      WriteMatrix(path);
  }
};
[[maybe_unused]] ::testing::Environment* const kMatrix =
    ::testing::AddGlobalTestEnvironment(new MatrixAtTheEnd);

class Interop : public ::testing::TestWithParam<size_t> {};

TEST_P(Interop, ReaderDecodesEachFormAsRecorded) {
  const size_t index = GetParam();
  const Reader& reader = Readers()[index];
  if (reader.full && !FullRun()) {
    Measured().notMeasured[index] = "measured in the stage interop-full only";
    GTEST_SKIP() << reader.name << " is measured in the stage interop-full only "
                 << "(scripts/test interop-full)";
  }
  if (const std::string missing = Missing(reader); !missing.empty()) {
    Measured().notMeasured[index] = missing;
    if (reader.full) {
      FAIL() << missing;  // the stage that measures it installs it
    }
    GTEST_SKIP() << missing;
  }
  const Exported& exported = Files();
  ASSERT_EQ(exported.problem, "");
  if (reader.output != ReaderOutput::None) {
    std::string problem;
    try {
      DecodeAll(reader, exported.folder.Path(), exported.files);
    } catch (const std::exception& error) {
      problem = error.what();
    }
    ASSERT_EQ(problem, "") << reader.name << " could not be run";
  }

  std::ostringstream unexpected;
  for (size_t i = 0; i < exported.forms.size(); ++i) {
    const std::string form = exported.forms[i].name;
    for (const FormPicture& picture : exported.pictures) {
      const std::string file = exported.folder / Exported::File(i, picture);
      Measured().layouts[form][picture.name] = Layout(ReadFile(file));
      const Result result = Classify(DecodedBy(reader, file, picture.colours), picture.colours);
      Measured().results[index][form][picture.name] = result;
      SCOPED_TRACE(form + ", " + picture.name + ", " + reader.name + ": " + Cell(result) +
                   (result.outcome == Outcome::Refused ? " (" + result.detail + ")" : ""));
      if (Promised(form, reader)) {
        EXPECT_STREQ(NameOf(result.outcome), NameOf(Outcome::Exact));
      }
      const Outcome expected = Expected(reader, form, picture.name);
      if (result.outcome != expected) {
        ADD_FAILURE() << "expected " << NameOf(expected);
        unexpected << "    {\"" << reader.id << "\", \"" << form
                   << "\", Outcome::" << NameOf(result.outcome) << ", {\"" << picture.name
                   << "\"}},\n";
      }
    }
  }
  if (!unexpected.str().empty()) std::cerr << "Measured otherwise:\n" << unexpected.str();
}

std::vector<size_t> ReaderIndices() {
  std::vector<size_t> indices(Readers().size());
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = i;
  return indices;
}

INSTANTIATE_TEST_SUITE_P(Readers, Interop, ::testing::ValuesIn(ReaderIndices()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(Readers()[info.param].id);
                         });

// The record of faults never excuses what a form promises, and names readers and pictures that
// are there.
TEST(InteropRecord, KnownFaultsLeaveThePromisesAlone) {
  const std::vector<FormPicture> pictures = FormPictures();
  for (const KnownFault& fault : KnownFaults()) {
    const auto reader = std::find_if(Readers().begin(), Readers().end(), [&](const Reader& r) {
      return std::strcmp(r.id, fault.reader) == 0;
    });
    ASSERT_NE(reader, Readers().end()) << fault.reader;
    EXPECT_FALSE(Promised(fault.form, *reader)) << fault.reader << ", " << fault.form;
    EXPECT_NE(fault.outcome, Outcome::Exact);
    for (const std::string& name : fault.pictures)
      EXPECT_TRUE(std::any_of(pictures.begin(), pictures.end(),
                              [&](const FormPicture& p) { return p.name == name; }))
          << fault.reader << ", " << fault.form << ": " << name;
  }
}

}  // namespace
