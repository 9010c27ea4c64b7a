// The binaries of the build: where the loader looks for their libraries, and how the ones that
// are installed are hardened. The build tree's bin/ and lib/ are laid out as the install is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/install/elf_file.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The paths of a list that CMake joined with '|', made canonical.
std::vector<std::string> PathsOf(const std::string& list) {
  std::vector<std::string> paths;
  for (size_t start = 0; start <= list.size();) {
    const size_t bar = std::min(list.find('|', start), list.size());
    paths.push_back(std::filesystem::canonical(list.substr(start, bar - start)).string());
    start = bar + 1;
  }
  return paths;
}

std::vector<std::string> ShippedFiles() {
  return PathsOf(RASTER_SHIPPED_FILES);
}

std::string Describe(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

TEST(SearchPathRules, EmptyAndRelativeEntriesAreUnsafe) {
  struct Case {
    std::vector<std::string> runpath, rpath;
    size_t unsafe;
  };
  const Case cases[] = {
      {{}, {}, 0},
      {{"$ORIGIN/../lib", "/usr/lib/x"}, {}, 0},
      {{"/build/host", ""}, {}, 1},  // CMake's build-tree RUNPATH used to end like this
      {{"", "", ""}, {}, 3},
      {{"lib"}, {"."}, 2},
      {{}, {"$ORIGIN", ""}, 1},
  };
  for (const Case& c : cases) {
    ElfFile file;
    file.runpath = c.runpath;
    file.rpath = c.rpath;
    EXPECT_EQ(UnsafeSearchPathEntries(file).size(), c.unsafe)
        << Describe(c.runpath) << " / " << Describe(c.rpath);
  }
}

TEST(HardeningRules, EachMissingPieceIsNamed) {
  ElfFile hardened;
  hardened.relro = hardened.bindNow = true;
  hardened.importedSymbols = {"__stack_chk_fail", "__printf_chk", "memcpy", "puts"};
  EXPECT_THAT(MissingHardening(hardened, true, true), IsEmpty());

  ElfFile plain;
  plain.importedSymbols = {"printf", "__cxa_throw"};
  EXPECT_THAT(MissingHardening(plain, true, false),
              ElementsAre("relro", "bind-now", "stack-protector", "fortify"));
  EXPECT_THAT(MissingHardening(plain, false, false),
              ElementsAre("relro", "bind-now", "stack-protector"));

  // Without formatted output a library may have nothing to check; a program always has.
  ElfFile quiet = hardened;
  quiet.importedSymbols = {"__stack_chk_fail", "memcpy"};
  EXPECT_THAT(MissingHardening(quiet, true, false), IsEmpty());
  EXPECT_THAT(MissingHardening(quiet, true, true), ElementsAre("fortify"));
}

// The loader reads an empty entry, or one that does not start with '/' or $ORIGIN, against the
// current folder: a library planted where someone runs the program would be loaded.
TEST(BuiltBinaries, SearchForLibrariesOnlyWhereTheirOwnPlaceDecides) {
  const std::vector<std::string> files = LinkedElfFilesUnder(RASTER_BUILD_FOLDER);
  for (const std::string& shipped : ShippedFiles())
    EXPECT_THAT(files, ::testing::Contains(shipped)) << "the walk of the build tree missed it";
  for (const std::string& path : files) {
    const std::vector<std::string> unsafe = UnsafeSearchPathEntries(*ReadElfFile(path));
    EXPECT_THAT(unsafe, IsEmpty()) << path << ": " << Describe(unsafe);
  }
}

// What is installed is what was built, RUNPATH included: nothing is rewritten at install.
TEST(BuiltBinaries, ThoseThatShipAreHardenedAndFindTheirLibrariesFromTheirOwnFolder) {
  const std::vector<std::string> programs = LinkedElfFilesUnder(RASTER_BUILD_BINDIR);
  std::vector<std::string> files = programs;
  for (const std::string& folder : PathsOf(RASTER_BUILD_LIBRARY_FOLDERS))
    for (const std::string& path : LinkedElfFilesUnder(folder)) files.push_back(path);
  EXPECT_EQ(files.size(), ShippedFiles().size()) << Describe(files);
  for (const std::string& path : files) {
    const ElfFile file = *ReadElfFile(path);
    const bool program = std::find(programs.begin(), programs.end(), path) != programs.end();
    const std::vector<std::string> missing = MissingHardening(file, RASTER_FORTIFIED, program);
    EXPECT_THAT(missing, IsEmpty()) << path << " lacks " << Describe(missing);
    EXPECT_THAT(file.rpath, IsEmpty()) << path;
    for (const std::string& entry : file.runpath)
      EXPECT_TRUE(entry.starts_with("$ORIGIN/")) << path << ": RUNPATH entry '" << entry << "'";
  }
}

}  // namespace
