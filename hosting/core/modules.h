// Loading a filter module at run time: a module file in, its named entry points out. Programs and
// bindings that host the modules share it; where a module is looked for is theirs to decide.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "filter/raster_filter.h"
#include "filter/raster_import.h"

// Why a module could not be used: one line that starts with the module file's name.
class ModuleLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One loaded module file, unloaded when the object goes.
class LoadedModule {
 public:
  // Loads the file at `path` and finds every one of `entryPoints` in it; `kind` ("filter",
  // "import") names the module in messages. Throws ModuleLoadError.
  LoadedModule(std::string path, std::string_view kind,
               std::initializer_list<const char*> entryPoints);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  const std::string& Path() const { return path_; }
  // The address of one of the entry points named at loading, as the function type it has.
  template <class Function>
  Function EntryPoint(const char* name) const {
    return reinterpret_cast<Function>(Find(name));
  }

 private:
  void* Find(const char* name) const;

  std::string path_;
  void* handle_ = nullptr;
  std::vector<std::pair<std::string, void*>> entries_;
};

// The export module: GraphicExport and GetVersionInfo.
class ExportModule {
 public:
  explicit ExportModule(std::string path);
  const std::string& Path() const { return module_.Path(); }
  bool Export(OzStream& stream, const Graphic& graphic, FilterConfigItem* configItem) const {
    return export_(stream, graphic, configItem);
  }
  const VersionRecord* VersionInfo() const { return versionInfo_(); }

 private:
  LoadedModule module_;
  GraphicExportFunction export_;
  GetVersionInfoFunction versionInfo_;
};

// The import module: GraphicImport and GetVersionInfo.
class ImportModule {
 public:
  explicit ImportModule(std::string path);
  const std::string& Path() const { return module_.Path(); }
  bool Import(IzStream& stream, Graphic& graphic, FilterConfigItem* configItem) const {
    return import_(stream, graphic, configItem);
  }
  const VersionRecord* VersionInfo() const { return versionInfo_(); }

 private:
  LoadedModule module_;
  GraphicImportFunction import_;
  GetVersionInfoFunction versionInfo_;
};
