#include "core/modules.h"

#include <dlfcn.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "core/error.h"
#include "core/quote.h"

namespace raster_core {
namespace {

// The module folder from the library's folder, as the build lays them out (RasterTargets.cmake).
constexpr const char* kModuleFolderFromLibrary = RASTER_LIB_TO_MODULES;

// dlerror's text starts with the file's name, which the message has already.
std::string WithoutPathPrefix(std::string text, const std::string& path) {
  if (text.starts_with(path + ": ")) text.erase(0, path.size() + 2);
  return text;
}

[[noreturn]] void ModuleError(const std::string& line, int error = 0) {
  throw Error(Cause::Module, line, error);
}

// Every module file loaded in this process, by the path it was asked for. Never freed: a module
// stays loaded until the process ends, so that nothing it handed out outlives its code.
template <class Module>
const Module& LoadOnce(const std::string& path) {
  static std::mutex mutex;
  static auto* loaded = new std::map<std::string, std::unique_ptr<Module>>;
  const std::lock_guard lock(mutex);
  std::unique_ptr<Module>& module = (*loaded)[path];
  if (!module) {
    try {
      module = std::make_unique<Module>(path);
    } catch (...) {
      loaded->erase(path);
      throw;
    }
  }
  return *module;
}

std::string PathToLoad(const std::string& path, const char* fileName, std::string_view hint) {
  return path.empty() ? InstalledModule(fileName, hint) : path;
}

}  // namespace

LoadedModule::LoadedModule(std::string path, std::string_view kind,
                           std::initializer_list<const char*> entryPoints)
    : path_(std::move(path)) {
  // A name without a slash would be searched for in the library path; this one is a file.
  const std::string file = path_.find('/') == std::string::npos ? "./" + path_ : path_;
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    ModuleError(path_ + ": cannot load the " + std::string(kind) +
                " module: " + WithoutPathPrefix(why ? why : "unknown error", file));
  }
  for (const char* name : entryPoints) {
    void* address = dlsym(handle_, name);
    if (address == nullptr) {
      dlclose(handle_);
      handle_ = nullptr;
      ModuleError(path_ + ": not a raster " + std::string(kind) +
                  " module: it has no entry point " + name);
    }
    entries_.emplace_back(name, address);
  }
}

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* LoadedModule::Find(const char* name) const {
  for (const auto& [entryName, address] : entries_)
    if (entryName == name) return address;
  throw std::logic_error(std::string("entry point ") + name + " was not asked for at loading");
}

ExportModule::ExportModule(std::string path)
    : module_(std::move(path), "filter", {kGraphicExportSymbol, kGetVersionInfoSymbol}),
      export_(module_.EntryPoint<GraphicExportFunction>(kGraphicExportSymbol)),
      versionInfo_(module_.EntryPoint<GetVersionInfoFunction>(kGetVersionInfoSymbol)) {}

ImportModule::ImportModule(std::string path)
    : module_(std::move(path), "import", {kGraphicImportSymbol, kGetVersionInfoSymbol}),
      import_(module_.EntryPoint<GraphicImportFunction>(kGraphicImportSymbol)),
      versionInfo_(module_.EntryPoint<GetVersionInfoFunction>(kGetVersionInfoSymbol)) {}

void CallModule(const ModuleCall& aroundModule, std::string_view kind,
                const std::function<void()>& call) {
  const std::string failed = "the " + std::string(kind) + " module failed";
  const auto guarded = [&] {
    try {
      call();
    } catch (const std::bad_alloc& error) {
      throw Error(Cause::Memory, failed + ": " + error.what());
    } catch (const std::exception& error) {
      throw Error(Cause::Module, failed + ": " + error.what());
    } catch (...) {
      throw Error(Cause::Module, failed + " with an exception of unknown type");
    }
  };
  if (aroundModule)
    aroundModule(guarded);
  else
    guarded();
}

std::string ModuleFolder() {
  // The file this function is in, as the loader found it: the private module folder,
  // <prefix>/lib/rasterfilter/, is beside it in the build tree, laid out as the install is, and
  // wherever an installed tree was moved.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModuleFolder), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] != '/')
    ModuleError("cannot find the core library's own folder, where the modules are");
  const std::filesystem::path library(info.dli_fname);
  return (library.parent_path() / kModuleFolderFromLibrary).lexically_normal().string();
}

std::string InstalledModule(const char* fileName, std::string_view hint) {
  const std::string location = (std::filesystem::path(ModuleFolder()) / fileName).string();
  std::error_code error;
  if (std::filesystem::exists(location, error)) return location;
  std::string line = std::string(fileName) + ": not found in the module folder (looked for " +
                     QuoteName(location) + ")";
  if (!hint.empty()) line.append("; ").append(hint);
  ModuleError(line, ENOENT);
}

const ExportModule& LoadExportModule(const std::string& path, std::string_view hint) {
  return LoadOnce<ExportModule>(PathToLoad(path, kExportModuleName, hint));
}

const ImportModule& LoadImportModule(const std::string& path, std::string_view hint) {
  return LoadOnce<ImportModule>(PathToLoad(path, kImportModuleName, hint));
}

}  // namespace raster_core
