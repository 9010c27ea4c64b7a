// The import module as a host sees it: loaded by name, exactly two entry points, and a build record
// made from the same settings as the export module's.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filter/raster_filter.h"
#include "support/import_support.h"

namespace {

std::vector<std::string> DefinedDynamicSymbols(const char* module) {
  const std::string command = "nm -D --defined-only '" + std::string(module) + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<std::string> symbols;
  if (pipe == nullptr) return symbols;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    std::string text(line);
    const auto space = text.find_last_of(' ');
    symbols.push_back(text.substr(space + 1, text.size() - space - 2));
  }
  pclose(pipe);
  std::sort(symbols.begin(), symbols.end());
  return symbols;
}

TEST(ImportModule, ExportsExactlyTheTwoEntryPoints) {
  EXPECT_EQ(DefinedDynamicSymbols(RASTER_IMPORT_MODULE),
            (std::vector<std::string>{"GetVersionInfo", "GraphicImport"}));
}

TEST(ImportModule, IsFoundByItsNameBesideTheExportModule) {
  const std::string path = RASTER_IMPORT_MODULE;
  EXPECT_EQ(path.substr(path.rfind('/') + 1), kImportModuleName);
  const std::string exportPath = RASTER_FILTER_MODULE;
  EXPECT_EQ(path.substr(0, path.rfind('/')), exportPath.substr(0, exportPath.rfind('/')));
}

TEST(ImportModule, BuildRecordHasTheExportModulesSettings) {
  void* exporter = dlopen(RASTER_FILTER_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(exporter, nullptr) << dlerror();
  const auto exportVersion =
      reinterpret_cast<GetVersionInfoFunction>(dlsym(exporter, kGetVersionInfoSymbol));
  ASSERT_NE(exportVersion, nullptr);
  const VersionRecord* theirs = exportVersion();
  const VersionRecord* ours = ImportVersionEntry()();
  ASSERT_NE(ours, nullptr);
  EXPECT_NE(ours, theirs);
  EXPECT_EQ(ImportVersionEntry()(), ours);
  EXPECT_STREQ(ours->releaseNumber, theirs->releaseNumber);
  EXPECT_STREQ(ours->treeLabel, theirs->treeLabel);
  EXPECT_STREQ(ours->buildNumber, theirs->buildNumber);
  EXPECT_STREQ(ours->platformLabel, theirs->platformLabel);
  // Made by the same code: the same forms of time and date.
  EXPECT_EQ(std::strlen(ours->buildTime), 8u);
  EXPECT_EQ(std::strlen(ours->buildDate) <= 11 && std::strlen(ours->buildDate) >= 10, true);
  dlclose(exporter);
}

}  // namespace
