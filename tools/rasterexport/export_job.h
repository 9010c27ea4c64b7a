// One input's export: reading the picture, and the core's export of it to its target.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "batch/console.h"
#include "command_line/modules.h"
#include "core/memory_budget.h"
#include "delivery/output_plan.h"
#include "rasterexport/command_line.h"

// The output of each input; inputs whose targets clash are told so in their `clash`.
std::vector<PlannedOutput> PlanExports(const Options& options);

// What reading, writing and finishing count for in an export's progress, as their times went on
// the benchmark's pictures (PNG, JPEG and PNM) on the disk of a shared 15-processor VM: reading
// 36 to 73 % of the time, the filter 8 to 23 %, and the wait for the disk 16 to 51 %; without
// that wait (--no-sync) the naming alone, which is quick.
StageShares ExportShares(const Options& options);

struct ExportSettings {
  const Options& options;
  const ExportModule& module;
  mode_t newFileMode;                 // 0666 less the umask, read before any worker starts
  bool verboseToStderr;               // when standard output carries a picture
  raster_core::MemoryBudget* budget;  // shared by the workers; null: none
};

// One input's export as a worker takes it: what travels with it from the batch to the core.
struct ExportTask {
  const ExportSettings& settings;
  const PlannedOutput& job;
  // The worker's own slot, for its temporary files (temp_names) and its calls into the modules
  // (module_guard).
  size_t slot;
  Console& console;
  size_t index;  // the input's in the console
};

// Throws Error.
InputReport RunExport(const ExportTask& task);
