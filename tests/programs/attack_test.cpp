// The real rasterexport program under attack: closed descriptors, full standard output, hostile
// limits, signals and kills, replaced files of other owners, long and strange names, links, and
// modules that throw or exit. Whatever happens, a target is old or new, never partial, and no
// temporary file stays behind.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/foreign_pictures.h"
#include "support/picture_files.h"
#include "support/raster_reader.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int kNobody = 65534;

::testing::AssertionResult IsOneErrorLine(const std::string& err, const std::string& start,
                                          const std::string& cause) {
  const bool oneLine = !err.empty() && err.back() == '\n' && err.find('\n') == err.size() - 1;
  if (!oneLine || err.rfind(start, 0) != 0 || err.find(cause) == std::string::npos)
    return ::testing::AssertionFailure() << "expected one line '" << start << "...' saying '"
                                         << cause << "', got '" << err << "'";
  return ::testing::AssertionSuccess();
}

// Every name in `folder` is a finished raster file: no temporary file, hidden or not.
::testing::AssertionResult OnlyFinishedFiles(const TempFolder& folder) {
  for (const std::string& name : folder.Names()) {
    if (name.starts_with(".") || !name.ends_with(".ras"))
      return ::testing::AssertionFailure() << "left behind: " << name;
    const RasterReadResult read = ReadRaster(ReadFile(folder / name), true);
    if (!read.image) return ::testing::AssertionFailure() << name << ": " << read.error;
  }
  return ::testing::AssertionSuccess();
}

// Whether the program has a file of `folder` open that has no name yet, or a hidden name there.
bool IsWritingInto(pid_t pid, const TempFolder& folder) {
  for (const std::string& name : folder.Names())
    if (name.starts_with(".")) return true;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(folder.Path() + "/") && target.ends_with(" (deleted)"))
      return true;
  }
  return false;
}

// Waits until the running program writes into `folder`; false when it finished first.
bool WaitUntilWriting(RunningProgram& program, const TempFolder& folder) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (program.Running() && std::chrono::steady_clock::now() < until) {
    if (IsWritingInto(program.Pid(), folder)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

// A picture whose export takes a while: noise does not compress. Its folder goes when the test
// process ends, so that no run leaves its 18 MiB behind.
const std::string& BigPicture() {
  static const TempFolder folder;
  static const std::string path = [] {
    const std::string file = folder / "big.ppm";
    WriteFile(file, NoisePpm(2500, 2500, 11));
    return file;
  }();
  return path;
}

void ChangeOwner(const std::string& path, int user) {
  ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(user)), 0);
}

// "g3.pgm": built in steps, since g++ 12 warns falsely about the chained operator+.
std::string Numbered(const char* stem, uint32_t number, const char* extension) {
  std::string name = stem;
  name += std::to_string(number);
  name += extension;
  return name;
}

struct stat StatusOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

TEST(StandardOutput, AWriteErrorFailsTheRunWithOneLine) {
  const TempFolder folder;
  WriteFile(folder / "a.pgm", BytesOf("P2 2 1 255 7 9"));
  const std::vector<std::vector<std::string>> runs = {
      {"--help"}, {"--version"}, {"-v", "-o", folder / "a.ras", folder / "a.pgm"}};
  for (const auto& arguments : runs) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    RunOptions options;
    options.standardOutput = "/dev/full";
    const RunResult run = RunExporter(arguments, options);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "rasterexport: write error on standard output: No space left on device\n");
  }
  EXPECT_TRUE(ReadRaster(ReadFile(folder / "a.ras"), true).image);
}

TEST(MemoryBudget, APictureThatAloneNeedsMoreFailsAtOnce) {
  const TempFolder folder, out;
  struct Case {
    const char* file;
    Bytes bytes;
  };
  // Only headers: the pixels are never reached. Read whole, as compositing reads them; streamed,
  // they would need only a window of rows.
  const Case cases[] = {
      {"big.ppm", BytesOf("P6 4000 4000 255\n")},
      {"big.pgm", BytesOf("P5 8000 8000 255\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(folder / c.file, c.bytes);
    const RunResult run =
        RunExporter({"--max-memory=32M", "--background=white", "-d", out.Path(), folder / c.file});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex("rasterexport: .*: needs [0-9]+ bytes \\([0-9.]+ MiB\\) of memory; "
                            "--max-memory allows 33554432 bytes \\(32.00 MiB\\)\n")))
        << run.err;
  }
  EXPECT_TRUE(out.Names().empty());
  // The same pictures, whole, fit a budget that is large enough.
  WriteFile(folder / "fits.ppm", NoisePpm(400, 300, 2));
  EXPECT_EQ(RunExporter({"--max-memory=20M", "-d", out.Path(), folder / "fits.ppm"}).exitCode, 0);
}

TEST(MemoryBudget, SizesAreBytesOrPowersOf1024) {
  const TempFolder folder;
  WriteFile(folder / "a.pgm", BytesOf("P2 1 1 255 7"));
  for (const char* size : {"100000000", "64M", "1g", "1048576K"}) {
    const RunResult run =
        RunExporter({"-f", std::string("--max-memory=") + size, folder / "a.pgm"});
    EXPECT_EQ(run.exitCode, 0) << size << ": " << run.err;
  }
  for (const char* size :
       {"0", "", "-5", "12X", "1.5G", "5MB", "99999999999999999999G", "20000000000G"}) {
    const RunResult run = RunExporter({std::string("--max-memory=") + size, folder / "a.pgm"});
    EXPECT_EQ(run.exitCode, 2) << size;
    EXPECT_TRUE(IsOneErrorLine(run.err, "rasterexport: --max-memory takes a size", size)) << size;
  }
}

// The budget bounds the process as the system measures it, whatever the allocator would keep of
// what is freed: eight workers, which the budget lets hold two pictures at a time, keep no memory
// of those they are done with beyond what it lends, be it the bitmaps the host makes (PPM, PNG,
// raster files through the import module) or what a codec takes from malloc (lossless WebP's
// pixels). The bitmaps, of 4.8 MB, are blocks that a worker keeps for its next picture.
TEST(MemoryBudget, BoundsThePeakOfTheWholeProcess) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtimes take memory of their own";
  constexpr uint64_t kBudget = uint64_t{32} << 20;
  constexpr uint32_t kWidth = 1600, kHeight = 1000;
  const TempFolder folder;
  WriteFile(folder / "noise.ppm", NoisePpm(kWidth, kHeight, 3));
  WriteFile(folder / "colour.png", EncodePng(ColourPng(kWidth, kHeight, PNG_COLOR_TYPE_RGB, 8)));
  // cwebp reads a header of lines only.
  Bytes smooth =
      BytesOf("P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n");
  const Bytes rgb = SmoothRgb(kWidth, kHeight);
  smooth.insert(smooth.end(), rgb.begin(), rgb.end());
  WriteFile(folder / "smooth.ppm", smooth);
  RunIn(folder.Path(), "cwebp -quiet -lossless -z 0 smooth.ppm -o smooth.webp");
  ASSERT_EQ(RunExporter({"-q", "-o", folder / "noise.ras", folder / "noise.ppm"}).exitCode, 0);
  RunOptions measured;
  measured.measurePeakMemory = true;

  for (const std::string picture : {"noise.ppm", "colour.png", "noise.ras", "smooth.webp"}) {
    SCOPED_TRACE(picture);
    const TempFolder batch, out;
    std::vector<std::string> arguments = {"-q", "--no-sync", "-j", "8", "--max-memory=32M",
                                          "-d", out.Path()};
    const std::string extension = picture.substr(picture.find('.'));
    for (uint32_t i = 0; i < 24; ++i) {
      arguments.push_back(batch / Numbered("p", i, extension.c_str()));
      fs::create_hard_link(folder / picture, arguments.back());
    }
    const RunResult run = RunExporter(arguments, measured);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(out.Names().size(), 24u);
    EXPECT_LE(run.peakMemory, kBudget) << "peak of " << (run.peakMemory >> 20) << " MiB";
  }
}

// What an export reserves for `input` before it reads the pixels: a budget of 1 MiB, too small for
// anything, makes it tell the whole it needs, which is that budget and the reservation.
uint64_t Reserved(const std::string& input) {
  const RunResult run = RunExporter({"--max-memory=1M", "-o", "/dev/null", input});
  std::smatch need;
  if (!std::regex_search(run.err, need, std::regex("needs ([0-9]+) bytes")))
    throw std::runtime_error("no reservation told: " + run.err);
  return std::stoull(need[1].str()) - (uint64_t{1} << 20);
}

// An RLE8 BMP of `size` x `size` pixels, every one set by a run, whose palette of one entry does
// not cover the index 1 of its first pixel.
Bytes IndexPastItsPaletteBmp(uint32_t size) {
  Bytes row;
  for (uint32_t left = size; left != 0; left -= std::min(left, 255u))
    row.insert(row.end(), {static_cast<uint8_t>(std::min(left, 255u)), 0});
  row.insert(row.end(), {0, 0});
  Bytes rle = {1, 1, 0, 0};
  for (uint32_t y = 1; y < size; ++y) rle.insert(rle.end(), row.begin(), row.end());
  rle.insert(rle.end(), {0, 1});
  constexpr size_t kHeaders = 14 + 40 + 4;  // the file's and the picture's, and the palette
  Bytes bmp(kHeaders + rle.size(), 0);
  std::copy(rle.begin(), rle.end(), bmp.begin() + kHeaders);
  auto put = [&](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  bmp[0] = 'B', bmp[1] = 'M';
  put(2, static_cast<uint32_t>(bmp.size()));
  put(10, kHeaders);
  put(14, 40), put(18, size), put(22, size);
  bmp[26] = 1, bmp[28] = 8, bmp[30] = 1;  // planes, bits, RLE8
  put(34, static_cast<uint32_t>(rle.size()));
  put(46, 1);  // palette entries
  bmp[54] = 0x30, bmp[55] = 0x20, bmp[56] = 0x10;
  return bmp;
}

// `webp`'s image data after a VP8X chunk and an unknown chunk of `unknown` bytes.
Bytes AfterAnUnknownChunk(const Bytes& webp, uint32_t width, uint32_t height, uint32_t unknown) {
  Bytes file = BytesOf("RIFF....WEBPVP8X");
  auto put = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  put(10, 4), put(0, 4), put(width - 1, 3), put(height - 1, 3);
  file.insert(file.end(), {'U', 'N', 'K', 'N'});
  put(unknown, 4);
  file.resize(file.size() + unknown, 0x55);
  file.insert(file.end(), webp.begin() + 12, webp.end());
  const auto riff = static_cast<uint32_t>(file.size() - 8);
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
  return file;
}

// Reading a picture holds no more than the export reserved for it, beside what the program holds
// anyway (as a picture of one pixel shows): a palette grown past its highest index keeps its
// pixels, a chunk that the picture does not need is passed over, and the decoder's input is the
// buffer reserved for it.
TEST(MemoryBudget, ReadingHoldsNoMoreThanItReserved) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory and quarantine change the peaks";
  const TempFolder folder;
  WriteFile(folder / "one.pgm", BytesOf("P5 1 1 255\n\x80"));
  WriteFile(folder / "noise.ppm", NoisePpm(1500, 1500, 5));
  WriteFile(folder / "tiny.ppm", NoisePpm(4, 4, 6));
  RunIn(folder.Path(),
        "pnmtopng noise.ppm > noise.png && cwebp -quiet -lossless -z 0 noise.png -o noise.webp && "
        "pnmtopng tiny.ppm > tiny.png && cwebp -quiet -lossless tiny.png -o tiny.webp");
  WriteFile(folder / "index.bmp", IndexPastItsPaletteBmp(6000));
  WriteFile(folder / "chunk.webp",
            AfterAnUnknownChunk(ReadFile(folder / "tiny.webp"), 4, 4, 40 << 20));
  RunOptions measured;
  measured.measurePeakMemory = true;
  const RunResult one = RunExporter({"-q", "-o", "/dev/null", folder / "one.pgm"}, measured);
  ASSERT_EQ(one.exitCode, 0) << one.err;
  for (const char* name : {"index.bmp", "chunk.webp", "noise.webp"}) {
    SCOPED_TRACE(name);
    const uint64_t reserved = Reserved(folder / name);
    const RunResult run = RunExporter({"-q", "-o", "/dev/null", folder / name}, measured);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_LE(run.peakMemory / 1024, one.peakMemory / 1024 + reserved / 1024)
        << "reserved " << reserved / 1024 << " KiB; without a picture the program holds "
        << one.peakMemory / 1024 << " KiB";
  }
}

// Every signal that ends the program removes what it was writing, with unnamed files and with the
// named ones of file systems that have none, and the program dies of that signal.
TEST(Signals, EndTheProgramWithoutLeavingAFile) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE};
  for (const bool named : {false, true}) {
    for (const int signal : signals) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (named ? ", named file" : ", unnamed file"));
      bool interrupted = false;
      for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
        const TempFolder out;
        RunOptions options;
        options.withoutUnnamedFiles = named;
        options.limits = {{RLIMIT_CORE, 0}};
        RunningProgram program({"-q", "-d", out.Path(), BigPicture()}, options);
        if (!WaitUntilWriting(program, out)) continue;  // finished first; try again
        kill(program.Pid(), signal);
        const RunResult run = program.Finish();
        interrupted = run.signal == signal;
        if (!interrupted) {
          EXPECT_EQ(run.exitCode, 0) << run.err;  // the signal came after the end
          continue;
        }
        EXPECT_TRUE(OnlyFinishedFiles(out));
      }
      if (!interrupted) ADD_FAILURE() << "the export always finished before the signal came";
    }
  }
}

TEST(Signals, AFileSizeLimitIsAWriteError) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named file" : "unnamed file");
    const TempFolder out;
    RunOptions options;
    options.withoutUnnamedFiles = named;
    options.limits = {{RLIMIT_FSIZE, 100000}};
    const RunResult run = RunExporter({"-q", "-d", out.Path(), BigPicture()}, options);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(IsOneErrorLine(run.err, "rasterexport: " + BigPicture() + ": ", "File too large"));
    EXPECT_TRUE(out.Names().empty());
  }
}

// A kill cannot be caught: unnamed files are what keeps it from leaving anything but finished
// files, at whatever moment it comes.
TEST(Signals, AKilledBatchLeavesOnlyFinishedFiles) {
  const TempFolder in;
  std::vector<std::string> arguments = {"-q", "--no-sync", "-j", "4", "-d", ""};
  for (uint32_t i = 0; i < 12; ++i) {
    WriteFile(in / Numbered("n", i, ".ppm"), NoisePpm(900, 700, i));
    arguments.push_back(in / Numbered("n", i, ".ppm"));
  }
  for (int round = 0; round < 6; ++round) {
    const TempFolder out;
    arguments[5] = out.Path();
    RunningProgram program(arguments);
    if (WaitUntilWriting(program, out)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
      kill(program.Pid(), SIGKILL);
    }
    program.Finish();
    EXPECT_TRUE(OnlyFinishedFiles(out)) << "round " << round;
  }
}

// -f keeps the replaced file's mode, owner and group, and never gives wider permissions than it
// had: where the owner cannot be kept, members of the new group get only what everybody had.
TEST(Replacing, KeepsPermissionsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
  struct Case {
    const char* what;
    mode_t oldMode;
    int oldOwner;
    int runAs;  // -1: root
    bool named;
    mode_t newMode;
    int newOwner;
  };
  const Case cases[] = {
      {"private file of another user, by root", 0600, 4242, -1, false, 0600, 4242},
      {"group-readable file, by root, named file", 0640, 4242, -1, true, 0640, 4242},
      {"odd mode, by root", 0751, 0, -1, false, 0751, 0},
      {"root's 0640 file, by nobody", 0640, 0, kNobody, false, 0600, kNobody},
      {"root's 0664 file, by nobody", 0664, 0, kNobody, false, 0644, kNobody},
      {"root's 0604 file, by nobody, named file", 0604, 0, kNobody, true, 0604, kNobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempFolder folder;
    ASSERT_EQ(chmod(folder.Path().c_str(), 0777), 0);
    WriteFile(folder / "a.pgm", BytesOf("P2 2 1 255 7 9"));
    ASSERT_EQ(chmod((folder / "a.pgm").c_str(), 0644), 0);
    const std::string target = folder / "a.ras";
    WriteFile(target, BytesOf("old"));
    ChangeOwner(target, c.oldOwner);
    ASSERT_EQ(chmod(target.c_str(), c.oldMode), 0);
    ASSERT_EQ(link(target.c_str(), (folder / "other-link").c_str()), 0);

    RunOptions options;
    options.user = c.runAs;
    options.withoutUnnamedFiles = c.named;
    const RunResult run = RunExporter({"-f", folder / "a.pgm"}, options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const struct stat status = StatusOf(target);
    EXPECT_EQ(status.st_mode & 07777, c.newMode);
    EXPECT_EQ(status.st_uid, static_cast<uid_t>(c.newOwner));
    EXPECT_EQ(status.st_gid, static_cast<gid_t>(c.newOwner));
    EXPECT_TRUE(ReadRaster(ReadFile(target), true).image);
    // Replacing renames a new file into place: the other link keeps the old contents.
    EXPECT_EQ(ReadFile(folder / "other-link"), BytesOf("old"));
    EXPECT_EQ(StatusOf(target).st_nlink, 1u);
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"a.pgm", "a.ras", "other-link"}));
  }
}

// Names up to the longest a folder holds are written, whatever the temporary file's name is.
TEST(Names, TheLongestNamesAreWritten) {
  for (const bool named : {false, true})
    for (const size_t length : {size_t{200}, size_t{248}, size_t{252}, size_t{255}}) {
      SCOPED_TRACE(std::to_string(length) + (named ? ", named file" : ", unnamed file"));
      const TempFolder in, out;
      const std::string stem(length - 4, 'n');
      WriteFile(in / (stem + ".pgm"), BytesOf("P2 1 1 255 7"));
      RunOptions options;
      options.withoutUnnamedFiles = named;
      const RunResult run = RunExporter({"-d", out.Path(), in / (stem + ".pgm")}, options);
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(out.Names(), std::vector<std::string>{stem + ".ras"});
    }
}

TEST(Names, MessagesNameTheTargetNotItsFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const TempFolder in, out;  // the output folder is root's: nobody can look in but not write
  ASSERT_EQ(chmod(in.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(out.Path().c_str(), 0755), 0);
  WriteFile(in / "a.pgm", BytesOf("P2 1 1 255 7"));
  ASSERT_EQ(chmod((in / "a.pgm").c_str(), 0644), 0);
  for (const bool named : {false, true}) {
    RunOptions options;
    options.user = kNobody;
    options.withoutUnnamedFiles = named;
    const RunResult run = RunExporter({"-o", out / "a.ras", in / "a.pgm"}, options);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(IsOneErrorLine(run.err, "rasterexport: " + in / "a.pgm" + ": ",
                               "cannot write " + out / "a.ras" + ": Permission denied"));
  }
}

TEST(Names, AreQuotedInMessages) {
  const TempFolder folder;
  const std::string missing = folder / "a\nb.png";
  const RunResult run = RunExporter({missing});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err,
            "rasterexport: '" + folder.Path() + "/a'$'\\n''b.png': No such file or directory\n");
}

// Two outputs that are one file through a link would lose one picture: both fail, each naming
// the other, and the file stays as it was.
TEST(Links, TargetsThatResolveToOneFileClash) {
  const TempFolder folder;
  WriteFile(folder / "p.ppm", NoisePpm(4, 4, 1));
  WriteFile(folder / "q.ppm", NoisePpm(4, 4, 2));
  WriteFile(folder / "q.ras", BytesOf("old"));
  ASSERT_EQ(symlink("q.ras", (folder / "p.ras").c_str()), 0);
  const RunResult run = RunExporter({"-q", "-f", folder / "p.ppm", folder / "q.ppm"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "rasterexport: " + folder / "p.ppm" + ": would write " + folder / "p.ras" +
                         " (the same file as " + folder / "q.ras" + "), as " + folder / "q.ppm" +
                         " would too; neither is written\nrasterexport: " + folder / "q.ppm" +
                         ": would write " + folder / "q.ras" + " (the same file as " +
                         folder / "p.ras" + "), as " + folder / "p.ppm" +
                         " would too; neither is written\nrasterexport: 2 of 2 inputs failed\n");
  EXPECT_EQ(ReadFile(folder / "q.ras"), BytesOf("old"));
  EXPECT_TRUE(S_ISLNK(StatusOf(folder / "p.ras").st_mode));
}

// A worker that cannot start is done without; with no thread at all the run cannot be made safe
// against signals and fails with one line.
TEST(Limits, FewerThreadsThanAskedForStillWriteEverything) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs threads of its own";
  const TempFolder in, out;
  ASSERT_EQ(chmod(out.Path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(in.Path().c_str(), 0755), 0);
  std::vector<std::string> arguments = {"-q", "-j", "16", "-d", out.Path()};
  for (int i = 0; i < 20; ++i) {
    const std::string input = in / Numbered("g", i, ".pgm");
    WriteFile(input, BytesOf("P2 2 1 255 7 " + std::to_string(i)));
    ASSERT_EQ(chmod(input.c_str(), 0644), 0);
    arguments.push_back(input);
  }
  RunOptions options;
  // A user of its own: the limit counts every process and thread of the user, and other tests,
  // here or in other test runs on the machine, run programs as nobody at the same time.
  options.user = static_cast<int>(3000000 + getpid() % 100000);
  // Processes and threads of the user: the program and its signal thread, nothing more.
  options.limits = {{RLIMIT_NPROC, 2}};
  RunResult run = RunExporter(arguments, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(out.Names().size(), 20u);

  const TempFolder none;
  ASSERT_EQ(chmod(none.Path().c_str(), 0777), 0);
  arguments[4] = none.Path();
  options.limits = {{RLIMIT_NPROC, 1}};
  run = RunExporter(arguments, options);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(IsOneErrorLine(run.err, "rasterexport: cannot start the thread", "Resource"));
  EXPECT_TRUE(none.Names().empty());
}

TEST(Limits, LittleAddressSpaceStillWritesEverything) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs more address space";
  const TempFolder in, out;
  std::vector<std::string> arguments = {"-q", "-j", "16", "-d", out.Path()};
  for (uint32_t i = 0; i < 24; ++i) {
    WriteFile(in / Numbered("c", i, ".png"),
              EncodePng(ColourPng(300, 200 + i, PNG_COLOR_TYPE_RGB, 8)));
    arguments.push_back(in / Numbered("c", i, ".png"));
  }
  RunOptions options;
  options.limits = {{RLIMIT_AS, uint64_t{300000} << 10}};
  const RunResult run = RunExporter(arguments, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(out.Names().size(), 24u);
  EXPECT_TRUE(OnlyFinishedFiles(out));
}

TEST(Modules, AModuleThatThrowsFailsEachInputAlone) {
  const TempFolder in, out;
  std::vector<std::string> arguments = {"-j", "1", "--module", FAKE_THROW_MODULE, "-d", out.Path()};
  for (int i = 0; i < 3; ++i) {
    WriteFile(in / Numbered("g", i, ".pgm"), BytesOf("P2 1 1 255 7"));
    arguments.push_back(in / Numbered("g", i, ".pgm"));
  }
  const RunResult run = RunExporter(arguments);
  EXPECT_EQ(run.exitCode, 1);
  std::string expected;
  for (size_t i = 6; i < arguments.size(); ++i)
    expected += "rasterexport: " + arguments[i] +
                ": the filter module failed with an exception of unknown type\n";
  EXPECT_EQ(run.err, expected + "rasterexport: 3 of 3 inputs failed\n");
  EXPECT_TRUE(out.Names().empty());
}

// exit(0) inside the module would end the run as if all were well.
TEST(Modules, AModuleThatExitsFailsTheRun) {
  const TempFolder in;
  for (const bool named : {false, true})
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(std::string("-j ") + jobs + (named ? ", named file" : ""));
      const TempFolder out;
      std::vector<std::string> arguments = {"-q", "-j",      jobs, "--module", FAKE_EXIT_MODULE,
                                            "-d", out.Path()};
      for (int i = 0; i < 4; ++i) {
        const std::string input = in / Numbered("g", i, ".pgm");
        WriteFile(input, BytesOf("P2 1 1 255 7"));
        arguments.push_back(input);
      }
      RunOptions options;
      options.withoutUnnamedFiles = named;
      const RunResult run = RunExporter(arguments, options);
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_TRUE(std::regex_search(
          run.err,
          std::regex("^rasterexport: .*/g[0-3]\\.pgm: the filter module ended the program\n")))
          << run.err;
      EXPECT_TRUE(out.Names().empty());
    }
}

}  // namespace
