/*
 * Decodes the parts of an ELF file that decide how it is loaded, and judges them. ReadElfFile
 * checks the identification bytes and hands the open stream to the 32-bit or 64-bit form of Parse,
 * which fills an ElfFile from the headers and sections. UnsafeSearchPathEntries and
 * MissingHardening work on that struct alone and open nothing. LinkedElfFilesUnder returns paths
 * only, so a caller that wants the contents reads each file again. A file without the ELF magic
 * gives nullopt, a malformed one throws, and the folder walk lets that exception through.
 */
#include "install/elf_file.h"

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

// A leading, trailing or doubled colon yields an empty entry, and so does an empty text: "/a::/b:"
// becomes "/a", "", "/b", "". UnsafeSearchPathEntries depends on seeing these.
std::vector<std::string> SplitPath(const std::string& text) {
  std::vector<std::string> entries;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    // Without a further colon the length is npos - start, which substr cuts to what is left of the
    // text.
    entries.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return entries;
    start = colon + 1;
  }
}

// Reads one ELF class (32 or 64 bits) through its section and program headers, reading only the
// tables it needs: build trees hold files of hundreds of megabytes of debugging information.
template <class Ehdr, class Phdr, class Shdr, class Dyn, class Sym>
ElfFile Parse(std::ifstream& in, uint64_t fileSize, const std::string& path) {
  auto fail = [&](const char* what) { return std::runtime_error(path + ": " + what); };
  // The unnamed last parameter only tells the lambda which T to read.
  auto table = [&]<class T>(uint64_t offset, uint64_t count, T) {
    // Dividing the bytes left, instead of multiplying the count, cannot overflow, and it bounds
    // the allocation below by the file's size. With 100 bytes, offset 40 and entries of 24 bytes,
    // 60 / 24 allows 2 entries.
    if (offset > fileSize || count > (fileSize - offset) / sizeof(T))
      throw fail("a table lies outside the file");
    std::vector<T> items(count);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(items.data()), static_cast<std::streamsize>(count * sizeof(T)));
    if (!in) throw fail("cannot be read to the end of a table");
    return items;
  };

  const Ehdr header = table(0, 1, Ehdr{})[0];
  ElfFile file;
  // Position-independent programs are ET_DYN just as shared libraries are, so this cannot tell the
  // two apart; MissingHardening has to be told by its caller.
  file.linked = header.e_type == ET_EXEC || header.e_type == ET_DYN;
  // Must come before the size check: an object file normally has no program headers and gives
  // their size as 0.
  if (!file.linked) return file;
  if (header.e_phentsize != sizeof(Phdr) || header.e_shentsize != sizeof(Shdr))
    throw fail("headers of an unexpected size");

  for (const Phdr& segment : table(header.e_phoff, header.e_phnum, Phdr{}))
    if (segment.p_type == PT_GNU_RELRO) file.relro = true;

  const std::vector<Shdr> sections = table(header.e_shoff, header.e_shnum, Shdr{});
  // The string table that a section names by its link, and a name in it.
  auto stringsOf = [&](const Shdr& section) {
    if (section.sh_link >= sections.size()) throw fail("a section links to no section");
    const Shdr& strings = sections[section.sh_link];
    return table(strings.sh_offset, strings.sh_size, char{});
  };
  auto text = [&](const std::vector<char>& strings, uint64_t offset) {
    if (offset >= strings.size()) throw fail("a name lies outside its string table");
    // strnlen stops at the end of the table if the last name has no terminator.
    return std::string(strings.data() + offset,
                       strnlen(strings.data() + offset, strings.size() - offset));
  };
  for (const Shdr& section : sections) {
    if (section.sh_type == SHT_DYNAMIC) {
      const std::vector<char> strings = stringsOf(section);
      for (const Dyn& entry : table(section.sh_offset, section.sh_size / sizeof(Dyn), Dyn{})) {
        // DT_NULL ends the array; the section may hold spare entries after it.
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_RUNPATH) file.runpath = SplitPath(text(strings, entry.d_un.d_val));
        if (entry.d_tag == DT_RPATH) file.rpath = SplitPath(text(strings, entry.d_un.d_val));
        if (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW)) file.bindNow = true;
        if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NOW)) file.bindNow = true;
      }
    } else if (section.sh_type == SHT_DYNSYM) {
      const std::vector<char> strings = stringsOf(section);
      for (const Sym& symbol : table(section.sh_offset, section.sh_size / sizeof(Sym), Sym{}))
        if (symbol.st_shndx == SHN_UNDEF && symbol.st_name != 0)
          file.importedSymbols.insert(text(strings, symbol.st_name));
    }
  }
  return file;
}

// Formatted output, which fortification always replaces by its checked __NAME_chk form when it
// compiles the call with g++; glibc leaves it unchecked in C++ compiled by clang 14.
constexpr const char* kFormattedOutput[] = {"printf",   "fprintf", "vprintf",
                                            "vfprintf", "dprintf", "vdprintf"};

}  // namespace

std::optional<ElfFile> ReadElfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  char magic[EI_NIDENT] = {};
  in.read(magic, sizeof magic);
  // A file shorter than the identification bytes counts as not ELF, not as an error.
  if (in.gcount() != EI_NIDENT || std::memcmp(magic, ELFMAG, SELFMAG) != 0) return std::nullopt;
  if (magic[EI_DATA] != ELFDATA2LSB)
    throw std::runtime_error(path + ": not a little-endian ELF file");
  const uint64_t size = std::filesystem::file_size(path);
  if (magic[EI_CLASS] == ELFCLASS64)
    return Parse<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Dyn, Elf64_Sym>(in, size, path);
  return Parse<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Dyn, Elf32_Sym>(in, size, path);
}

std::vector<std::string> UnsafeSearchPathEntries(const ElfFile& file) {
  std::vector<std::string> unsafe;
  auto check = [&](const std::vector<std::string>& entries, const char* tag) {
    for (const std::string& entry : entries) {
      if (entry.empty())
        unsafe.push_back(std::string("an empty ") + tag + " entry");
      else if (entry[0] != '/' && !entry.starts_with("$ORIGIN"))
        unsafe.push_back(std::string("the relative ") + tag + " entry '" + entry + "'");
    }
  };
  check(file.runpath, "RUNPATH");
  check(file.rpath, "RPATH");
  return unsafe;
}

std::vector<std::string> MissingHardening(const ElfFile& file, bool fortified, bool program) {
  std::vector<std::string> missing;
  if (!file.relro) missing.push_back("relro");
  if (!file.bindNow) missing.push_back("bind-now");
  if (!file.importedSymbols.contains("__stack_chk_fail")) missing.push_back("stack-protector");
  if (fortified) {
    bool checked = false, unchecked = false;
    // The suffix matters: "__stack_chk_fail" contains "_chk" but does not end with it, so stack
    // protection is not taken for fortification.
    for (const std::string& symbol : file.importedSymbols)
      if (symbol.starts_with("__") && symbol.ends_with("_chk")) checked = true;
    for (const char* function : kFormattedOutput)
      if (file.importedSymbols.contains(function)) unchecked = true;
    // With `fortified`, a library importing only memcpy passes, one importing printf and no
    // checked form fails, and a program importing only memcpy fails.
    if (!checked && (unchecked || program)) missing.push_back("fortify");
  }
  return missing;
}

std::vector<std::string> LinkedElfFilesUnder(const std::string& folder) {
  std::vector<std::string> files;
  namespace fs = std::filesystem;
  for (auto entry = fs::recursive_directory_iterator(folder); entry != fs::end(entry); ++entry) {
    if (entry->is_directory() && entry->path().filename() == "CMakeFiles") {
      // Takes effect at the loop's next increment, which `continue` goes to.
      entry.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows links, so links need their own test; otherwise a library would be
    // listed once more for each link to it.
    if (!entry->is_regular_file() || entry->is_symlink()) continue;
    const std::optional<ElfFile> file = ReadElfFile(entry->path().string());
    if (file && file->linked) files.push_back(entry->path().string());
  }
  return files;
}
