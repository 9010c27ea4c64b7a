// A run over many inputs: workers as many as asked for and as the descriptor limit leaves room
// for, the cleanup after signals and the guard around modules installed before any starts, one
// console that prints every input's lines in input order, and the run's exit status.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "batch/console.h"

struct BatchSettings {
  unsigned jobs = 0;  // 0: one per processor it may use (UsableProcessors)
  bool drawProgress = false;
  StageShares shares = {};  // what each stage of an input counts for in the bar
  // Each worker keeps the pixel memory of its last picture for its next (PixelMemoryReuse): only
  // for work whose every memory reservation lets go of the kept memory it lends, as the picture
  // readers' do.
  bool keepPixelMemory = false;
};

// The work on input `index` by the worker with slot `slot` (its slot in temp_cleanup and
// module_guard): its report when it is done. Whatever it throws fails that input alone, with one
// line "PROGRAM: INPUT: cause".
using InputWork = std::function<InputReport(size_t index, size_t slot, Console& console)>;

// Does `work` for every input, then finishes standard output: kExitSuccess when every input was
// done, kExitFailure otherwise (also when standard output could not be written), with one line of
// the count of failures when there were several inputs.
int RunBatch(const std::vector<std::string>& inputs, const BatchSettings& settings,
             const InputWork& work);
