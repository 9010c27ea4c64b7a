// One input's export: reading the picture, running the filter, and getting the file to its target.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "host/progress.h"
#include "tools/command_line.h"
#include "tools/console.h"
#include "tools/filter_module.h"
#include "tools/memory_budget.h"

struct PlannedExport {
  std::string input;
  std::string output;  // the target as the user would name it
  bool toStandardOutput = false;
};

// The output of each input, or the reasons why some cannot be planned: two inputs that would
// write the same file. Nothing is written when there is any.
struct Plan {
  std::vector<PlannedExport> exports;
  std::vector<std::string> conflicts;  // whole lines
};
Plan PlanExports(const Options& options);

struct ExportSettings {
  const Options& options;
  const FilterModule& module;
  mode_t newFileMode;    // 0666 less the umask, read before any worker starts
  bool verboseToStderr;  // when standard output carries a picture
  MemoryBudget* budget;  // shared by the workers; null: none
};

// `slot` is the worker's own slot, for its temporary files (temp_cleanup) and its calls into the
// module (module_guard).
InputReport RunExport(const ExportSettings& settings, const PlannedExport& job, size_t slot,
                      const Reference<XStatusIndicator>& indicator);
