// The modules a program loads and what --version tells of them: the module file is the one named
// on the command line, or the one installed in the module folder, which the core finds beside
// itself.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "command_line/program.h"
#include "core/modules.h"
#include "delivery/standard_streams.h"
#include "filter/module_boundary.h"

using raster_core::ExportModule;
using raster_core::ImportModule;

// "PROGRAM VERSION" and the licence line, shown whether or not a module loads.
void PrintProgramVersion();
// Those lines, then the build record of the module at `path`.
void PrintVersion(const std::string& path, const VersionRecord* record);

// The module of type Module (ExportModule, ImportModule) at `path`, or the installed one when
// `path` is empty; an Error whose line ends in `hint` when that is not there.
template <class Module>
const Module& LoadModule(const std::string& path, const char* hint) {
  if constexpr (std::is_same_v<Module, ExportModule>)
    return raster_core::LoadExportModule(path, hint);
  else
    return raster_core::LoadImportModule(path, hint);
}

// How every program's run starts: --help printed, the module loaded from `given` or from the
// module folder, --version printed with its build record. Either the module to run with, or, with
// `status` set, the end of the run.
template <class Module>
const Module* StartRun(bool help, const std::string& helpText, bool version,
                       const std::optional<std::string>& given, int& status) {
  if (help) {
    PutStandardOutput(helpText);
    status = FinishStandardOutput(kExitSuccess);
    return nullptr;
  }
  const Module* module = nullptr;
  try {
    module = &LoadModule<Module>(given.value_or(std::string()), "use --module PATH");
  } catch (const Error& error) {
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
