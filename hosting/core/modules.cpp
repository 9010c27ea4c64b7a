#include "host/app/loaded_module.h"

#include <dlfcn.h>

namespace {

// dlerror's text starts with the file's name, which the message has already.
std::string WithoutPathPrefix(std::string text, const std::string& path) {
  if (text.starts_with(path + ": ")) text.erase(0, path.size() + 2);
  return text;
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
    throw ModuleLoadError(path_ + ": cannot load the " + std::string(kind) +
                          " module: " + WithoutPathPrefix(why ? why : "unknown error", file));
  }
  for (const char* name : entryPoints) {
    void* address = dlsym(handle_, name);
    if (address == nullptr) {
      dlclose(handle_);
      handle_ = nullptr;
      throw ModuleLoadError(path_ + ": not a raster " + std::string(kind) +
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
