// One input's export: reading the picture, running the filter, and getting the file to its target.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "host/app/loaded_module.h"
#include "host/progress.h"
#include "host/readers/picture_reader.h"
#include "tools/common/console.h"
#include "tools/common/memory_budget.h"
#include "tools/common/output_plan.h"
#include "tools/rasterexport/command_line.h"
#include "tools/rasterexport/raster_input.h"

using PlannedExport = PlannedOutput;

// The output of each input; inputs whose targets clash are told so in their `clash`.
std::vector<PlannedExport> PlanExports(const Options& options);

// What reading, writing and finishing count for in an export's progress, as their times went on
// the benchmark's pictures (PNG, JPEG and PNM) on the disk of a shared 15-processor VM: reading
// 36 to 73 % of the time, the filter 8 to 23 %, and the wait for the disk 16 to 51 %; without
// that wait (--no-sync) the naming alone, which is quick.
StageShares ExportShares(const Options& options);

// What reading an input hears and uses besides the picture's bytes: its progress, and the reader
// of raster files.
struct ReadHooks {
  std::function<void(uint64_t done, uint64_t total)> rowsRead;
  RasterReaderHook readRaster;
};

struct ExportSettings {
  const Options& options;
  const ExportModule& module;
  mode_t newFileMode;    // 0666 less the umask, read before any worker starts
  bool verboseToStderr;  // when standard output carries a picture
  MemoryBudget* budget;  // shared by the workers; null: none
  const RasterInput& rasterInput;
};

// `slot` is the worker's own slot, for its temporary files (temp_cleanup) and its calls into the
// modules (module_guard); `index` is the input's in the console. Throws ToolError.
InputReport RunExport(const ExportSettings& settings, const PlannedExport& job, size_t slot,
                      Console& console, size_t index);
