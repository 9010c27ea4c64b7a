// elf_check: the checks of elf_tests, for trees that a test does not know of: a build made
// without presets, an installed and moved prefix, an unpacked package.
//
//   elf_check [--shipped] [--fortified] FOLDER...
//
// Every linked ELF file under each FOLDER must have no RUNPATH or RPATH entry that is empty or
// relative. With --shipped every entry must also start at $ORIGIN and the file must be hardened
// (with --fortified, fortification included); files in a folder named bin are programs. One line
// per fault; exit status 1 when there is any.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "install/elf_file.h"

int main(int argc, char** argv) {
  bool shipped = false, fortified = false;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--shipped") == 0)
      shipped = true;
    else if (std::strcmp(argv[i], "--fortified") == 0)
      fortified = true;
    else
      folders.emplace_back(argv[i]);
  }
  if (folders.empty()) {
    std::fprintf(stderr, "usage: elf_check [--shipped] [--fortified] FOLDER...\n");
    return 2;
  }

  size_t files = 0, faults = 0;
  auto fault = [&](const std::string& path, const std::string& what) {
    std::printf("elf_check: %s: %s\n", path.c_str(), what.c_str());
    ++faults;
  };
  try {
    for (const std::string& folder : folders) {
      for (const std::string& path : LinkedElfFilesUnder(folder)) {
        ++files;
        const ElfFile file = *ReadElfFile(path);
        for (const std::string& entry : UnsafeSearchPathEntries(file)) fault(path, entry);
        if (!shipped) continue;
        if (!file.rpath.empty()) fault(path, "an RPATH, which outranks LD_LIBRARY_PATH");
        for (const std::string& entry : file.runpath)
          if (!entry.starts_with("$ORIGIN/")) fault(path, "the RUNPATH entry '" + entry + "'");
        const bool program = std::filesystem::path(path).parent_path().filename() == "bin";
        for (const std::string& missing : MissingHardening(file, fortified, program))
          fault(path, "no " + missing);
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "elf_check: %s\n", error.what());
    return 1;
  }
  if (files == 0) {
    std::printf("elf_check: no linked ELF file found\n");
    return 1;
  }
  std::printf("elf_check: %zu files, %zu faults\n", files, faults);
  return faults == 0 ? 0 : 1;
}
