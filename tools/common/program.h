// What every program in tools/ shares about itself: its name in messages, its exit statuses, the
// one error type it reports, and the start and end of its run. Each program defines kProgramName
// once, beside its main.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

extern const char* const kProgramName;

inline constexpr int kExitSuccess = 0;  // every input was done
inline constexpr int kExitFailure = 1;  // some input failed, or the run could not be done
inline constexpr int kExitUsage = 2;    // the command line cannot be run

// Every failure a program reports: one line, without the program's name, which ProgramLine adds,
// and the exit status it gives when it ends the run.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& line, int status = kExitFailure, bool pointsToHelp = false)
      : std::runtime_error(line), status_(status), pointsToHelp_(pointsToHelp) {}
  int Status() const noexcept { return status_; }
  // Whether the line is followed by a pointer to --help.
  bool PointsToHelp() const noexcept { return pointsToHelp_; }

 private:
  int status_;
  bool pointsToHelp_;
};

// A command line that cannot be run: status kExitUsage, and a pointer to --help.
inline ToolError UsageError(const std::string& line) {
  return ToolError(line, kExitUsage, true);
}

// What the command line names cannot be had (a list of names that cannot be read): status
// kExitUsage, since nothing was tried, but --help would not help.
inline ToolError UnusableArgumentError(const std::string& line) {
  return ToolError(line, kExitUsage);
}

// "PROGRAM: message": the one place where lines get the program's name.
std::string ProgramLine(std::string_view message);
// "PROGRAM: INPUT: cause", the input quoted where it needs to be (QuoteName).
std::string InputLine(std::string_view input, std::string_view cause);
// ProgramLine on standard error.
void PrintError(std::string_view message);
// A ToolError on standard error, with the pointer to --help that usage errors get; its status.
int ReportError(const ToolError& error);

// main for every program: opens /dev/null on closed standard descriptors, takes the locale's
// characters for quoting names, runs `run`, and turns anything it throws into one line and
// kExitFailure (a ToolError into its own status).
int RunProgram(int argc, char** argv, int (*run)(int argc, char** argv));

// Flushes standard output: `status`, or kExitFailure with one line when a write to it failed.
int FinishStandardOutput(int status);
