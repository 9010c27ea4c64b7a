// What the loader and a hardening check see in an ELF file: its library search path, its
// relocation protection, and the symbols it takes from other objects.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

struct ElfFile {
  bool linked = false;  // an executable or a shared object, as opposed to an object file
  // DT_RUNPATH and DT_RPATH split at ':', empty entries kept.
  std::vector<std::string> runpath;
  std::vector<std::string> rpath;
  bool relro = false;    // a PT_GNU_RELRO segment
  bool bindNow = false;  // DF_BIND_NOW or DF_1_NOW: every relocation resolved at load
  std::set<std::string> importedSymbols;  // undefined dynamic symbols, without versions
};

// Nothing when `path` is not an ELF file; throws std::runtime_error when it is one that cannot be
// read.
std::optional<ElfFile> ReadElfFile(const std::string& path);

// Why the file's library search path could make the loader look somewhere that its folder does
// not decide (an empty entry is the current folder; so is the start of a relative one), one text
// per entry; none when every entry is absolute or starts at $ORIGIN.
std::vector<std::string> UnsafeSearchPathEntries(const ElfFile& file);

// What the file lacks of the hardening: "relro", "bind-now", "stack-protector", "fortify"; none
// when it has it all. Fortification shows only in calls to the checked forms of libc's functions,
// and only where the compiler had something to check: with `fortified`, a file lacks it when it
// shows not one checked call although it calls formatted output, or is a program (programs
// always call something that fortification covers: formatted output, longjmp, reads).
std::vector<std::string> MissingHardening(const ElfFile& file, bool fortified, bool program);

// Every file under `folder`, recursively, that is a linked ELF file, skipping CMake's own
// folders of objects and compiler checks.
std::vector<std::string> LinkedElfFilesUnder(const std::string& folder);
