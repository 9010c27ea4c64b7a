// The filter modules, loaded at run time: a module file in, its named entry points out. Each file
// is loaded once in a process, by whichever thread asks first, and stays loaded; where it is
// looked for is the host's to say, or the installed module folder, lib/rasterfilter/ beside the
// core library's own file (never the current folder, nor a relative path from the environment).
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/raster_filter.h"
#include "filter/raster_import.h"

namespace raster_core {

// One loaded module file. Throws Error (Cause::Module) when it cannot be loaded or lacks one of
// its entry points: one line that starts with the file's name.
class LoadedModule {
 public:
  // Loads the file at `path` and finds every one of `entryPoints` in it; `kind` ("filter",
  // "import") names the module in messages.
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

// Runs `call`, the call into a module: a host wraps it to watch the module (module_guard).
using ModuleCall = std::function<void(const std::function<void()>& call)>;

// Runs `call` through `aroundModule` (when there is one); what the module throws becomes an Error,
// "the KIND module failed: ..." (Cause::Module, or Cause::Memory for running out of memory).
void CallModule(const ModuleCall& aroundModule, std::string_view kind,
                const std::function<void()>& call);

// The installed module folder: lib/rasterfilter/ beside the core library, by its absolute path.
std::string ModuleFolder();

// `fileName` in the module folder, which must exist; otherwise an Error (Cause::Module, ENOENT)
// that ends in `hint` ("use --module PATH").
std::string InstalledModule(const char* fileName, std::string_view hint);

// The module at `path` (as given: a host's own choice), or with an empty path the installed one;
// loaded on first use and kept for the life of the process. Throws Error (Cause::Module).
const ExportModule& LoadExportModule(const std::string& path, std::string_view hint = {});
const ImportModule& LoadImportModule(const std::string& path, std::string_view hint = {});

}  // namespace raster_core
