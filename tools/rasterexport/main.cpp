// rasterexport: writes people's pictures as raster files through the filter module.
#include <unistd.h>

#include <vector>

#include "batch/batch.h"
#include "batch/machine_limits.h"
#include "command_line/modules.h"
#include "command_line/program.h"
#include "core/delivery.h"
#include "core/memory_budget.h"
#include "delivery/output_target.h"
#include "rasterexport/command_line.h"
#include "rasterexport/export_job.h"

const char* const kProgramName = "rasterexport";

namespace {

// Everything is prepared here, before RunBatch starts any export: a missing folder or a bad plan
// is met while nothing has been written.
int Run(int argc, char** argv) {
  const Options options = ParseCommandLine(argc, argv);
  int status = kExitSuccess;
  const ExportModule* module =
      StartRun<ExportModule>(options.help, options.help ? HelpText() : std::string(),
                             options.version, options.modulePath, status);
  // A null module means there is nothing to export, and `status`, which StartRun was handed, is
  // the exit status.
  if (module == nullptr) return status;

  CheckOutputFolder(options.directory);
  const std::vector<PlannedOutput> plan = PlanExports(options);
  raster_core::MemoryBudget budget(options.maxMemory.value_or(DefaultMemoryBudget()),
                                   raster_core::kProgramAllowance);
  // Holds references to `options` and `*module` and a pointer to `budget`, so all three must
  // outlive RunBatch below.
  const ExportSettings settings{options, *module, raster_core::NewFileMode(),
                                AnyToStandardOutput(plan), &budget};
  // Progress needs standard error to be a terminal, so a redirected log gets none even without -q.
  const BatchSettings batch{options.jobs, !options.quiet && isatty(STDERR_FILENO),
                            ExportShares(options), /*keepPixelMemory=*/true};
  // `index` counts through options.inputs and picks from `plan` too, so the plan must keep one
  // entry per input, in the same order.
  return RunBatch(options.inputs, batch, [&](size_t index, size_t slot, Console& console) {
    return RunExport({settings, plan[index], slot, console, index});
  });
}

}  // namespace

int main(int argc, char** argv) {
  return RunProgram(argc, argv, Run);
}
