/*
 * Prints the version lines through printf, with the program's own first so that they appear even
 * when the module has no build record.
 */
#include "command_line/modules.h"

#include <cstdio>

#include "core/quote.h"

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
  // A null pointer must not reach printf's %s, so a field left unset is shown as "(none)".
  auto text = [](const char* field) { return field != nullptr ? field : "(none)"; };
  std::printf("module %s: built %s %s, release %s, tree %s, build %s, platform %s\n", name.c_str(),
              text(record->buildDate), text(record->buildTime), text(record->releaseNumber),
              text(record->treeLabel), text(record->buildNumber), text(record->platformLabel));
}
