#include "tools/filter_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace {

constexpr const char* kModuleName = "librasterfilter.so";

// The folder of the running program, from the kernel rather than argv[0], which may be anything.
std::filesystem::path ProgramFolder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    throw ModuleError(std::string("cannot find the program's own folder: ") + error.message() +
                      " (use --module PATH)");
  return program.parent_path();
}

// The private module folder, <prefix>/lib/rasterfilter/ beside <prefix>/bin/, is found from the
// program's own folder: in the build tree, laid out as the install is, and wherever an installed
// tree was moved.
std::vector<std::filesystem::path> DefaultLocations() {
  return {ProgramFolder() / RASTER_MODULE_FOLDER / kModuleName};
}

std::string WithoutPathPrefix(std::string text, const std::string& path) {
  if (text.starts_with(path + ": ")) text.erase(0, path.size() + 2);
  return text;
}

}  // namespace

FilterModule::FilterModule(const std::optional<std::string>& path) {
  if (path) {
    Open(*path);
    return;
  }
  std::string tried;
  for (const std::filesystem::path& location : DefaultLocations()) {
    std::error_code error;
    if (std::filesystem::exists(location, error)) {
      Open(location.lexically_normal().string());
      return;
    }
    tried += (tried.empty() ? "" : ", ") + location.lexically_normal().string();
  }
  throw ModuleError(std::string(kModuleName) + ": not found beside the program (looked for " +
                    tried + "); use --module PATH");
}

void FilterModule::Open(const std::string& path) {
  path_ = path;
  // A name without a slash would be searched for in the library path; this one is a file.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    throw ModuleError(path + ": cannot load the filter module: " +
                      WithoutPathPrefix(why ? why : "unknown error", file));
  }
  export_ = reinterpret_cast<GraphicExportFunction>(dlsym(handle_, kGraphicExportSymbol));
  versionInfo_ = reinterpret_cast<GetVersionInfoFunction>(dlsym(handle_, kGetVersionInfoSymbol));
  const char* missing = export_ == nullptr        ? kGraphicExportSymbol
                        : versionInfo_ == nullptr ? kGetVersionInfoSymbol
                                                  : nullptr;
  if (missing != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
    throw ModuleError(path + ": not a raster filter module: it has no entry point " + missing);
  }
}

FilterModule::~FilterModule() {
  if (handle_ != nullptr) dlclose(handle_);
}
