// Everything the program shows: the progress bar on standard error, and the messages of each
// input, printed in input order whatever order the exports finish in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/progress.h"

struct ConsoleLine {
  bool toStandardError = true;
  std::string text;
};

struct InputReport {
  bool written = false;
  std::vector<ConsoleLine> lines;
};

class Console {
 public:
  // The bar is drawn only when `drawProgress`; `inputs` is the number of inputs of the run.
  Console(bool drawProgress, size_t inputs);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Progress of the export of input `index`, as its indicator hears it from the filter.
  void Begin(size_t index, const std::string& name);
  void Progress(size_t index, unsigned percent);
  void End(size_t index);

  // Input `index` is done: its lines are printed as soon as every earlier input's are.
  void Report(size_t index, InputReport report);
  size_t FailureCount() const;
  // The errno value of the first line that could not be written to standard output, or 0.
  int StandardOutputError() const;

  // A status indicator for the export of one input, feeding this console; `name` as the bar is to
  // show it, quoted where it needs to be.
  Reference<XStatusIndicator> MakeIndicator(size_t index, const std::string& name);

 private:
  void Redraw(bool force);
  void ClearBar();
  std::string BarLine() const;

  const bool drawProgress_;
  const size_t inputs_;
  mutable std::mutex mutex_;
  std::vector<InputReport> reports_;
  std::vector<bool> reported_;
  size_t nextToPrint_ = 0;
  size_t finished_ = 0;
  size_t failures_ = 0;
  int standardOutputError_ = 0;
  // What the bar shows: the export that reported last.
  std::string currentName_;
  unsigned currentPercent_ = 0;
  bool barShown_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};
