// How other tools read each form of the program's output: the table of pictures written in each
// form by the real program, decoded by netpbm's rasttopnm, ImageMagick, GraphicsMagick, Pillow
// and our import module, and compared with the input's pixels. What the forms promise must hold:
// --compatible files decode exactly in all five, default ones in rasttopnm and the import module,
// and every file in the import module. The other tools' known faults are recorded below as the
// results expected of them, so that a tool that changes shows up.
//
// With RASTER_INTEROP_MATRIX naming a file, the results are also written there as Markdown
// tables (scripts/interop-matrix prints them).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "filter/raster_format.h"
#include "tests/cli/foreign_pictures.h"
#include "tests/cli/form_pictures.h"
#include "tests/cli/run_program.h"
#include "tests/import/import_support.h"
#include "tests/support/fixtures.h"

namespace {

enum class Peer { Rasttopnm, ImageMagick, GraphicsMagick, Pillow, ImportModule };
constexpr Peer kPeers[] = {Peer::Rasttopnm, Peer::ImageMagick, Peer::GraphicsMagick, Peer::Pillow,
                           Peer::ImportModule};

const char* NameOf(Peer peer) {
  switch (peer) {
    case Peer::Rasttopnm:
      return "rasttopnm";
    case Peer::ImageMagick:
      return "ImageMagick";
    case Peer::GraphicsMagick:
      return "GraphicsMagick";
    case Peer::Pillow:
      return "Pillow";
    case Peer::ImportModule:
      return "import module";
  }
  return "?";
}

const char* IdentifierOf(Peer peer) {
  static const char* const kIdentifiers[] = {"Rasttopnm", "ImageMagick", "GraphicsMagick", "Pillow",
                                             "ImportModule"};
  return kIdentifiers[static_cast<size_t>(peer)];
}

// What a tool made of a file, against the input's pixels.
enum class Outcome {
  Exact,
  Refused,    // no picture at all
  Inverted,   // every colour turned into its opposite
  Swapped,    // red and blue exchanged
  LaterRows,  // the first row right, a later one wrong: rows shifted or cut
  Wrong,      // anything else
};

const char* NameOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::Exact:
      return "Exact";
    case Outcome::Refused:
      return "Refused";
    case Outcome::Inverted:
      return "Inverted";
    case Outcome::Swapped:
      return "Swapped";
    case Outcome::LaterRows:
      return "LaterRows";
    case Outcome::Wrong:
      return "Wrong";
  }
  return "?";
}

// A tool's known fault: the outcome it gives for these pictures in this form.
struct KnownFault {
  Peer peer;
  const char* form;
  Outcome outcome;
  std::vector<std::string> pictures;
};

// As measured on Debian 12: netpbm 11.01, ImageMagick 6.9.11, GraphicsMagick 1.3.40, Pillow 9.4.
// Every picture and form not named here is read exactly.
const std::vector<KnownFault>& KnownFaults() {
  static const std::vector<KnownFault> faults = {
      // rasttopnm takes the length field for the size of the stored data, which the filter's
      // length is not: it stops early or runs out.
      {Peer::Rasttopnm,
       "--keep-length",
       Outcome::LaterRows,
       {"bw-16", "grey1-9", "palette2-7", "rgb-13", "rgb-14"}},
      {Peer::Rasttopnm,
       "--keep-length",
       Outcome::Refused,
       {"one-colour-black-11", "one-colour-red-11", "rgb-runs-33", "rgb-rows-run-20"}},

      // ImageMagick reads at most the length field's bytes, takes depth 1 with a colour map wrong
      // or not at all (by width), does not skip the pad byte inside run-length rows, and reads
      // 24-bit run-length rows red first. Rows stored as they are, it reads right but for a
      // depth-1 colour map.
      {Peer::ImageMagick,
       "default",
       Outcome::Refused,
       {"bw-16", "wb-13", "grey1-9", "two-colours-13", "one-colour-black-11", "one-colour-red-11"}},
      {Peer::ImageMagick, "default", Outcome::Inverted, {"bw-21", "pbm-21"}},
      {Peer::ImageMagick,
       "default",
       Outcome::Wrong,
       {"two-colours-21", "black-and-blue-8", "rgb-13", "rgb-runs-33"}},
      {Peer::ImageMagick, "default", Outcome::LaterRows, {"palette2-7", "palette8-13", "grey8-13"}},
      {Peer::ImageMagick, "default", Outcome::Swapped, {"rgb-14", "rgb-rows-run-20"}},
      {Peer::ImageMagick,
       "--keep-length",
       Outcome::Refused,
       {"bw-16", "bw-21", "wb-13", "pbm-21", "grey1-9", "two-colours-13", "two-colours-21",
        "rgb-13", "rgb-14"}},
      {Peer::ImageMagick,
       "--keep-length",
       Outcome::Wrong,
       {"black-and-blue-8", "one-colour-red-11", "rgb-runs-33"}},
      {Peer::ImageMagick, "--keep-length", Outcome::Inverted, {"one-colour-black-11"}},
      {Peer::ImageMagick, "--keep-length", Outcome::Swapped, {"rgb-rows-run-20"}},
      {Peer::ImageMagick,
       "--keep-length",
       Outcome::LaterRows,
       {"palette2-7", "palette8-13", "grey8-13"}},
      {Peer::ImageMagick,
       "--type=standard",
       Outcome::Inverted,
       {"bw-16", "bw-21", "wb-13", "pbm-21", "grey1-9", "one-colour-black-11"}},
      {Peer::ImageMagick,
       "--type=standard",
       Outcome::Wrong,
       {"two-colours-13", "two-colours-21", "black-and-blue-8", "one-colour-red-11"}},

      // GraphicsMagick takes a depth-1 colour map the wrong way round, reads 24-bit run-length
      // rows red first, and refuses run-length data that ends before the length field says.
      {Peer::GraphicsMagick,
       "default",
       Outcome::Inverted,
       {"bw-16", "bw-21", "wb-13", "pbm-21", "grey1-9", "one-colour-black-11"}},
      {Peer::GraphicsMagick,
       "default",
       Outcome::Wrong,
       {"two-colours-13", "two-colours-21", "black-and-blue-8", "one-colour-red-11"}},
      {Peer::GraphicsMagick,
       "default",
       Outcome::Swapped,
       {"rgb-13", "rgb-14", "rgb-runs-33", "rgb-rows-run-20"}},
      {Peer::GraphicsMagick,
       "--keep-length",
       Outcome::Refused,
       {"bw-16", "bw-21", "pbm-21", "grey1-9", "two-colours-21", "one-colour-black-11",
        "one-colour-red-11", "palette2-7", "rgb-13", "rgb-14", "rgb-runs-33", "rgb-rows-run-20"}},
      {Peer::GraphicsMagick, "--keep-length", Outcome::Inverted, {"wb-13"}},
      {Peer::GraphicsMagick,
       "--keep-length",
       Outcome::Wrong,
       {"two-colours-13", "black-and-blue-8"}},
      {Peer::GraphicsMagick,
       "--type=standard",
       Outcome::Inverted,
       {"bw-16", "bw-21", "wb-13", "pbm-21", "grey1-9", "one-colour-black-11"}},
      {Peer::GraphicsMagick,
       "--type=standard",
       Outcome::Wrong,
       {"two-colours-13", "two-colours-21", "black-and-blue-8", "one-colour-red-11"}},

      // Pillow refuses depth 1 with a colour map and does not skip the pad byte inside
      // run-length rows.
      {Peer::Pillow,
       "default",
       Outcome::Refused,
       {"bw-16", "bw-21", "wb-13", "pbm-21", "grey1-9", "two-colours-13", "two-colours-21",
        "black-and-blue-8", "one-colour-black-11", "one-colour-red-11"}},
      {Peer::Pillow,
       "default",
       Outcome::LaterRows,
       {"palette2-7", "palette8-13", "grey8-13", "rgb-13", "rgb-runs-33"}},
      {Peer::Pillow,
       "--keep-length",
       Outcome::Refused,
       {"bw-16", "bw-21", "wb-13", "pbm-21", "grey1-9", "two-colours-13", "two-colours-21",
        "black-and-blue-8", "one-colour-black-11", "one-colour-red-11"}},
      {Peer::Pillow,
       "--keep-length",
       Outcome::LaterRows,
       {"palette2-7", "palette8-13", "grey8-13", "rgb-13", "rgb-runs-33"}},
      {Peer::Pillow,
       "--type=standard",
       Outcome::Refused,
       {"bw-16", "bw-21", "wb-13", "pbm-21", "grey1-9", "two-colours-13", "two-colours-21",
        "black-and-blue-8", "one-colour-black-11", "one-colour-red-11"}},
  };
  return faults;
}

// What each form promises, whatever the table says.
bool Promised(const std::string& form, Peer peer) {
  return peer == Peer::ImportModule || form == "--compatible" ||
         (form == "default" && peer == Peer::Rasttopnm);
}

Outcome Expected(Peer peer, const std::string& form, const std::string& picture) {
  for (const KnownFault& fault : KnownFaults())
    if (fault.peer == peer && fault.form == form &&
        std::find(fault.pictures.begin(), fault.pictures.end(), picture) != fault.pictures.end())
      return fault.outcome;
  return Outcome::Exact;
}

struct Decoded {
  std::optional<ColourRows> rows;
  std::string error;  // why not, when there are none
};

struct Result {
  Outcome outcome = Outcome::Wrong;
  std::string detail;  // why it was refused, where it went wrong
};

Color Transformed(Color c, Outcome how) {
  if (how == Outcome::Inverted)
    return Color(255 - c.GetRed(), 255 - c.GetGreen(), 255 - c.GetBlue());
  return Color(c.GetBlue(), c.GetGreen(), c.GetRed());
}

bool AllTransformed(const ColourRows& got, const ColourRows& expected, Outcome how) {
  for (size_t y = 0; y < expected.size(); ++y)
    for (size_t x = 0; x < expected[y].size(); ++x)
      if (!(got[y][x] == Transformed(expected[y][x], how))) return false;
  return true;
}

Result Classify(const Decoded& decoded, const ColourRows& expected) {
  if (!decoded.rows) return {Outcome::Refused, decoded.error};
  const ColourRows& got = *decoded.rows;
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

bool Succeeds(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// The tools that are not installed; scripts/setup installs them all.
std::vector<std::string> MissingTools() {
  std::vector<std::string> missing;
  if (!Succeeds("command -v rasttopnm && command -v ppmtoppm")) missing.push_back("netpbm");
  if (!Succeeds(std::string(kImageMagick) + " -version | grep -q ImageMagick"))
    missing.push_back("imagemagick");
  if (!Succeeds("gm -version")) missing.push_back("graphicsmagick");
  if (!Succeeds("/usr/bin/python3 -c 'import PIL'")) missing.push_back("python3-pil");
  return missing;
}

// The file name that a tool's decoding of `file` goes to, or why it refused it.
std::string OutputOf(const std::string& file, const char* tool) {
  return file + "." + tool + ".ppm";
}
std::string ErrorOf(const std::string& file, const char* tool) {
  return file + "." + tool + ".err";
}

// Each tool decodes every file in one run of a shell or of Python, to PPM beside the file, or
// leaves its message there.
void DecodeAllWithOtherTools(const std::string& folder) {
  const std::string files = "*/*.ras";
  auto each = [&](const char* tool, const std::string& decode) {
    return "for f in " + files + "; do " + decode + " 2>\"$f." + tool + ".err\" || rm -f \"$f." +
           tool + ".ppm\"; done";
  };
  RunIn(folder, each("rasttopnm",
                     "{ rasttopnm \"$f\" >\"$f.pnm\" && ppmtoppm <\"$f.pnm\" "
                     ">\"$f.rasttopnm.ppm\"; }"));
  RunIn(folder, each("imagemagick", std::string(kImageMagick) +
                                        " \"RAS:$f\" -depth 8 \"ppm:$f.imagemagick.ppm\""));
  RunIn(folder,
        each("graphicsmagick", "gm convert \"RAS:$f\" -depth 8 \"ppm:$f.graphicsmagick.ppm\""));
  RunIn(folder, "/usr/bin/python3 " PILLOW_DECODER " " + files);
}

ColourRows ColoursOfRgba(const RgbaRows& rows) {
  ColourRows colours(rows.size());
  for (size_t y = 0; y < rows.size(); ++y)
    for (const Rgba& pixel : rows[y]) colours[y].emplace_back(pixel.red, pixel.green, pixel.blue);
  return colours;
}

// A tool's refusal in a few words: its first line without the program's name, the file's name
// and where in the tool's code it was raised.
std::string Reason(const std::vector<uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  text = text.substr(0, text.find('\n'));
  if (const size_t colon = text.find(": "); colon != std::string::npos && colon < 20)
    text = text.substr(colon + 2);
  text = text.substr(0, text.find_first_of("`(@["));
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  return text.empty() ? "failed without a message" : text;
}

Decoded DecodedBy(Peer peer, const std::string& file) {
  Decoded decoded;
  if (peer == Peer::ImportModule) {
    const ImportOutcome imported = Import(ReadFile(file));
    if (imported.answer)
      decoded.rows = ColoursOf(BitmapOf(imported.graphic));
    else
      decoded.error = imported.report.reason;
    return decoded;
  }
  const char* tool = peer == Peer::Rasttopnm        ? "rasttopnm"
                     : peer == Peer::ImageMagick    ? "imagemagick"
                     : peer == Peer::GraphicsMagick ? "graphicsmagick"
                                                    : "pillow";
  if (!Exists(OutputOf(file, tool))) {
    decoded.error = Exists(ErrorOf(file, tool)) ? Reason(ReadFile(ErrorOf(file, tool)))
                                                : "failed without a message";
    return decoded;
  }
  try {
    decoded.rows = ColoursOfRgba(ParseNetpbm(ReadFile(OutputOf(file, tool))));
  } catch (const std::exception& error) {
    decoded.error = std::string("its output: ") + error.what();
  }
  return decoded;
}

// What the file is: its depth and colour map.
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

struct Measured {
  std::string layout;
  std::map<Peer, Result> results;
};

// The tables scripts/interop-matrix prints: how many pictures each tool reads exactly in each form,
// then each form's results picture by picture.
void WriteMatrix(const std::string& path, const std::vector<ProgramForm>& forms,
                 const std::vector<FormPicture>& pictures,
                 const std::map<std::string, std::map<std::string, Measured>>& measured) {
  std::ofstream out(path);
  out << "| reader |";
  for (const ProgramForm& form : forms) out << " " << form.name << " |";
  out << "\n|---|";
  for (size_t i = 0; i < forms.size(); ++i) out << "---|";
  out << "\n";
  for (const Peer peer : kPeers) {
    out << "| " << NameOf(peer) << " |";
    for (const ProgramForm& form : forms) {
      size_t exact = 0;
      for (const FormPicture& picture : pictures)
        exact += measured.at(form.name).at(picture.name).results.at(peer).outcome == Outcome::Exact;
      out << " " << exact << " of " << pictures.size() << " |";
    }
    out << "\n";
  }
  for (const ProgramForm& form : forms) {
    out << "\n#### " << form.name << "\n\n| picture | file |";
    for (const Peer peer : kPeers) out << " " << NameOf(peer) << " |";
    out << "\n|---|---|";
    for (size_t i = 0; i < std::size(kPeers); ++i) out << "---|";
    out << "\n";
    for (const FormPicture& picture : pictures) {
      const Measured& cell = measured.at(form.name).at(picture.name);
      out << "| " << picture.what << " | " << cell.layout << " |";
      for (const Peer peer : kPeers) out << " " << Escaped(Cell(cell.results.at(peer))) << " |";
      out << "\n";
    }
  }
}

TEST(Interop, EachToolReadsEachFormAsRecorded) {
  const std::vector<std::string> missing = MissingTools();
  if (!missing.empty()) {
    std::string names;
    for (const std::string& tool : missing) names += " " + tool;
    GTEST_SKIP() << "not installed:" << names << " (scripts/setup installs them)";
  }
  const TempFolder folder;
  const std::vector<FormPicture> pictures = FormPictures();
  const std::vector<ProgramForm> forms = ProgramForms();
  std::vector<std::string> inputs;
  ASSERT_EQ(mkdir((folder / "in").c_str(), 0755), 0);
  for (const FormPicture& picture : pictures) {
    inputs.push_back(folder / "in/" + picture.File());
    WriteFile(inputs.back(), picture.bytes);
  }
  for (size_t i = 0; i < forms.size(); ++i) {
    const std::string out = folder / ("form" + std::to_string(i));
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    std::vector<std::string> arguments = {"-q", "-d", out};
    arguments.insert(arguments.end(), forms[i].options.begin(), forms[i].options.end());
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    const RunResult run = RunExporter(arguments);
    ASSERT_EQ(run.exitCode, 0) << forms[i].name << ": " << run.err;
  }
  DecodeAllWithOtherTools(folder.Path());

  std::map<std::string, std::map<std::string, Measured>> measured;
  std::ostringstream unexpected;
  for (size_t i = 0; i < forms.size(); ++i) {
    const std::string form = forms[i].name;
    for (const FormPicture& picture : pictures) {
      const std::string file = folder / ("form" + std::to_string(i)) + "/" + picture.name + ".ras";
      Measured& cell = measured[form][picture.name];
      cell.layout = Layout(ReadFile(file));
      for (const Peer peer : kPeers) {
        const Result result = Classify(DecodedBy(peer, file), picture.colours);
        cell.results[peer] = result;
        SCOPED_TRACE(form + ", " + picture.name + ", " + NameOf(peer) + ": " + Cell(result) +
                     (result.detail.empty() ? "" : " (" + result.detail + ")"));
        if (Promised(form, peer)) {
          EXPECT_EQ(NameOf(result.outcome), NameOf(Outcome::Exact));
        }
        if (result.outcome != Expected(peer, form, picture.name)) {
          ADD_FAILURE() << "expected " << NameOf(Expected(peer, form, picture.name));
          unexpected << "    {Peer::" << IdentifierOf(peer) << ", \"" << form
                     << "\", Outcome::" << NameOf(result.outcome) << ", {\"" << picture.name
                     << "\"}},\n";
        }
      }
    }
  }
  if (!unexpected.str().empty()) std::cerr << "Measured otherwise:\n" << unexpected.str();
  if (const char* path = std::getenv("RASTER_INTEROP_MATRIX"))
    WriteMatrix(path, forms, pictures, measured);
}

// The record of faults never excuses what a form promises.
TEST(Interop, KnownFaultsLeaveThePromisesAlone) {
  for (const KnownFault& fault : KnownFaults()) {
    EXPECT_FALSE(Promised(fault.form, fault.peer)) << NameOf(fault.peer) << ", " << fault.form;
    EXPECT_NE(fault.outcome, Outcome::Exact);
  }
}

}  // namespace
