// The module as a host sees it: loaded by name, exactly two entry points, C linkage.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "filter/raster_filter.h"
#include "support/fixtures.h"

namespace {

// Loads the filter as a shared library and calls it through the symbols it exports. LoadModule
// hands the handle to a unique_ptr that closes it at the end of the test, so function pointers and
// records obtained from the module may be used only while that Module lives.
struct ModuleCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
using Module = std::unique_ptr<void, ModuleCloser>;

// RTLD_NOW resolves every undefined symbol during the load, so a missing dependency gives a null
// handle here and not a failure at a later call.
Module LoadModule() {
  return Module(dlopen(RASTER_FILTER_MODULE, RTLD_NOW | RTLD_LOCAL));
}

TEST(Module, ExportsExactlyTheTwoEntryPoints) {
  const std::string command = "nm -D --defined-only '" + std::string(RASTER_FILTER_MODULE) + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> symbols;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    std::string text(line);
    const auto space = text.find_last_of(' ');
    // Takes the name after the last space and drops the newline: "0000 T GraphicExport" with its
    // newline has 21 characters and its last space at 6, which leaves 13.
    symbols.push_back(text.substr(space + 1, text.size() - space - 2));
  }
  ASSERT_EQ(pclose(pipe), 0);
  std::sort(symbols.begin(), symbols.end());
  EXPECT_EQ(symbols, (std::vector<std::string>{"GetVersionInfo", "GraphicExport"}));
}

TEST(Module, ExportsPictureThroughTheLoadedEntryPoint) {
  const Module module = LoadModule();
  ASSERT_TRUE(module) << dlerror();
  auto exportFunction =
      reinterpret_cast<GraphicExportFunction>(dlsym(module.get(), kGraphicExportSymbol));
  ASSERT_NE(exportFunction, nullptr);

  const Graphic graphic(AsymmetricPicture(8));
  MemoryBackend memory;
  OzStream stream(memory);
  EXPECT_TRUE(exportFunction(stream, graphic, nullptr));
  stream.Flush();
  EXPECT_EQ(memory.Bytes(), ExportPicture(graphic).bytes);

  MemoryBackend refusedBytes;
  OzStream refused(refusedBytes);
  EXPECT_FALSE(exportFunction(refused, Graphic(), nullptr));
  // A refused picture must not move the stream position, which shows even without a flush.
  EXPECT_EQ(refused.Tell(), 0u);
}

TEST(Module, BuildRecordIsConstantAndWellFormed) {
  const Module module = LoadModule();
  ASSERT_TRUE(module) << dlerror();
  auto versionInfo =
      reinterpret_cast<GetVersionInfoFunction>(dlsym(module.get(), kGetVersionInfoSymbol));
  ASSERT_NE(versionInfo, nullptr);
  const VersionRecord* record = versionInfo();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(versionInfo(), record);
  struct Field {
    const char* name;
    const char* text;
    const char* pattern;
  };
  // Each pattern must match the whole text. The day has no padding, so "Jan 5 2024" passes, while
  // the two spaces that __DATE__ puts before a one-digit day would fail.
  const Field fields[] = {
      {"buildTime", record->buildTime, "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"},
      {"buildDate", record->buildDate,
       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9][0-9]? [0-9]{4}"},
      {"releaseNumber", record->releaseNumber, "[0-9]+"},
      {"treeLabel", record->treeLabel, "[A-Za-z0-9-]+"},
      {"buildNumber", record->buildNumber, "[0-9]+"},
      {"platformLabel", record->platformLabel, "[A-Za-z0-9.]+"},
  };
  for (const auto& field : fields) {
    ASSERT_NE(field.text, nullptr) << field.name;
    EXPECT_TRUE(std::regex_match(field.text, std::regex(field.pattern)))
        << field.name << ": " << field.text;
  }
}

}  // namespace
