// The installed tree as a user gets it: installed once for each test by `cmake --install`, then
// moved, so that everything is seen at a place it was not installed to.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/picture_files.h"
#include "tests/cli/run_program.h"
#include "tests/install/elf_file.h"
#include "tests/support/fixtures.h"
#include "tests/support/raster_reader.h"

// POSIX leaves it to the program to declare this; RunCommand copies the test's own environment
// from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;

// exitCode stays -1 when the command could not be started or was ended by a signal, so a
// comparison with 0 fails in these cases too.
struct Ran {
  int exitCode = -1;
  std::string out, err;
};

// A file that cannot be opened reads as empty text, without an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `argv` (looked up in PATH) in `folder`, with `extra` NAME=VALUE settings added to the
// environment, its output captured.
Ran RunCommand(const std::vector<std::string>& argv, const std::string& folder = "",
               const std::vector<std::string>& extra = {}) {
  // The extra settings go before the inherited ones: where a name occurs twice, glibc's getenv
  // returns the first, so a PYTHONPATH given here wins over the caller's.
  std::vector<std::string> words = argv, environment = extra;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> args, envp;
  // Pointers are taken only once both vectors are complete, since growing a vector moves its
  // strings and would leave the pointers dangling. Both arrays must end with a null pointer.
  for (std::string& word : words) args.push_back(word.data());
  for (std::string& entry : environment) envp.push_back(entry.data());
  args.push_back(nullptr);
  envp.push_back(nullptr);

  const std::string out = TempPath("out"), err = TempPath("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its standard input meets the end of file at once instead of waiting on
  // the test's.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Files rather than pipes: nobody has to read while the command runs, and it cannot block on a
  // full pipe.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so the output files are opened before the
  // folder changes.
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, 0 for success, and does not report through
  // errno.
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Ran ran;
  int status = 0;
  if (spawned == 0) {
    // A signal may interrupt the wait before the child has ended; then it is simply taken up
    // again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) ran.exitCode = WEXITSTATUS(status);
  } else {
    ran.err = argv[0] + ": cannot be run";
  }
  // Appending keeps the message set above when the command could not be run. The output files may
  // not exist then: ReadText gives empty text and fs::remove returns false without throwing.
  ran.out += ReadText(out);
  ran.err += ReadText(err);
  fs::remove(out);
  fs::remove(err);
  return ran;
}

// Every option that --help lists: "-o", "--output", ...
std::set<std::string> HelpOptions(const std::string& help) {
  std::set<std::string> options;
  // The capture is as short as possible, so it stops at the two spaces before the description, and
  // options mentioned there are not picked up. "  -o, --output FILE  as --help says" captures "-o,
  // --output FILE", from which the second expression takes "-o" and "--output".
  const std::regex optionLine("^ +(-.*?)(  |$)");
  const std::regex option("--?[A-Za-z0-9][A-Za-z0-9-]*");
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, optionLine)) continue;
    // The regex iterator keeps iterators into the string it searches, so the names need a variable
    // that outlives the loop.
    const std::string names = match[1];
    for (auto it = std::sregex_iterator(names.begin(), names.end(), option);
         it != std::sregex_iterator(); ++it)
      options.insert(it->str());
  }
  return options;
}

// After SetUp, prefix_ is the moved tree and nothing is left at the place given to cmake, so a
// file that still relies on that place fails its test. The tests put their scratch files in
// folder_, beside the prefix and not in it, so that walks over prefix_ meet installed files only.
class InstalledTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string installed = folder_ / "installed";
    // As by someone whose umask lets the group write, as many a builder's does.
    const mode_t umaskBefore = umask(002);
    // The child inherits the umask set just above.
    const Ran install =
        RunCommand({CMAKE_COMMAND_PATH, "--install", RASTER_BUILD_FOLDER, "--prefix", installed});
    // Restored before the assertion, which returns from SetUp on failure and would leave the
    // changed umask in force for the whole process.
    umask(umaskBefore);
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test runs on a
    // half-installed tree.
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    prefix_ = folder_ / "moved";
    // Both names lie in the same folder, so this is a plain rename and not a copy between file
    // systems.
    fs::rename(installed, prefix_);
  }

  std::string Path(const std::string& relative) const { return prefix_ + "/" + relative; }
  std::string Program(const std::string& name = "rasterexport") const {
    return Path(INSTALL_BINDIR "/" + name);
  }
  // The exit code is dropped here: a program that does not start gives empty help, which
  // ExpectManualPageOfHelp notices by asking for at least ten options.
  std::string Help(const std::string& name) const {
    return RunCommand({Program(name), "--help"}).out;
  }

  // Defined only when manual pages are built; its one caller stands under the same condition, so
  // the bare declaration does no harm otherwise.
  void ExpectManualPageOfHelp(const std::string& program) const;
  void ExpectCompletionOfHelp(const std::string& program) const;

  TempFolder folder_;
  std::string prefix_;
};

TEST_F(InstalledTree, HoldsProgramsModulesLibraryAndWhatHostsBuildWith) {
  for (const std::string& file : {
         Program(), Path(INSTALL_LIBDIR "/" HOST_LIBRARY_FILE),
             Path(INSTALL_LIBDIR "/" HOST_LIBRARY_SONAME), Path(INSTALL_LIBDIR "/librasterhost.so"),
             Path(INSTALL_LIBDIR "/" CORE_LIBRARY_FILE),
             Path(INSTALL_LIBDIR "/" CORE_LIBRARY_SONAME), Path(INSTALL_LIBDIR "/librastercore.so"),
             Path(INSTALL_MODULEDIR "/" FILTER_MODULE_FILE),
             Path(INSTALL_CMAKEDIR "/rasterfilterConfig.cmake"),
             Path(INSTALL_CMAKEDIR "/rasterfilterConfigVersion.cmake"),
             Path(INSTALL_CMAKEDIR "/rasterfilterTargets.cmake"),
             Path(INSTALL_PKGCONFIGDIR "/rasterfilter.pc"),
             Path(INSTALL_COMPLETIONDIR "/rasterexport"), Path(INSTALL_DOCDIR "/LICENSE"),
             Program("rasterimport"), Path(INSTALL_MODULEDIR "/" IMPORT_MODULE_FILE),
             Path(INSTALL_COMPLETIONDIR "/rasterimport"),
#if RASTER_MANUALS
             Path(INSTALL_MANDIR "/man1/rasterexport.1"),
             Path(INSTALL_MANDIR "/man1/rasterimport.1"),
#endif
#if RASTER_PYTHON_PACKAGE
             Path(INSTALL_PYTHON_PACKAGEDIR "/" PYTHON_EXTENSION_FILE),
             Path(INSTALL_PYTHON_PACKAGEDIR "/__init__.py"),
#endif
       })
    EXPECT_TRUE(Exists(file)) << file;
  // The modules have a folder of their own, out of the loader's way.
  EXPECT_FALSE(Exists(Path(INSTALL_LIBDIR "/" FILTER_MODULE_FILE)));
  EXPECT_FALSE(Exists(Path(INSTALL_LIBDIR "/" IMPORT_MODULE_FILE)));

  // The headers are the public folder of the source tree and the core's C API beside them, and
  // nothing else.
  auto headersUnder = [](const std::string& root) {
    // Names are taken relative to the root, which makes the sets from the source tree and from the
    // installed tree comparable.
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), root).string());
    return names;
  };
  const std::set<std::string> headers = headersUnder(Path(INSTALL_INCLUDEDIR));
  // Read from the source tree, so a new header in the public folder needs no change here; only
  // headers that come from elsewhere are named in the insert below.
  std::set<std::string> expected = headersUnder(RASTER_SOURCE_FOLDER "/include");
  expected.insert({"raster.h", "raster_version.h", "finish.h"});
  EXPECT_EQ(headers, expected);
  // The equality above would still hold if a header vanished from the source tree and the install
  // alike. Naming these headers catches that.
  EXPECT_THAT(headers,
              IsSupersetOf({"host/api.h", "host/imaging.h", "host/progress.h", "host/stream.h",
                            "filter/raster_filter.h", "filter/raster_format.h"}));

  // Nothing but binaries' debugging information may remember where the tree was built or
  // installed: the rest finds its place from its own.
  for (const auto& entry : fs::recursive_directory_iterator(prefix_)) {
    // An ELF file of any kind gives a non-empty optional and is skipped; everything else is
    // searched as text.
    if (!entry.is_regular_file() || ReadElfFile(entry.path())) continue;
    const std::string text = ReadText(entry.path());
    EXPECT_EQ(text.find(RASTER_BUILD_FOLDER), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(folder_ / "installed"), std::string::npos) << entry.path();
  }
}

// Whatever the umask of the install (SetUp's lets the group write), its folders are rwxr-xr-x and
// its files writable by their owner alone: the module folder among them, whose code the programs
// load.
TEST_F(InstalledTree, FoldersAndFilesAreWritableByTheirOwnerAlone) {
  // This is 0755. Folders must match it exactly, while files are only tested for the two write
  // bits, so 0755 programs and 0644 data both pass. Without explicit permissions the umask 002
  // would give folders 0775 and files 0664, and both would be reported.
  constexpr fs::perms kFolder = fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec;
  constexpr fs::perms kWritableByOthers = fs::perms::group_write | fs::perms::others_write;
  std::vector<std::string> wrong;
  auto check = [&](const fs::path& path) {
    // symlink_status looks at the link itself, whose own mode bits mean nothing on Linux. A target
    // inside the tree gets its own turn in the walk.
    const fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) return;
    const fs::perms perms = status.permissions();
    if (fs::is_directory(status) ? perms != kFolder
                                 : (perms & kWritableByOthers) != fs::perms::none)
      wrong.push_back(path.string());
  };
  // The recursive iterator yields what is in the prefix but not the prefix itself.
  check(prefix_);
  for (const auto& entry : fs::recursive_directory_iterator(prefix_)) check(entry.path());
  EXPECT_THAT(wrong, IsEmpty());
}

TEST_F(InstalledTree, MovedProgramsRunThroughTheirOwnModules) {
  WriteFile(folder_ / "a.pgm", BytesOf("P2 3 1 255 7 9 11"));
  const Ran run = RunCommand({Program(), folder_ / "a.pgm"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // No output was named, so the raster file is expected beside the input, with its extension
  // replaced.
  const RasterReadResult read = ReadRaster(ReadFile(folder_ / "a.ras"), true);
  ASSERT_TRUE(read.image) << read.error;
  EXPECT_EQ(read.image->header.width, 3u);

  // And back: the raster file as PNM, the pixels it was made of.
  const Ran back =
      RunCommand({Program("rasterimport"), "-o", folder_ / "b.pgm", folder_ / "a.ras"});
  ASSERT_EQ(back.exitCode, 0) << back.err;
  // The input was plain text (P2) and the result is binary (P5), so the files differ although the
  // pixels are the same: 7, 9 and 11 are the bytes 07, 09 and 0b.
  EXPECT_EQ(ReadFile(folder_ / "b.pgm"), BytesOf("P5\n3 1\n255\n\x07\x09\x0b"));

  const struct {
    const char* program;
    const char* module;
  } programs[] = {{"rasterexport", FILTER_MODULE_FILE}, {"rasterimport", IMPORT_MODULE_FILE}};
  for (const auto& [program, module] : programs) {
    const Ran version = RunCommand({Program(program), "--version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_NE(version.out.find("licence: MIT\n"), std::string::npos) << version.out;
    // The full path in the moved tree is part of the text looked for, so a program that had loaded
    // the build tree's module would fail here.
    EXPECT_NE(version.out.find("module " + Path(INSTALL_MODULEDIR "/") + module + ":"),
              std::string::npos)
        << version.out;
  }
}

#if RASTER_PYTHON_PACKAGE
// Python finds the package where the install put it, and the package the export module beside it.
TEST_F(InstalledTree, MovedPythonPackageWritesThroughItsOwnModule) {
  // With -c, the argument after the code is sys.argv[1], the file to write. The module's path is
  // the only thing the script prints, and the test compares the whole output with it.
  const std::string code = R"(
import sys
from PIL import Image
import rasterfilter
Image.new("L", (3, 1), 9).save(sys.argv[1])
print(rasterfilter.module_info()["path"]))";
  const std::string out = folder_ / "python.ras";
  // The second setting keeps Python from writing __pycache__ folders into the installed tree.
  std::vector<std::string> environment = {"PYTHONPATH=" + Path(INSTALL_PYTHONDIR),
                                          "PYTHONDONTWRITEBYTECODE=1"};
  // Under the sanitizers, their runtime, which Python is built without.
  if (*PYTHON_PRELOAD != '\0')
    environment.insert(environment.end(), {std::string("LD_PRELOAD=") + PYTHON_PRELOAD,
                                           "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
  const Ran ran = RunCommand({PYTHON_EXECUTABLE, "-c", code, out}, "", environment);
  ASSERT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(ran.out, Path(INSTALL_MODULEDIR "/" FILTER_MODULE_FILE) + "\n");
  const RasterReadResult read = ReadRaster(ReadFile(out), true);
  ASSERT_TRUE(read.image) << read.error;
  EXPECT_EQ(read.image->header.width, 3u);
  EXPECT_EQ(read.image->header.depth, 8u);
  // One row of three pixels of grey 9, the size and value that the script gave to Image.new.
  EXPECT_EQ(CompareRows(ShownColours(*read.image), {std::vector<Rgba>(3, Rgba(9, 9, 9))}), "");
}
#endif

// The loaders of the frameworks, in the frameworks' folders under the prefix, find the core library
// of their own tree, however far their folders lie from it.
TEST_F(InstalledTree, MovedLoadersFindTheCoreOfTheirTree) {
  const std::string list = LOADER_FILES;
  // An empty list has to be caught first: the loop below would take it for one empty name and test
  // the prefix itself.
  if (list.empty()) GTEST_SKIP() << "no loader was built";
  for (size_t start = 0; start <= list.size();) {
    // A missing bar is clamped to the end of the list, and the step past it ends the loop. For
    // "a|bc", start goes 0, 2, 5, giving "a" and "bc", and 5 is beyond the size of 4.
    const size_t bar = std::min(list.find('|', start), list.size());
    const std::string loader = Path(list.substr(start, bar - start));
    start = bar + 1;
    SCOPED_TRACE(loader);
    ASSERT_TRUE(Exists(loader));
    const Ran listed = RunCommand({"ldd", loader});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // ldd prints "NAME => PATH (ADDRESS)", so the path runs from the arrow to the next space. For
    // a library it cannot find it prints "not found", which leaves "not" here and fails the
    // comparison below.
    const std::string arrow = CORE_LIBRARY_SONAME " => ";
    const size_t at = listed.out.find(arrow);
    ASSERT_NE(at, std::string::npos) << listed.out;
    const size_t from = at + arrow.size();
    const std::string found = listed.out.substr(from, listed.out.find(' ', from) - from);
    std::error_code error;
    // Compares the files and not their spelling, since a path found through $ORIGIN may contain
    // "..". With the error code, a missing file gives false instead of an exception.
    EXPECT_TRUE(fs::equivalent(found, Path(INSTALL_LIBDIR "/" CORE_LIBRARY_SONAME), error))
        << listed.out;
  }
}

// A library planted in the folder where someone runs a program must never be loaded, from the
// build tree or from an installed tree: every binary finds its libraries from its own place.
TEST_F(InstalledTree, BinariesAreHardenedAndNeverLoadLibrariesFromTheCurrentFolder) {
  size_t binaries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(prefix_)) {
    // Links are passed over so that a library is checked and counted once, not again under each of
    // its names.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const std::optional<ElfFile> file = ReadElfFile(entry.path());
    if (!file) continue;
    ++binaries;
    // Programs are told from libraries by their folder; MissingHardening is stricter with
    // programs.
    const bool program = entry.path().parent_path() == Path(INSTALL_BINDIR);
    EXPECT_THAT(MissingHardening(*file, RASTER_FORTIFIED, program), IsEmpty()) << entry.path();
    for (const std::string& place : file->runpath)
      EXPECT_TRUE(place.starts_with("$ORIGIN/")) << entry.path() << ": " << place;
  }
  // Without this, a walk that met no binary at all would pass every check above.
  EXPECT_GE(binaries, 3u);

  // The files planted here bear the names of libraries and modules but are no ELF files. If the
  // current folder were searched, the loader would stop at one of them and the program would not
  // exit with 0.
  const std::string trap = folder_ / "trap";
  fs::create_directory(trap);
  for (const char* library : {"libpng16.so.16", "libjpeg.so.62", "libstdc++.so.6", "libc.so.6",
                              HOST_LIBRARY_SONAME, FILTER_MODULE_FILE})
    WriteFile(trap + "/" + library, BytesOf("not a library"));
  WriteFile(trap + "/" IMPORT_MODULE_FILE, BytesOf("not a module"));
  WriteFile(trap + "/a.pgm", BytesOf("P2 1 1 255 7"));
  // The installed program and the one in the build tree run in the same trap, since each has its
  // own RUNPATH.
  for (const std::string& program : {Program(), std::string(RASTEREXPORT_PROGRAM)}) {
    const Ran run = RunCommand({program, "-f", "a.pgm"}, trap);
    EXPECT_EQ(run.exitCode, 0) << program << ": " << run.err;
  }
  // Has to follow the loop above: a.ras is what the rasterexport runs left in the trap folder.
  for (const std::string& program : {Program("rasterimport"), std::string(RASTERIMPORT_PROGRAM)}) {
    const Ran run = RunCommand({program, "-f", "a.ras"}, trap);
    EXPECT_EQ(run.exitCode, 0) << program << ": " << run.err;
  }
}

TEST_F(InstalledTree, PkgConfigFileFindsTheMovedTree) {
  // Where pkg-config is not installed, RunCommand reports -1 and the test is skipped rather than
  // failed.
  if (RunCommand({"pkg-config", "--version"}).exitCode != 0) GTEST_SKIP() << "no pkg-config here";
  // pkg-config searches this folder before its default ones, so a copy of the package installed on
  // the system does not get in the way.
  const std::vector<std::string> environment = {"PKG_CONFIG_PATH=" + Path(INSTALL_PKGCONFIGDIR)};
  auto ask = [&](const std::string& question) {
    const Ran ran = RunCommand({"pkg-config", question, "rasterfilter"}, "", environment);
    EXPECT_EQ(ran.exitCode, 0) << question << ": " << ran.err;
    // Cuts the trailing spaces and newline. If nothing else was printed, find_last_not_of gives
    // npos, npos + 1 is 0, and the answer is empty.
    return ran.out.substr(0, ran.out.find_last_not_of(" \n") + 1);
  };
  // The paths may be spelt differently, with ".." for instance, so the folders themselves are
  // compared. A path that does not exist gives false.
  auto same = [](const std::string& a, const std::string& b) {
    std::error_code error;
    return fs::equivalent(a, b, error);
  };
  EXPECT_EQ(ask("--modversion"), RASTER_VERSION);
  // <rasterfilter/raster.h> from the include folder, the C++ headers from theirs; the libraries
  // found at run time where they are, with no flag of a language standard.
  auto words = [](const std::string& text) {
    std::vector<std::string> list;
    std::istringstream in(text);
    for (std::string word; in >> word;) list.push_back(word);
    return list;
  };
  const std::vector<std::string> cflags = words(ask("--cflags")), libs = words(ask("--libs"));
  // An assertion, since the lines below index into the list. The exact count also shows that no
  // further flag, such as one for a language standard, has slipped in.
  ASSERT_EQ(cflags.size(), 2u) << ask("--cflags");
  EXPECT_TRUE(cflags[0].starts_with("-I") &&
              same(cflags[0].substr(2), Path(INSTALL_CORE_INCLUDEDIR)))
      << cflags[0];
  EXPECT_TRUE(cflags[1].starts_with("-I") && same(cflags[1].substr(2), Path(INSTALL_INCLUDEDIR)))
      << cflags[1];
  ASSERT_EQ(libs.size(), 4u) << ask("--libs");
  EXPECT_TRUE(libs[0].starts_with("-L") && same(libs[0].substr(2), Path(INSTALL_LIBDIR)))
      << libs[0];
  // The linker option and the folder form one word; the prefix is cut off to compare the folder
  // alone.
  const std::string rpath = "-Wl,-rpath,";
  EXPECT_TRUE(libs[1].starts_with(rpath) &&
              same(libs[1].substr(rpath.size()), Path(INSTALL_LIBDIR)))
      << libs[1];
  EXPECT_EQ(libs[2], "-lrastercore");
  EXPECT_EQ(libs[3], "-lrasterhost");
  EXPECT_TRUE(same(ask("--variable=moduledir"), Path(INSTALL_MODULEDIR)));
}

#if RASTER_MANUALS
TEST_F(InstalledTree, ManualPagesShowEveryOptionOfHelp) {
  for (const std::string program : {"rasterexport", "rasterimport"}) {
    // Names the program in failures reported from inside the shared check.
    SCOPED_TRACE(program);
    ExpectManualPageOfHelp(program);
  }
}

void InstalledTree::ExpectManualPageOfHelp(const std::string& program) const {
  std::string page = ReadText(Path(INSTALL_MANDIR "/man1/" + program + ".1"));
  // Roff's font changes and escaped hyphens, as the page's reader sees the text.
  page = std::regex_replace(page, std::regex(R"(\\f[A-Z]|\\[/,&])"), "");
  // With the step above, "\fB\-\-help\fR" first becomes "\-\-help" and then "--help", the form in
  // which HelpOptions gives it.
  page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
  const std::set<std::string> options = HelpOptions(Help(program));
  // Guards the loop below, which would pass without checking anything if the help were empty.
  EXPECT_GE(options.size(), 10u);
  // The characters around the match keep "-o" from being found inside "--output", where a hyphen
  // precedes it and a letter follows. Option names hold only letters, digits and hyphens, so they
  // need no escaping in the expression.
  for (const std::string& option : options)
    EXPECT_TRUE(std::regex_search(page, std::regex("(^|[^-A-Za-z])" + option + "([^-A-Za-z]|$)")))
        << option;
  EXPECT_NE(page.find(RASTER_VERSION), std::string::npos);
  EXPECT_NE(page.find("MIT"), std::string::npos);
  // The program's own sections, from its include file beside its sources.
  for (const char* section : {".SH \"EXIT STATUS\"\n", ".SH \"SEE ALSO\"\n"})
    EXPECT_NE(page.find(section), std::string::npos) << section;
}
#endif

TEST_F(InstalledTree, CompletionOffersEveryOptionOfHelpAndFoldersAfterDashD) {
  for (const std::string program : {"rasterexport", "rasterimport"}) {
    SCOPED_TRACE(program);
    ExpectCompletionOfHelp(program);
  }
}

void InstalledTree::ExpectCompletionOfHelp(const std::string& program) const {
  // Each program gets a folder with exactly one file and one subfolder, so the offers can be
  // compared as whole sets and folders told from files.
  const std::string work = folder_ / ("work-" + program);
  fs::create_directories(work + "/pictures");
  WriteFile(work + "/a.png", {});
  // Loads the installed completion as bash would and prints what it offers for the words given,
  // the last being the one under the cursor.
  const std::string complete = R"(
    source "$1"; program=$2; shift 2
    registered=$(complete -p "$program") || exit 1
    function=${registered#*-F }; function=${function%% *}
    COMP_WORDS=("$program" "$@"); COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
    "$function" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}")";
  auto offered = [&](std::vector<std::string> words) {
    // The second "bash" becomes $0 of the script, which makes the completion file $1. The words
    // are taken by value because this prefix is inserted into them.
    words.insert(words.begin(), {"bash", "-c", complete, "bash",
                                 Path(INSTALL_COMPLETIONDIR "/" + program), program});
    const Ran ran = RunCommand(words, work);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    std::set<std::string> offers;
    std::istringstream lines(ran.out);
    // With nothing to offer, printf still prints one empty line, which must not count as an offer.
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) offers.insert(line);
    return offers;
  };
  const std::set<std::string> options = HelpOptions(Help(program));
  std::set<std::string> longOptions;
  for (const std::string& option : options)
    if (option.starts_with("--")) longOptions.insert(option);

  // Equality works in both directions: an option missing from the completion fails, and so does
  // one that the help does not list.
  EXPECT_EQ(offered({"-"}), options);
  EXPECT_EQ(offered({"--"}), longOptions);
  EXPECT_EQ(offered({"-d", ""}), std::set<std::string>{"pictures"});
  // bash breaks words at '=', so "--directory=" reaches a completion as these three words.
  EXPECT_EQ(offered({"--directory", "=", ""}), std::set<std::string>{"pictures"});
  EXPECT_EQ(offered({"-j", ""}), std::set<std::string>{});
  EXPECT_EQ(offered({"-f", ""}), (std::set<std::string>{"a.png", "pictures"}));
  // After "--" a hyphen no longer starts an option, and no file in the work folder begins with
  // one, so nothing is left to offer.
  EXPECT_EQ(offered({"--", "-"}), std::set<std::string>{});
  if (program == "rasterexport") {
    EXPECT_EQ(offered({"--type", "=", ""}), (std::set<std::string>{"rle", "standard"}));
  }
  if (program == "rasterimport") {
    EXPECT_EQ(offered({"--to", ""}), (std::set<std::string>{"png", "pnm"}));
  }
}

}  // namespace
