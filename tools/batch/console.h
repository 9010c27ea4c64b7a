// Everything a program shows: the progress bar on standard error, and the messages of each
// input, printed in input order whatever order the inputs finish in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/status_indicator.h"

struct ConsoleLine {
  bool toStandardError = true;
  std::string text;
};

struct InputReport {
  bool written = false;
  std::vector<ConsoleLine> lines;
};

// The steps of the work on one input, each counted from 0 to 1: reading the picture, writing the
// output, and finishing it: the file made durable and given its name, or copied to a target that
// is not a regular file.
enum class Stage { Reading, Writing, Finishing };

// What each stage counts for in an input's progress, by the work it takes; they add up to 1.
struct StageShares {
  double reading = 0.5;
  double writing = 0.5;
  double finishing = 0;
};

struct ConsoleInput {
  std::string name;    // as given; quoted when it is shown
  uint64_t bytes = 0;  // its size, 0 when unknown (standard input, a pipe)
};

class Console {
 public:
  // The bar is drawn only when `drawProgress`.
  Console(bool drawProgress, std::vector<ConsoleInput> inputs, StageShares shares = {});
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Input `index` is being worked on.
  void Begin(size_t index);
  // `fraction` (0 to 1) of `stage` of input `index` is done; a stage never goes back.
  void Progress(size_t index, Stage stage, double fraction);

  // The terminal's size changed (SIGWINCH): the bar is drawn again to fit.
  void Resized();

  // Input `index` is done: its lines are printed as soon as every earlier input's are.
  void Report(size_t index, InputReport report);
  size_t FailureCount() const;

  // A status indicator for a module's work on one stage of an input, feeding this console; empty
  // when no bar is drawn.
  Reference<XStatusIndicator> MakeIndicator(size_t index, Stage stage);
  // The same for code that counts rows (ReadOptions::rowsRead): rows done of all rows.
  std::function<void(uint64_t done, uint64_t total)> RowsListener(size_t index, Stage stage);
  // The same for code that tells the fraction done (TempFile::CommitTo).
  std::function<void(double fraction)> FractionListener(size_t index, Stage stage);

 private:
  struct InputState {
    double weight = 1;  // its share of the batch's bar
    double stages[3] = {0, 0, 0};
  };

  void SetStage(size_t index, Stage stage, double fraction);
  void Redraw(bool force);
  void ClearBar();
  std::string BarLine() const;
  double InputFraction(size_t index) const;

  const bool drawProgress_;
  const std::vector<ConsoleInput> inputs_;
  const StageShares shares_;
  mutable std::mutex mutex_;
  std::vector<InputReport> reports_;
  std::vector<bool> reported_;
  size_t nextToPrint_ = 0;
  size_t finished_ = 0;
  size_t failures_ = 0;
  // What the bar shows: the batch's bytes and work done, and the inputs being worked on in the
  // order they were begun.
  std::vector<InputState> states_;
  uint64_t totalBytes_ = 0;
  double totalWeight_ = 0;
  double doneWeight_ = 0;
  std::vector<size_t> active_;
  bool barShown_ = false;
  size_t columns_ = 80;  // the terminal's width, as last measured
  std::chrono::steady_clock::time_point lastDraw_{};
};
