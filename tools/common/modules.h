// The modules a program loads and what --version tells of them: the module file is the one named
// on the command line, or the one installed in the program's module folder (RASTER_MODULE_FOLDER
// from the program's own folder).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "filter/module_boundary.h"
#include "host/app/loaded_module.h"
#include "tools/common/program.h"
#include "tools/common/standard_streams.h"

// `given` when there is one; otherwise `fileName` in the module folder, which must exist.
// Throws ToolError, ending in `hint` ("use --module PATH") when the file is not there.
std::string ModulePath(const std::optional<std::string>& given, const char* fileName,
                       const char* hint);

// The module of type Module (ExportModule, ImportModule) at `path`. Throws ToolError.
template <class Module>
std::unique_ptr<Module> LoadModule(const std::string& path) {
  try {
    return std::make_unique<Module>(path);
  } catch (const ModuleLoadError& error) {
    throw ToolError(error.what());
  }
}

// "PROGRAM VERSION" and the licence line, shown whether or not a module loads.
void PrintProgramVersion();
// Those lines, then the build record of the module at `path`.
void PrintVersion(const std::string& path, const VersionRecord* record);

// How every program's run starts: --help printed, the module loaded from `given` or as `fileName`
// from the module folder, --version printed with its build record. Either the module to run
// with, or, with `status` set, the end of the run.
template <class Module>
std::unique_ptr<Module> StartRun(bool help, const std::string& helpText, bool version,
                                 const std::optional<std::string>& given, const char* fileName,
                                 int& status) {
  if (help) {
    PutStandardOutput(helpText);
    status = FinishStandardOutput(kExitSuccess);
    return nullptr;
  }
  std::unique_ptr<Module> module;
  try {
    module = LoadModule<Module>(ModulePath(given, fileName, "use --module PATH"));
  } catch (const ToolError& error) {
    if (version) PrintProgramVersion();
    ReportError(error);
    status = FinishStandardOutput(kExitFailure);
    return nullptr;
  }
  if (!version) return module;
  PrintVersion(module->Path(), module->VersionInfo());
  status = FinishStandardOutput(kExitSuccess);
  return nullptr;
}
