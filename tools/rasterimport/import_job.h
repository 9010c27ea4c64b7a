// One input of rasterimport: the raster file read through the import module, and written as PNG
// or PNM to its target; or, with --info, told about in one line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "batch/console.h"
#include "command_line/modules.h"
#include "core/memory_budget.h"
#include "delivery/output_plan.h"
#include "rasterimport/command_line.h"

// The output of each input; inputs whose targets clash are told so in their `clash`.
std::vector<PlannedOutput> PlanImports(const Options& options);

// What reading, writing and finishing count for in an import's progress, as their times went on
// the benchmark's raster files on the disk of a shared 15-processor VM. The rows are written as
// they are read, so the two go together: with PNG's compression 95 % of the time or more, while
// for PNM the wait for the disk took 35 to 71 %. --info only reads.
StageShares ImportShares(const Options& options);

struct ImportSettings {
  const Options& options;
  const ImportModule& module;
  mode_t newFileMode;                 // 0666 less the umask, read before any worker starts
  bool verboseToStderr;               // when standard output carries a picture
  raster_core::MemoryBudget* budget;  // shared by the workers
};

// One input's import as a worker takes it: what travels with it from the batch to the core.
struct ImportTask {
  const ImportSettings& settings;
  const PlannedOutput& job;
  size_t slot;  // the worker's own slot in temp_cleanup and module_guard
  Console& console;
  size_t index;  // the input's in the console
};

// Throws Error.
InputReport RunImport(const ImportTask& task);
