// Which file each input of a run is written to, settled before anything is read: and which
// inputs clash, because their targets are one file, however they are named.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct PlannedOutput {
  std::string input;
  std::string output;  // the target as the user would name it; empty when the input names no file
  bool toStandardOutput = false;
  // When other inputs would write the same file: this input's cause, naming them. Such inputs
  // fail, and the others are written.
  std::string clash;
};

// The output of each input: `output` (-o) for the one input, otherwise `defaultOutput(input)`.
std::vector<PlannedOutput> PlanOutputs(
    const std::vector<std::string>& inputs, const std::optional<std::string>& output,
    const std::function<std::string(const std::string& input)>& defaultOutput);

// Whether any output goes to standard output, which then carries a picture and not -v's lines.
bool AnyToStandardOutput(const std::vector<PlannedOutput>& planned);

// INPUT's file name with its extension replaced by `extension` (".ras"), in `directory` when there
// is one and beside INPUT otherwise; empty when INPUT names no file ("..", "dir/").
std::string DefaultOutputName(const std::string& input, const std::optional<std::string>& directory,
                              const char* extension);
