// rasterimport: writes raster files as PNG or PNM pictures through the import module.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "tools/common/batch.h"
#include "tools/common/memory_budget.h"
#include "tools/common/modules.h"
#include "tools/common/output_file.h"
#include "tools/common/program.h"
#include "tools/rasterimport/command_line.h"
#include "tools/rasterimport/import_job.h"

const char* const kProgramName = "rasterimport";

namespace {

// What the program itself takes besides the pictures it reads: its code, its libraries, the
// workers' stacks. The budget lends the rest.
constexpr uint64_t kProgramAllowance = uint64_t{16} << 20;

int Run(int argc, char** argv) {
  const Options options = ParseCommandLine(argc, argv);
  if (options.help) {
    std::fputs(HelpText().c_str(), stdout);
    return FinishStandardOutput(kExitSuccess);
  }

  std::unique_ptr<ImportModule> module;
  try {
    module = LoadModule<ImportModule>(
        ModulePath(options.modulePath, kImportModuleName, "use --module PATH"));
  } catch (const ToolError& error) {
    if (options.version) PrintProgramVersion();
    ReportError(error);
    return FinishStandardOutput(kExitFailure);
  }
  if (options.version) {
    PrintVersion(module->Path(), module->VersionInfo());
    return FinishStandardOutput(kExitSuccess);
  }

  const std::vector<PlannedOutput> plan = PlanImports(options);
  MemoryBudget budget(options.maxMemory.value_or(DefaultMemoryBudget()), kProgramAllowance);
  const bool toStandardOutput = std::any_of(
      plan.begin(), plan.end(), [](const PlannedOutput& job) { return job.toStandardOutput; });
  const ImportSettings settings{options, *module, NewFileMode(), toStandardOutput, &budget};
  const BatchSettings batch{options.jobs, !options.quiet && isatty(STDERR_FILENO)};
  return RunBatch(options.inputs, batch, [&](size_t index, size_t slot, Console& console) {
    return RunImport(settings, plan[index], slot, console, index);
  });
}

}  // namespace

int main(int argc, char** argv) {
  return RunProgram(argc, argv, Run);
}
