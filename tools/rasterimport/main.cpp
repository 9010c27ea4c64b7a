// rasterimport: writes raster files as PNG or PNM pictures through the import module.
#include <unistd.h>

#include <vector>

#include "batch/batch.h"
#include "batch/machine_limits.h"
#include "command_line/modules.h"
#include "command_line/program.h"
#include "core/delivery.h"
#include "core/memory_budget.h"
#include "delivery/output_target.h"
#include "rasterimport/command_line.h"
#include "rasterimport/import_job.h"

const char* const kProgramName = "rasterimport";

namespace {

int Run(int argc, char** argv) {
  const Options options = ParseCommandLine(argc, argv);
  int status = kExitSuccess;
  // A null module means there is nothing to import, and `status`, passed to StartRun, is then the
  // exit code.
  const ImportModule* module =
      StartRun<ImportModule>(options.help, options.help ? HelpText() : std::string(),
                             options.version, options.modulePath, status);
  if (module == nullptr) return status;

  CheckOutputFolder(options.directory);
  const std::vector<PlannedOutput> plan = PlanImports(options);
  raster_core::MemoryBudget budget(options.maxMemory.value_or(DefaultMemoryBudget()),
                                   raster_core::kProgramAllowance);
  // Holds references to `options` and the module and the address of `budget`, so all of them must
  // outlive the batch.
  const ImportSettings settings{options, *module, raster_core::NewFileMode(),
                                AnyToStandardOutput(plan), &budget};
  // The terminal test is on standard error, so redirecting standard output alone does not change
  // this flag.
  const BatchSettings batch{options.jobs, !options.quiet && isatty(STDERR_FILENO),
                            ImportShares(options)};
  return RunBatch(options.inputs, batch, [&](size_t index, size_t slot, Console& console) {
    // `plan` is indexed unchecked by the input's position, so it needs one entry for each of
    // `options.inputs`, in the same order.
    return RunImport({settings, plan[index], slot, console, index});
  });
}

}  // namespace

int main(int argc, char** argv) {
  return RunProgram(argc, argv, Run);
}
