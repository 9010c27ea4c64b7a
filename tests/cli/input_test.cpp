// What rasterexport takes in, end to end: the formats it lists, transparency composited onto
// --background, --page, the readers' notices and --files-from. The real program runs on fixtures
// made by other tools (ImageMagick, netpbm, libtiff's, libwebp's), and its files are decoded by
// netpbm's rasttopnm.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/readers/picture_reader.h"
#include "tests/cli/foreign_pictures.h"
#include "tests/cli/picture_files.h"
#include "tests/cli/run_program.h"
#include "tests/support/fixtures.h"
#include "tests/support/raster_reader.h"

namespace {

namespace fs = std::filesystem;

// Held as a std::string so that the cases below can write kIm + " src.ppm ...": a plain pointer
// and a string literal cannot be joined with +.
const std::string kIm = kImageMagick;

// A file that cannot be opened reads as empty text here, without an exception. The test of the
// formats page then stops at its search for the table's head.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A last line counts the same with or without its newline: "a\nb" and "a\nb\n" both give two
// lines, and empty text gives none. A caller that cares about the final newline has to look at the
// text itself.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The words of `text` with one space between each two.
std::string WordsOf(const std::string& text) {
  // Extraction with >> skips any run of blanks and newlines, so column padding and wrapped lines
  // do not count when two texts are compared this way.
  std::istringstream in(text);
  std::string words;
  for (std::string word; in >> word;) words.append(words.empty() ? "" : " ").append(word);
  return words;
}

// The program run in `folder`, with standard input read from `input` when there is one.
RunOptions In(const std::string& folder, const std::string& input = {}) {
  RunOptions options;
  options.workingDirectory = folder;
  options.standardInput = input;
  return options;
}

// Runs `command` in `folder` beside copies of the source pictures; answers `folder / file`.
std::string Make(const TempFolder& folder, const std::string& command, const std::string& file) {
  // The command works on copies, so it may overwrite or rename them without spoiling the shared
  // source folder. The copies stay beside its result, and a test may use them as further inputs.
  // The && keeps the command from running when the copying failed, and RunIn then throws, which
  // fails the test.
  RunIn(folder.Path(), "cp " + SourceFolder() + "/* . && " + command);
  return folder / file;
}

// The pixels of a raster file as rasttopnm decodes them, opaque.
RgbaRows DecodedRaster(const std::string& path) {
  const ForeignDecode decoded = DecodeWithRasttopnm(ReadFile(path));
  // A helper that returns a value cannot use ASSERT_, so it throws instead. GoogleTest reports the
  // exception as a failure of the running test, with rasttopnm's own message.
  if (!decoded.rows) throw std::runtime_error("rasttopnm: " + decoded.error);
  return *decoded.rows;
}

uint32_t DepthOf(const std::string& path) {
  // This fits files in the default form, whose length field holds the size as stored. A file
  // written with --keep-length would need false here. The depth is taken from the header because
  // decoded pixels do not show whether a palette was used.
  const RasterReadResult read = ReadRaster(ReadFile(path), /*lengthIsEncodedSize=*/true);
  if (!read.image) throw std::runtime_error(path + ": " + read.error);
  return read.image->header.depth;
}

// What the filter writes of the picture as our reader gives it, mask and all: the colours as
// stored.
std::vector<uint8_t> StoredColoursExported(const std::string& path, uint32_t page = 1) {
  // The expected file is made in this process, by the same reader and export but without the
  // program's command line, and is then compared byte for byte with what the program wrote. This
  // pins the palette and the encoding as well as the colours.
  return WithEncodedLength(
      ExportPicture(ReadPictureFromMemory(ReadFile(path), ReadOptions{.page = page})).bytes);
}

// Nothing but one line per cause, in this order, each naming the program.
::testing::AssertionResult ErrorLinesAre(const std::string& err,
                                         const std::vector<std::string>& causes) {
  const std::vector<std::string> lines = LinesOf(err);
  // The equal counts make it valid to index both lists with one i in the loop. Asking for a final
  // newline catches a message cut off in its last line, which LinesOf would hide. With no causes,
  // only empty output passes, so a case with an empty list demands silence.
  bool same = lines.size() == causes.size() && (err.empty() || err.back() == '\n');
  for (size_t i = 0; same && i < lines.size(); ++i)
    same = lines[i].starts_with("rasterexport: ") && lines[i].find(causes[i]) != std::string::npos;
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "expected lines saying " << ::testing::PrintToString(causes) << ", got '" << err << "'";
}

TEST(Formats, TheFormatsPageListsTheTableOfFormats) {
  // The rows are built from PictureFormats() in its own order, so a format that is added, reworded
  // or moved there fails this test until the page follows. On failure the message prints the rows
  // to paste in.
  std::string rows;
  for (const PictureFormat& format : PictureFormats())
    rows += "| " + std::string(format.name) + " | " + format.gives + " |\n";
  const std::string page = ReadText(RASTER_FORMATS_PAGE);
  const std::string head = "| format | what its pictures are written as |\n|---|---|\n";
  const size_t start = page.find(head);
  ASSERT_NE(start, std::string::npos) << "docs/formats.md should have a table of formats:\n"
                                      << head << rows;
  const size_t first = start + head.size();
  // The blank line after the table ends it, and the + 1 keeps the last row's newline, as in
  // `rows`. With first = 100 and the blank line found at 180, 81 characters are taken. When no
  // blank line follows, npos + 1 wraps to 0 and the count becomes huge, so substr takes all that
  // is left of the page.
  EXPECT_EQ(page.substr(first, page.find("\n\n", first) + 1 - first), rows)
      << "docs/formats.md's table of formats should have these rows, from PictureFormats():\n"
      << rows;
}

TEST(Formats, HelpListsTheTableOfFormats) {
  const RunResult help = RunExporter({"--help"});
  ASSERT_EQ(help.exitCode, 0) << help.err;
  // The list's paragraphs, each joined back into one line: "PNG palette of ...".
  std::vector<std::string> listed;
  bool inList = false;
  // The order of the branches matters. A line indented by eight spaces also starts with two, so it
  // has to be tried as a continuation before it can count as a new entry. The test for an empty
  // list guards back(). The first line indented by less than two spaces, a blank one included,
  // ends the list.
  for (const std::string& line : LinesOf(help.out)) {
    if (line.starts_with("Formats")) {
      inList = true;
    } else if (inList && line.starts_with("        ") && !listed.empty()) {
      listed.back().append(" ").append(line);
    } else if (inList && line.starts_with("  ")) {
      listed.push_back(line);
    } else if (inList) {
      break;
    }
  }
  // Both sides go through WordsOf, so the help may align and wrap its text freely, but the words
  // and the order of the formats have to match the table.
  for (std::string& paragraph : listed) paragraph = WordsOf(paragraph);
  std::vector<std::string> table;
  for (const PictureFormat& format : PictureFormats())
    table.push_back(WordsOf(std::string(format.name) + " " + format.gives));
  EXPECT_EQ(listed, table) << help.out;
}

// One way to make a picture with transparency. `make` is a shell command run among the copies of
// the source pictures, and it has to leave its result under the name `file`.
struct TransparentCase {
  const char* name;
  std::string make;
  const char* file;
  uint32_t depth;  // of the file composited onto a colour
};

// Where pixels are either opaque or fully transparent, one background adds at most one colour, so
// palette pictures keep a palette: 8 bits for the reduced cutouts, 1 bit for the two-colour GIF.
// The pictures made from rgba.png have alpha of all levels, and blending them gives too many
// colours for a palette, hence 24.
std::vector<TransparentCase> TransparentCases() {
  return {
      {"PNG RGBA", "cp rgba.png out.png", "out.png", 24},
      {"PNG palette with tRNS", kIm + " cutout.png -colors 40 PNG8:out.png", "out.png", 8},
      {"GIF transparent index", kIm + " cutout.png -colors 30 out.gif", "out.gif", 8},
      {"GIF of two colours, one transparent", kIm + " src.pbm -transparent white out.gif",
       "out.gif", 1},
      {"WebP with alpha", "cwebp -quiet -lossless -exact rgba.png -o out.webp", "out.webp", 24},
      {"TIFF RGBA", kIm + " rgba.png out.tif", "out.tif", 24},
      {"PAM RGB_ALPHA", kIm + " rgba.png pam:out.pam", "out.pam", 24},
      {"BMP with an alpha mask", kIm + " rgba.png bmp:out.bmp", "out.bmp", 24},
  };
}

TEST(Background, CompositesEveryFormatsTransparencyAsImageMagickFlattensIt) {
  for (const TransparentCase& c : TransparentCases()) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    const std::string input = Make(folder, c.make, c.file);
    // The count of pixels comes from ImageMagick's decoding of the input, so the number that the
    // program reports is held against another tool's reading and not against our own reader.
    const std::string notOpaque = "; " + std::to_string(NotOpaqueIn(DecodeWithImageMagick(input))) +
                                  " pixels not fully opaque";

    // The colour is given with capital letters, while the message below is expected to show
    // #3366cc: the program prints the colour it parsed, not the text it was given.
    const RunResult composited =
        RunExporter({"-v", "--background=#3366CC", "-o", folder / "on.ras", input});
    ASSERT_EQ(composited.exitCode, 0) << composited.err;
    EXPECT_EQ(DepthOf(folder / "on.ras"), c.depth);
    EXPECT_EQ(
        CompareRows(DecodedRaster(folder / "on.ras"), FlattenedByImageMagick(input, "#3366cc"), 1),
        "");
    EXPECT_TRUE(composited.out.ends_with(notOpaque + ", composited onto #3366cc\n"))
        << composited.out;

    // Without the option the colours are written as stored, the transparent ones' too.
    const RunResult stored = RunExporter({"-v", "-o", folder / "stored.ras", input});
    ASSERT_EQ(stored.exitCode, 0) << stored.err;
    EXPECT_EQ(ReadFile(folder / "stored.ras"), StoredColoursExported(input));
    // This guards the test itself: a fixture that lost its transparency, or an option without
    // effect, would make both files the same.
    EXPECT_NE(ReadFile(folder / "stored.ras"), ReadFile(folder / "on.ras"));
    EXPECT_TRUE(stored.out.ends_with(notOpaque + ", their colours written as stored\n"))
        << stored.out;
  }
}

TEST(Background, LeavesPicturesWithoutTransparencyAsTheyAre) {
  // The table includes a picture that has an alpha channel with every pixel opaque: having the
  // channel must not be enough to change the file or to bring up the note about opacity.
  const struct {
    const char* name;
    std::string make;
    const char* file;
  } cases[] = {
      {"PNG colour", "cp src.png out.png", "out.png"},
      {"PNG palette", kIm + " src.ppm -colors 16 PNG8:out.png", "out.png"},
      {"PNG with an opaque alpha channel", kIm + " src.ppm -alpha opaque PNG32:out.png", "out.png"},
      {"JPEG", kIm + " src.ppm out.jpg", "out.jpg"},
      {"TIFF CCITT G4", "pnmtotiff -miniswhite src.pbm > bw.tif && tiffcp -c g4 bw.tif out.tif",
       "out.tif"},
      {"GIF", kIm + " src.ppm -colors 64 out.gif", "out.gif"},
      {"WebP", "cwebp -quiet -lossless src.png -o out.webp", "out.webp"},
      {"BMP", kIm + " src.ppm -type TrueColor bmp3:out.bmp", "out.bmp"},
      {"PAM GRAYSCALE", "pamtopam < src.pgm > out.pam", "out.pam"},
      {"PBM", "cp src.pbm out.pbm", "out.pbm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    const std::string input = Make(folder, c.make, c.file);
    const RunResult plain = RunExporter({"-v", "-o", folder / "plain.ras", input});
    const RunResult onRed =
        RunExporter({"-v", "--background=red", "-o", folder / "red.ras", input});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    ASSERT_EQ(onRed.exitCode, 0) << onRed.err;
    // The files have to be identical in every byte, so merely giving the option may not change the
    // depth, the palette or the encoding.
    EXPECT_EQ(ReadFile(folder / "red.ras"), ReadFile(folder / "plain.ras"));
    // The word is searched for in the whole verbose line, which also holds the paths of input and
    // output. A fixture file with "opaque" in its name would therefore fail here for no good
    // reason.
    EXPECT_EQ(onRed.out.find("opaque"), std::string::npos) << onRed.out;
    EXPECT_EQ(plain.out.find("opaque"), std::string::npos) << plain.out;
  }
}

// The blended bitmap is reserved from --max-memory before it is made: a budget that exactly fits
// the picture as read refuses to composite it. (17M is less than any picture needs beside what
// the program keeps for itself, and the refusal tells the total.)
TEST(Background, ReservesTheCompositedBitmapBeforeMakingIt) {
  const TempFolder folder;
  WriteFile(folder / "big.png", EncodePng(ColourPng(1000, 1000, PNG_COLOR_TYPE_RGB_ALPHA, 8)));
  // A first run with too little memory is used as a measurement: its refusal names the bytes this
  // picture needs, so the test does not have to hard-code a figure that changes with the program.
  const RunResult tooSmall =
      RunExporter({"--max-memory=17M", "-o", folder / "x.ras", folder / "big.png"});
  std::smatch need;
  // `need` points into tooSmall.err and does not copy from it, so that result has to stay alive
  // and unchanged until the number has been taken out below.
  ASSERT_TRUE(std::regex_search(tooSmall.err, need, std::regex("needs ([0-9]+) bytes")))
      << tooSmall.err;
  const std::string budget = "--max-memory=" + need[1].str();

  // The three runs belong together. The measured budget suffices without compositing, the same
  // budget fails with it, and the same compositing succeeds once the limit is lifted, so only the
  // extra bitmap can explain the refusal.
  EXPECT_EQ(RunExporter({budget, "-o", folder / "plain.ras", folder / "big.png"}).exitCode, 0);
  const RunResult refused =
      RunExporter({budget, "--background=white", "-o", folder / "white.ras", folder / "big.png"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(ErrorLinesAre(refused.err, {"of memory; --max-memory allows " + need[1].str()}));
  EXPECT_FALSE(Exists(folder / "white.ras"));
  EXPECT_EQ(
      RunExporter({"--background=white", "-o", folder / "white.ras", folder / "big.png"}).exitCode,
      0);
}

TEST(Background, AColourItCannotParseIsAUsageError) {
  const TempFolder folder;
  const std::string input = Make(folder, "cp rgba.png in.png", "in.png");
  for (const char* argument : {"--background=", "--background=#12345", "--background=#1234567",
                               "--background=3366cc", "--background=#gg0000", "--background=white ",
                               "--background=transparent", "--background"}) {
    SCOPED_TRACE(argument);
    // Last, so that a missing colour is not taken from the next word.
    const RunResult run = RunExporter({"-o", folder / "out.ras", input, argument});
    // Code 2 means that the command line cannot be used, while code 1 means that an input failed.
    // With 2, the good input on the same line is not exported either.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(ErrorLinesAre(run.err, {"--background"}));
    EXPECT_FALSE(Exists(folder / "out.ras"));
  }
}

TEST(Pages, PageNOfATiffAndErrorsForPagesThatAreNotThere) {
  const TempFolder folder;
  // The three pages are black-and-white, grey and colour, and are written at depths 1, 8 and 24,
  // so the depth alone already tells which page was taken.
  const std::string tiff =
      Make(folder,
           "pnmtotiff -miniswhite src.pbm > bw.tif && pnmtotiff src.pgm > g.tif && " + kIm +
               " src.ppm -depth 8 rgb.tif && tiffcp bw.tif g.tif rgb.tif pages.tif",
           "pages.tif");
  const std::string png = folder / "src.png";
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
    // 0 where nothing is written and also for the PNG, whose pixels are not to be compared with a
    // page of the TIFF.
    uint32_t page;  // what was written, when it was
    uint32_t depth;
    std::vector<std::string> errors;
  } cases[] = {
      {{tiff}, 0, 1, 1, {}},
      {{"--page=1", tiff}, 0, 1, 1, {}},
      {{"--page=2", tiff}, 0, 2, 8, {}},
      {{"--page", "3", tiff}, 0, 3, 24, {}},
      {{"--page=4", tiff}, 1, 0, 0, {"no page 4: the TIFF picture has 3 pages"}},
      {{"--page=4000000000", tiff}, 1, 0, 0, {"no page 4000000000: the TIFF picture has 3 pages"}},
      {{"--page=1", png}, 0, 0, 24, {}},
      {{"--page=2", png}, 1, 0, 0, {"a PNG picture has only page 1"}},
      {{"--page=0", tiff}, 2, 0, 0, {"--page"}},
      {{"--page=-1", tiff}, 2, 0, 0, {"--page"}},
      {{"--page=two", tiff}, 2, 0, 0, {"--page"}},
      {{"--page=4294967296", tiff}, 2, 0, 0, {"--page"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), {"-f", "-o", folder / "out.ras"});
    // The output of the case before has to go first. Otherwise a run that writes nothing would
    // still find a file, and the check of Exists below would say nothing about this run.
    fs::remove(folder / "out.ras");
    const RunResult run = RunExporter(arguments);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_TRUE(ErrorLinesAre(run.err, c.errors));
    EXPECT_EQ(Exists(folder / "out.ras"), c.exitCode == 0);
    if (c.exitCode != 0) continue;
    EXPECT_EQ(DepthOf(folder / "out.ras"), c.depth);
    if (c.page != 0) {
      EXPECT_EQ(
          CompareRows(DecodedRaster(folder / "out.ras"), DecodeWithImageMagick(tiff, c.page), 0),
          "");
    }
  }

  // In a batch, an input without the page fails alone.
  ASSERT_EQ(mkdir((folder / "batch").c_str(), 0755), 0);
  // --page holds for every input of the run. The TIFF has a second page and is written, the PNG
  // has none and fails, and the closing line counts one failure of two.
  const RunResult batch = RunExporter({"--page=2", "-d", folder / "batch", tiff, png});
  EXPECT_EQ(batch.exitCode, 1);
  EXPECT_TRUE(ErrorLinesAre(batch.err, {"a PNG picture has only page 1", "1 of 2 inputs failed"}));
  EXPECT_EQ(ReadFile(folder / "batch/pages.ras"), StoredColoursExported(tiff, 2));
  EXPECT_FALSE(Exists(folder / "batch/src.ras"));
}

// A producer that keeps its pipe open after the picture (a program that goes on running) has the
// picture written as soon as it is complete: no reader waits for the pipe's end, nor reads past
// the picture's. (A TIFF on a pipe is copied whole before it is read, since its directories may
// lie anywhere in the file.)
TEST(StandardInput, APictureOnAPipeThatStaysOpenIsWrittenWhenItIsComplete) {
  const struct {
    const char* name;
    std::string make;
    const char* file;
  } cases[] = {
      {"PNG", "cp src.png out.png", "out.png"},
      {"JPEG", kIm + " src.ppm out.jpg", "out.jpg"},
      {"GIF", kIm + " src.ppm -colors 64 out.gif", "out.gif"},
      {"WebP lossless", "cwebp -quiet -lossless src.png -o out.webp", "out.webp"},
      {"WebP lossy with alpha", "cwebp -quiet -q 80 rgba.png -o out.webp", "out.webp"},
      {"BMP RLE8", kIm + " src.ppm -colors 100 -compress RLE bmp3:out.bmp", "out.bmp"},
      {"BMP", kIm + " rgba.png bmp:out.bmp", "out.bmp"},
      {"PPM", "cp src.ppm out.ppm", "out.ppm"},
      {"plain PGM", "pnmtoplainpnm src.pgm > out.pgm", "out.pgm"},
      {"PAM", kIm + " rgba.png pam:out.pam", "out.pam"},
      {"raster",
       "cp src.png in.png && " + std::string(RASTEREXPORT_PROGRAM) +
           " -q in.png && "
           "mv in.ras out.ras",
       "out.ras"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    const std::string input = Make(folder, c.make, c.file);
    // The same picture read from an ordinary file gives the expected bytes, so a reader that stops
    // too early on the pipe is caught by the comparison as well as one that waits too long.
    ASSERT_EQ(RunExporter({"-q", "-o", folder / "whole.ras", input}).exitCode, 0);
    const HeldInputRun held =
        RunWithInputHeldOpen({"-q", "-o", folder / "piped.ras", "-"}, ReadFile(input));
    // This is the point of the test: the program has to end while the writing side is still open.
    // Exit code and bytes alone would also be right for a reader that waited for the end of its
    // input.
    EXPECT_TRUE(held.finishedWhileOpen);
    EXPECT_EQ(held.run.exitCode, 0) << held.run.err;
    EXPECT_EQ(ReadFile(folder / "piped.ras"), ReadFile(folder / "whole.ras"));
  }
}

TEST(Notices, AreOneLineEachAndTheirPicturesAreWritten) {
  const TempFolder folder;
  std::vector<uint8_t> jpeg = EncodeJpeg(40, 30, 3, SmoothRgb(40, 30));
  WriteFile(folder / "whole.jpg", jpeg);
  // FF D9 is JPEG's end-of-image marker. Checking for it first makes sure that dropping two bytes
  // removes the marker and no image data, so a.jpg and c.jpg still hold the whole picture.
  ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  ASSERT_EQ(jpeg.back(), 0xD9);
  jpeg.resize(jpeg.size() - 2);
  WriteFile(folder / "a.jpg", jpeg);
  WriteFile(folder / "c.jpg", jpeg);
  // Half of what remains is cut away, so this picture lacks image data and has to fail, where a
  // missing marker only brings a notice.
  jpeg.resize(jpeg.size() / 2);
  WriteFile(folder / "cut.jpg", jpeg);

  // Errors and notices are the same with -v and -q: being quiet does not silence them. The second
  // round finds the files of the first, which is why -f is given.
  for (const char* quiet : {"-v", "-q"}) {
    SCOPED_TRACE(quiet);
    const RunResult run =
        RunExporter({quiet, "-f", "-j", "4", folder / "a.jpg", folder / "missing.png",
                     folder / "c.jpg", folder / "cut.jpg", folder / "whole.jpg"});
    EXPECT_EQ(run.exitCode, 1);
    const std::string notice = "JPEG picture without its end marker";
    // The inputs are worked on by up to four jobs, yet the messages are compared as one text in
    // the order of the command line, whichever job ends first. Only missing.png and cut.jpg count
    // as failed, so the sum is 2 of 5, and the two notices are left out of it.
    EXPECT_EQ(run.err, "rasterexport: " + folder / "a.jpg" + ": " + notice + "\n" +
                           "rasterexport: " + folder / "missing.png" +
                           ": No such file or directory\n" + "rasterexport: " + folder / "c.jpg" +
                           ": " + notice + "\n" + "rasterexport: " + folder / "cut.jpg" +
                           ": truncated JPEG picture\n" + "rasterexport: 2 of 5 inputs failed\n");
    EXPECT_EQ(ReadFile(folder / "a.ras"), ReadFile(folder / "whole.ras"));
    EXPECT_EQ(ReadFile(folder / "c.ras"), ReadFile(folder / "whole.ras"));
    EXPECT_FALSE(Exists(folder / "cut.ras"));
  }
}

// Pictures in a folder of their own, and the folder's name for each as it would be listed.
class ListedPictures {
 public:
  // Picture i is a plain PGM two pixels wide and one high, with grey values i and 9, so names_[2]
  // holds 2 and 9. The first pixel marks which picture a raster file came from, and with a maximum
  // of 255 there can be no more than 256 names. The folder "sub" is made first because names may
  // lie in it.
  explicit ListedPictures(std::vector<std::string> names) : names_(std::move(names)) {
    fs::create_directories(folder_ / "sub");
    for (size_t i = 0; i < names_.size(); ++i)
      WriteFile(folder_ / names_[i], BytesOf("P2 2 1 255 " + std::to_string(i) + " 9"));
  }
  const TempFolder& Folder() const { return folder_; }
  std::string List(const std::string& separator) const {
    std::string list;
    // The separator follows every name, the last one too. Lists whose last name has no ending are
    // written out by hand in the tests.
    for (const std::string& name : names_) list += name + separator;
    return list;
  }
  // Whether each picture has its raster file beside it, of its own pixel.
  ::testing::AssertionResult AllWritten() const {
    for (size_t i = 0; i < names_.size(); ++i) {
      const std::string output = (fs::path(folder_ / names_[i]).replace_extension(".ras")).string();
      const RasterReadResult read = ReadRaster(ReadFile(output), true);
      // The first pixel's index has to be the picture's place in the list, so a file written under
      // another picture's name is noticed, not just a missing one. The test for an image comes
      // first because the pixel can be read only when there is one.
      if (!read.image || read.image->Pixel(0, 0).GetIndex() != i)
        return ::testing::AssertionFailure() << output << " is not the export of " << names_[i];
    }
    return ::testing::AssertionSuccess();
  }

 private:
  TempFolder folder_;
  std::vector<std::string> names_;
};

TEST(FilesFrom, TakesNamesOfALineOrEndedByNulFromFilesAndStandardInput) {
  {
    const ListedPictures pictures({"a.pgm", "b c.pgm", "sub/d.pgm", " e.pgm", "f.pgm"});
    // Relative to the current folder; blank lines skipped; the last line without its newline.
    WriteFile(pictures.Folder() / "list", BytesOf("a.pgm\n\nb c.pgm\nsub/d.pgm\n e.pgm"));
    const RunResult run =
        RunExporter({"-v", "--files-from=list", "f.pgm"}, In(pictures.Folder().Path()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(pictures.AllWritten());
    // The command line's names first, then the list's in its order.
    const std::vector<std::string> lines = LinesOf(run.out);
    ASSERT_EQ(lines.size(), 5u) << run.out;
    EXPECT_TRUE(lines[0].starts_with("f.pgm -> f.ras")) << lines[0];
    EXPECT_TRUE(lines[2].starts_with("'b c.pgm' -> 'b c.ras'")) << lines[2];
    EXPECT_TRUE(lines[4].starts_with("' e.pgm' -> ' e.ras'")) << lines[4];
  }
  {
    // Names that hold a newline or end with a space, NUL-separated, on standard input.
    const ListedPictures pictures({"x\ny.pgm", "t .pgm", "sub/z.pgm"});
    // The NUL is built as std::string(1, '\0') because a string made from a literal would end at
    // it. The one in front makes an empty first name, which is skipped like a blank line. With -0
    // a newline is an ordinary character of a name.
    WriteFile(pictures.Folder() / "list0",
              BytesOf(std::string(1, '\0') + pictures.List(std::string(1, '\0'))));
    const RunResult run = RunExporter({"-0", "--files-from=-"},
                                      In(pictures.Folder().Path(), pictures.Folder() / "list0"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(pictures.AllWritten());
  }
  {
    // Absolute names from two lists, one of them on standard input, with --null.
    const ListedPictures pictures({"p.pgm", "q.pgm", "r.pgm"});
    // The run starts in the output folder, where none of the pictures lie, so only absolute names
    // can be found. The first list ends with a NUL and the second does not: the ending of the last
    // name is optional here too.
    const TempFolder out;
    WriteFile(pictures.Folder() / "first", BytesOf(pictures.Folder() / "p.pgm" + '\0'));
    WriteFile(pictures.Folder() / "second",
              BytesOf(pictures.Folder() / "q.pgm" + '\0' + pictures.Folder() / "r.pgm"));
    const RunResult run = RunExporter(
        {"--null", "-d", out.Path(), "--files-from", pictures.Folder() / "first", "--files-from=-"},
        In(out.Path(), pictures.Folder() / "second"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(out.Names(), (std::vector<std::string>{"p.ras", "q.ras", "r.ras"}));
  }
}

TEST(FilesFrom, AListedNameThatCannotBeReadFailsAlone) {
  const ListedPictures pictures({"a.pgm", "c.pgm"});
  WriteFile(pictures.Folder() / "list", BytesOf("a.pgm\nb.pgm\nc.pgm\n"));
  const RunResult run = RunExporter({"--files-from=list"}, In(pictures.Folder().Path()));
  EXPECT_EQ(run.exitCode, 1);
  // A listed name counts as an input like any other: b.pgm makes one failure of three with exit
  // code 1, and the pictures before and after it are still written.
  EXPECT_TRUE(ErrorLinesAre(run.err, {"b.pgm: No such file or directory", "1 of 3 inputs failed"}));
  EXPECT_TRUE(pictures.AllWritten());
}

// The longest name a path may have is taken, and fails as the input it names.
TEST(FilesFrom, TakesNamesAsLongAsAPath) {
  const TempFolder folder;
  // Adding "x/" brings the length to 4094, and a single "x" then makes it 4095, which with its
  // closing NUL fills Linux's limit of 4096 for a path. Each part is one character long, so no
  // limit on a single file name can be what fails.
  std::string name;
  while (name.size() < 4095) name += name.size() + 2 <= 4095 ? "x/" : "x";
  WriteFile(folder / "list", BytesOf(name + "\n"));
  const RunResult run = RunExporter({"--files-from=list"}, In(folder.Path()));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(ErrorLinesAre(run.err, {"No such file or directory"}));
}

TEST(FilesFrom, ListsThatCannotBeUsedStopTheRunBeforeAnyExport) {
  // Both pictures exist and could be exported, so a run that started before all its lists were
  // read and checked would leave a.ras or b.ras behind.
  const ListedPictures pictures({"a.pgm", "b.pgm"});
  const TempFolder& folder = pictures.Folder();
  WriteFile(folder / "empty", {});
  WriteFile(folder / "blank", BytesOf("\n\n\n"));
  // The length is given because the string would otherwise end at the first NUL: five characters
  // and a NUL, twice, make 12.
  WriteFile(folder / "nul", BytesOf(std::string("a.pgm\0b.pgm\0", 12)));
  WriteFile(folder / "two", BytesOf("a.pgm\nb.pgm\n"));
  // A name longer than any path, far longer than the program may take, is refused when it is
  // read, and shown by its start alone.
  WriteFile(folder / "long", BytesOf("a.pgm\n" + std::string(1 << 22, 'x') + ".pgm\nb.pgm\n"));
  const struct {
    std::vector<std::string> arguments;
    std::string cause;
    // When set, standard input is read from the file "nul", so the same fault is tried both in a
    // named list and in one that arrives on standard input.
    bool listOnStandardInput = false;
  } cases[] = {
      {{"--files-from=missing"}, "cannot open the list missing: No such file or directory"},
      {{"--files-from=sub"}, "cannot read the list sub: Is a directory"},
      {{"--files-from=empty"}, "no input pictures given: the lists name none"},
      {{"--files-from=blank"}, "no input pictures given: the lists name none"},
      {{"--files-from=-"}, "no input pictures given: the lists name none"},
      {{"--files-from=nul", "a.pgm"}, "the list nul holds a NUL character on line 1 (use -0"},
      {{"--files-from=-"}, "the list on standard input holds a NUL character on line 1", true},
      {{"--files-from=", "a.pgm"}, "--files-from needs a file name or '-'"},
      {{"-0", "a.pgm"}, "-0 tells how the names of --files-from lists end"},
      {{"--files-from=-", "--files-from=-"}, "--files-from=- can read standard input only once"},
      {{"-o", "x.ras", "--files-from=-", "-"}, "both the list of names and a picture"},
      {{"-o", "x.ras", "--files-from=two"}, "-o names one output file, but 2 inputs"},
      {{"--files-from=two", "--files-from=missing"}, "cannot open the list missing"},
      {{"--files-from=long"},
       "line 2 of the list long holds a name longer than a path may be (4095 bytes): '" +
           std::string(32, 'x') + "'..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const RunResult run =
        RunExporter(c.arguments, In(folder.Path(), c.listOnStandardInput ? folder / "nul" : ""));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(ErrorLinesAre(run.err, {c.cause}));
    // The name in the list "long" has over four million characters. The bound makes sure that a
    // message shows only the start of such a name.
    EXPECT_LT(run.err.size(), 200u);
    for (const char* output : {"a.ras", "b.ras", "x.ras"}) EXPECT_FALSE(Exists(folder / output));
  }
}

}  // namespace
