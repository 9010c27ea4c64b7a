// The real rasterexport program on broken and hostile input, one row per input: it must refuse
// with exit status 1 and one line naming the program and the input, leave no output file and no
// temporary file anywhere, and raise no sanitizer report (the sanitize preset instruments the
// program too). Inputs that damage only pixel data may instead be written, as a whole file.
// Outputs that cannot be written (/dev/full, a read-only folder) fail the same clean way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "readers/picture_reader.h"
#include "support/fixtures.h"
#include "support/picture_files.h"
#include "support/raster_reader.h"
#include "support/run_program.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

// Decoders cannot tell damaged pixel data from real pixels (a PNM has no checksum, JPEG's entropy
// data has none either): such input may be written. A PNG checks every chunk, so damage to a PNG
// is always refused.
enum class Outcome { Refused, RefusedOrWritten };

struct BadInput {
  std::string name;  // the test's name: letters, digits, underscores
  std::string file;  // the input's file name
  Bytes bytes;
  Outcome outcome = Outcome::Refused;
  std::string cause;  // a part of the message where the cause is certain; empty: any cause
};

void PrintTo(const BadInput& input, std::ostream* out) {
  *out << input.file << " (" << input.bytes.size() << " bytes)";
}

// PNG files made by hand, for headers that no encoder would write.
void SetBigEndian32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Sized up front: growing the vector piece by piece trips a false warning of g++ 12 at -O3.
Bytes PngChunk(const char* type, const Bytes& data) {
  Bytes chunk(12 + data.size());
  SetBigEndian32(chunk.data(), static_cast<uint32_t>(data.size()));
  std::memcpy(chunk.data() + 4, type, 4);
  if (!data.empty()) std::memcpy(chunk.data() + 8, data.data(), data.size());
  const uLong crc =
      crc32(crc32(0, nullptr, 0), chunk.data() + 4, static_cast<uInt>(data.size() + 4));
  SetBigEndian32(chunk.data() + 8 + data.size(), static_cast<uint32_t>(crc));
  return chunk;
}

Bytes Ihdr(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colorType) {
  Bytes data(13);
  SetBigEndian32(data.data(), width);
  SetBigEndian32(data.data() + 4, height);
  data[8] = bitDepth;
  data[9] = colorType;
  return PngChunk("IHDR", data);
}

Bytes Idat(const Bytes& rows) {
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  Bytes compressed(size);
  compress(compressed.data(), &size, rows.data(), static_cast<uLong>(rows.size()));
  compressed.resize(size);
  return PngChunk("IDAT", compressed);
}

Bytes Png(std::initializer_list<Bytes> chunks) {
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Bytes& chunk : chunks) file.insert(file.end(), chunk.begin(), chunk.end());
  const Bytes end = PngChunk("IEND", {});
  file.insert(file.end(), end.begin(), end.end());
  return file;
}

Bytes Plte(size_t entries) {
  Bytes data(3 * entries);
  for (size_t i = 0; i < entries; ++i) {
    data[3 * i] = static_cast<uint8_t>(i);
    data[3 * i + 1] = static_cast<uint8_t>(255 - i);
    data[3 * i + 2] = 7;
  }
  return PngChunk("PLTE", data);
}

// A JPEG whose frame header says another size than its data holds.
Bytes JpegOfDeclaredSize(uint16_t width, uint16_t height) {
  Bytes jpeg = EncodeJpeg(16, 16, 3, SmoothRgb(16, 16));
  for (size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(width);
      break;
    }
  }
  return jpeg;
}

Bytes Concatenated(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Valid pictures of every format and flavour, to be cut short and damaged.
struct Source {
  std::string name;
  std::string extension;
  Bytes bytes;
  Outcome damage;  // what damaged bytes may give
};

std::vector<Source> Sources() {
  PngPicture interlaced = ColourPng(19, 11, PNG_COLOR_TYPE_RGB_ALPHA, 16);
  interlaced.interlaced = true;
  Bytes grey(24 * 16);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(i * 7);
  return {
      {"PngRgb", "png", EncodePng(ColourPng(40, 40, PNG_COLOR_TYPE_RGB, 8)), Outcome::Refused},
      {"PngPalette", "png", EncodePng(PalettePng(33, 9, 4, 16)), Outcome::Refused},
      {"PngInterlaced", "png", EncodePng(interlaced), Outcome::Refused},
      {"PngGrey16", "png", EncodePng(GreyPng(17, 5, 16)), Outcome::Refused},
      {"Jpeg", "jpg", EncodeJpeg(64, 64, 3, SmoothRgb(64, 64)), Outcome::RefusedOrWritten},
      {"JpegProgressive", "jpg", EncodeJpeg(32, 32, 3, SmoothRgb(32, 32), 90, true),
       Outcome::RefusedOrWritten},
      {"JpegGrey", "jpg", EncodeJpeg(24, 16, 1, grey), Outcome::RefusedOrWritten},
      {"Ppm", "ppm", NoisePpm(9, 7, 1), Outcome::RefusedOrWritten},
      {"Ppm16", "ppm", Concatenated(BytesOf("P6\n3 2\n65535\n"), NoiseBytes(36, 2)),
       Outcome::RefusedOrWritten},
      {"Pgm", "pgm", Concatenated(BytesOf("P5 5 3 255\n"), NoiseBytes(15, 3)),
       Outcome::RefusedOrWritten},
      {"Pbm", "pbm", Concatenated(BytesOf("P4\n13 3\n"), NoiseBytes(6, 4)),
       Outcome::RefusedOrWritten},
  };
}

// `count` offsets spread from 1 to size - 1, both ends included.
std::set<size_t> SpreadOffsets(size_t size, size_t count) {
  std::set<size_t> offsets;
  for (size_t i = 0; i < count; ++i) offsets.insert(1 + i * (size - 2) / (count - 1));
  return offsets;
}

void AddTruncations(std::vector<BadInput>& rows, const Source& source) {
  for (const size_t length : SpreadOffsets(source.bytes.size(), 12)) {
    const Bytes cut(source.bytes.begin(), source.bytes.begin() + static_cast<long>(length));
    // A JPEG whose data is whole and only its end marker is cut is read, with a notice.
    const bool onlyEndMarkerCut = source.extension == "jpg" && length + 2 >= source.bytes.size();
    rows.push_back({"Truncated" + source.name + "At" + std::to_string(length),
                    "cut." + source.extension, cut,
                    onlyEndMarkerCut ? Outcome::RefusedOrWritten : Outcome::Refused, ""});
  }
}

void AddCorruptions(std::vector<BadInput>& rows, const Source& source) {
  for (const size_t offset : SpreadOffsets(source.bytes.size() + 1, 12)) {
    Bytes damaged = source.bytes;
    damaged[offset - 1] ^= 0xFF;
    rows.push_back({"Corrupted" + source.name + "At" + std::to_string(offset - 1),
                    "damaged." + source.extension, damaged, source.damage, ""});
  }
}

std::vector<BadInput> BadInputs() {
  const Bytes pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const Bytes rgbRow = {0, 1, 2, 3, 4, 5, 6};  // filter byte and two pixels
  std::vector<BadInput> rows = {
      {"Empty", "empty.png", {}, Outcome::Refused, "empty file"},
      {"Random", "random.png", NoiseBytes(3000, 11), Outcome::Refused, UnknownFormatMessage()},
      {"RandomAfterPngSignature", "random.png", Concatenated(pngSignature, NoiseBytes(500, 12)),
       Outcome::Refused, ""},
      {"RandomAfterJpegStart", "random.jpg", Concatenated({0xFF, 0xD8, 0xFF}, NoiseBytes(500, 13)),
       Outcome::Refused, ""},
      {"RandomAfterPpmHeader", "random.ppm", Concatenated(BytesOf("P6 "), NoiseBytes(500, 14)),
       Outcome::Refused, ""},
      {"TextForPicture", "notes.png", BytesOf("This is no picture at all.\n"), Outcome::Refused,
       UnknownFormatMessage()},

      // Sizes whose products overflow 32 bits, and sizes beyond what a bitmap can hold.
      {"PnmWidthBeyond32Bits", "wide.ppm", BytesOf("P6 4294967296 1 255\n"), Outcome::Refused,
       "too large"},
      {"PnmPixelCountOf2To32", "square.pgm", BytesOf("P5 65536 65536 255\n"), Outcome::Refused,
       "above the limit"},
      {"PnmLargestSides", "largest.pbm", BytesOf("P4 2147483647 2147483647\n"), Outcome::Refused,
       "above the limit"},
      {"PngLargestSides", "largest.png", Png({Ihdr(0x7FFFFFFF, 0x7FFFFFFF, 8, 2), Idat(rgbRow)}),
       Outcome::Refused, ""},
      {"PngWidthBeyond31Bits", "wide.png", Png({Ihdr(0x80000000, 1, 8, 2), Idat(rgbRow)}),
       Outcome::Refused, ""},
      {"PngPixelCountOf2To32", "square.png", Png({Ihdr(65536, 65536, 8, 6), Idat(rgbRow)}),
       Outcome::Refused, "above the limit"},
      {"JpegLargestSides", "largest.jpg", JpegOfDeclaredSize(65535, 65535), Outcome::Refused, ""},
      {"JpegAboveThePixelLimit", "large.jpg", JpegOfDeclaredSize(65500, 65500), Outcome::Refused,
       "above the limit"},
      // Declares 20000 x 20000 pixels in a few bytes: refused before the pixels take memory.
      {"PngAboveThePixelLimit", "huge.png", Png({Ihdr(20000, 20000, 8, 6), Idat(rgbRow)}),
       Outcome::Refused, "above the limit of 268435456 pixels"},

      // Palettes longer than the bit depth can index.
      {"PngPaletteOf4For1Bit", "palette.png", Png({Ihdr(8, 1, 1, 3), Plte(4), Idat({0, 0xA5})}),
       Outcome::Refused, ""},
      {"PngPaletteOf17For4Bits", "palette.png", Png({Ihdr(2, 1, 4, 3), Plte(17), Idat({0, 0x12})}),
       Outcome::Refused, ""},
      {"PngPaletteOf257For8Bits", "palette.png",
       Png({Ihdr(1, 1, 8, 3), Plte(257), Idat({0, 0x00})}), Outcome::Refused, ""},
      {"PngPaletteWithoutPalette", "palette.png", Png({Ihdr(1, 1, 8, 3), Idat({0, 0x00})}),
       Outcome::Refused, ""},

      // A text chunk that claims 2 GiB in a file of a few bytes.
      {"PngTextChunkOf2GiB", "text.png",
       Concatenated(Concatenated(pngSignature, Ihdr(5, 3, 16, 2)),
                    {0x7F, 0xFF, 0xFF, 0xFF, 't', 'E', 'X', 't', 'N', 'D'}),
       Outcome::Refused, ""},
  };
  for (const Source& source : Sources()) {
    AddTruncations(rows, source);
    AddCorruptions(rows, source);
  }
  return rows;
}

std::string TextOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whatever the outcome, no sanitizer may have spoken.
::testing::AssertionResult NoSanitizerReport(const std::string& err) {
  for (const char* mark : {"Sanitizer", "runtime error:"})
    if (err.find(mark) != std::string::npos)
      return ::testing::AssertionFailure() << "sanitizer report:\n" << err;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsOneErrorLine(const std::string& err, const std::string& input,
                                          const std::string& cause) {
  const std::string start = "rasterexport: " + input + ": ";
  const bool oneLine = !err.empty() && err.back() == '\n' && err.find('\n') == err.size() - 1;
  if (!oneLine || err.rfind(start, 0) != 0 || err.size() == start.size() + 1 ||
      err.find(cause) == std::string::npos)
    return ::testing::AssertionFailure()
           << "expected one line '" << start << "<cause>'"
           << (cause.empty() ? "" : " saying '" + cause + "'") << ", got '" << err << "'";
  return ::testing::AssertionSuccess();
}

// Folders for one run: the input alone in its own, an empty one for the output, and an empty one
// for the program's anonymous temporary files.
struct RunFolders {
  TempFolder input, output, temporary;

  RunOptions Options() const {
    RunOptions options;
    options.environment = {"TMPDIR=" + temporary.Path()};
    return options;
  }
};

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, IsRefusedCleanly) {
  const BadInput& row = GetParam();
  const RunFolders folders;
  const std::string input = folders.input / row.file;
  WriteFile(input, row.bytes);

  const RunResult run = RunExporter({"-d", folders.output.Path(), input}, folders.Options());
  EXPECT_EQ(run.signal, 0) << run.err;
  EXPECT_TRUE(NoSanitizerReport(run.err));
  EXPECT_EQ(folders.input.Names(), std::vector<std::string>{row.file});
  EXPECT_TRUE(folders.temporary.Names().empty());

  if (row.outcome == Outcome::RefusedOrWritten && run.exitCode == 0) {
    // Damage the decoder could not see: then the file is whole and nothing else is there.
    const std::string written = std::filesystem::path(row.file).replace_extension(".ras");
    ASSERT_EQ(folders.output.Names(), std::vector<std::string>{written});
    const RasterReadResult read = ReadRaster(ReadFile(folders.output / written), true);
    EXPECT_TRUE(read.image.has_value()) << read.error;
    // Nothing said, or the one notice of a JPEG whose only damage is its missing end marker.
    if (!run.err.empty()) {
      EXPECT_TRUE(IsOneErrorLine(run.err, input, "JPEG picture without its end marker"));
    }
    return;
  }
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(run.err, input, row.cause));
  EXPECT_TRUE(folders.output.Names().empty());
}

std::string RowName(const ::testing::TestParamInfo<BadInput>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Matrix, BadInputTest, ::testing::ValuesIn(BadInputs()), RowName);

// A picture that is fine: the failures below are the output's alone.
Bytes GoodPicture() {
  return EncodePng(ColourPng(40, 40, PNG_COLOR_TYPE_RGB, 8));
}

TEST(UnwritableOutput, FullDeviceFailsAndLeavesNoTemporaryFile) {
  const RunFolders folders;
  const std::string input = folders.input / "good.png";
  WriteFile(input, GoodPicture());
  const RunResult run = RunExporter({"-o", "/dev/full", input}, folders.Options());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(NoSanitizerReport(run.err));
  EXPECT_TRUE(IsOneErrorLine(run.err, input, "/dev/full"));
  EXPECT_TRUE(IsOneErrorLine(run.err, input, "No space left on device"));
  EXPECT_EQ(folders.input.Names(), std::vector<std::string>{"good.png"});
  EXPECT_TRUE(folders.temporary.Names().empty());
}

constexpr int kCannotIsolate = 125;

// Runs the program with `folder` mounted read-only for it alone: a bind mount in a mount
// namespace of its own, which holds even for root, whom folder permissions do not stop. Exit
// status kCannotIsolate when this system does not allow that.
RunResult RunWithReadOnlyFolder(const std::string& folder, std::vector<std::string> arguments) {
  const std::string errPath = TempPath("stderr");
  arguments.insert(arguments.begin(), RASTEREXPORT_PROGRAM);
  std::vector<char*> argv;
  for (std::string& word : arguments) argv.push_back(word.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // Only system calls from here on: this is the child of a possibly threaded process.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      _exit(kCannotIsolate);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDWR);
    if (err < 0 || null < 0) _exit(kCannotIsolate);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  RunResult result;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.err = TextOf(errPath);
  std::remove(errPath.c_str());
  return result;
}

// Into a read-only folder given with -d, and beside an input that lies in one.
TEST(UnwritableOutput, ReadOnlyFolderFailsAndLeavesNothing) {
  const RunFolders folders;
  const std::string input = folders.input / "good.png";
  WriteFile(input, GoodPicture());
  struct Case {
    const char* what;
    std::string folder;
    std::vector<std::string> arguments;
    std::string named;  // what the line names: the input, or -d's folder, checked before reading
  };
  const Case cases[] = {
      {"-d into it",
       folders.output.Path(),
       {"-d", folders.output.Path(), input},
       "-d " + folders.output.Path()},
      {"beside the input", folders.input.Path(), {input}, input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult run = RunWithReadOnlyFolder(c.folder, c.arguments);
    if (run.exitCode == kCannotIsolate)
      GTEST_SKIP() << "cannot mount a folder read-only here (needs a mount namespace of its own)";
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(NoSanitizerReport(run.err));
    EXPECT_TRUE(IsOneErrorLine(run.err, c.named, "Read-only file system"));
    EXPECT_EQ(folders.input.Names(), std::vector<std::string>{"good.png"});
    EXPECT_TRUE(folders.output.Names().empty());
  }
}

}  // namespace
