#include "tools/common/modules.h"

#include <cstdio>
#include <filesystem>

#include "host/readers/quote.h"

namespace {

// The folder of the running program, from the kernel rather than argv[0], which may be anything.
std::filesystem::path ProgramFolder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    throw ToolError(std::string("cannot find the program's own folder: ") + error.message() +
                    " (use --module PATH)");
  return program.parent_path();
}

}  // namespace

std::string ModulePath(const std::optional<std::string>& given, const char* fileName,
                       const char* hint) {
  if (given) return *given;
  // The private module folder, <prefix>/lib/rasterfilter/ beside <prefix>/bin/, is found from the
  // program's own folder: in the build tree, laid out as the install is, and wherever an installed
  // tree was moved.
  const std::filesystem::path location =
      (ProgramFolder() / RASTER_MODULE_FOLDER / fileName).lexically_normal();
  std::error_code error;
  if (std::filesystem::exists(location, error)) return location.string();
  throw ToolError(std::string(fileName) + ": not found beside the program (looked for " +
                  location.string() + "); " + hint);
}

void PrintProgramVersion() {
  std::printf("%s %s\nlicence: %s\n", kProgramName, RASTER_VERSION, RASTER_LICENSE);
}

void PrintVersion(const std::string& path, const VersionRecord* record) {
  PrintProgramVersion();
  const std::string name = QuoteName(path);
  if (record == nullptr) {
    std::printf("module %s: no build record\n", name.c_str());
    return;
  }
  auto text = [](const char* field) { return field != nullptr ? field : "(none)"; };
  std::printf("module %s: built %s %s, release %s, tree %s, build %s, platform %s\n", name.c_str(),
              text(record->buildDate), text(record->buildTime), text(record->releaseNumber),
              text(record->treeLabel), text(record->buildNumber), text(record->platformLabel));
}
