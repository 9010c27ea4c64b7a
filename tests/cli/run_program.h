// Running the real programs (rasterexport, rasterimport) as a user would, and looking at what they
// left behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct RunResult {
  int exitCode = -1;  // -1 when it did not exit normally (a signal)
  int signal = 0;
  std::string out;
  std::string err;
  uint64_t peakKiB = 0;  // with RunOptions::measurePeakMemory: the most it had resident at once
  std::vector<uint8_t> outBytes() const { return {out.begin(), out.end()}; }
};

struct RunOptions {
  std::string program = RASTEREXPORT_PROGRAM;  // which program runs
  std::string workingDirectory;                // empty: the test's own
  std::string standardInput;             // a file to read standard input from; empty: /dev/null
  int standardInputDescriptor = -1;      // or this descriptor of the test's, when not -1
  std::vector<std::string> environment;  // extra NAME=VALUE
  // The conditions below start the program in a child set up by hand rather than by posix_spawn.
  std::string standardOutput;          // a file to write standard output to; empty: captured
  std::vector<int> closedDescriptors;  // of 0, 1 and 2: closed when the program starts
  std::vector<std::pair<int, uint64_t>> limits;  // RLIMIT_* resource and the soft and hard limit
  int user = -1;                                 // run as this user and group id (from root)
  bool withoutUnnamedFiles = false;  // open(O_TMPFILE) fails, as on file systems without it
  bool measurePeakMemory = false;    // tell RunResult::peakKiB
};

// The program's own path followed by `arguments`, as the argv of a new process.
class ExporterCommand {
 public:
  explicit ExporterCommand(const std::vector<std::string>& arguments,
                           const std::string& program = RASTEREXPORT_PROGRAM);
  ExporterCommand(const ExporterCommand&) = delete;
  ExporterCommand& operator=(const ExporterCommand&) = delete;
  char* const* Argv() const { return argv_.data(); }
  const std::string& Program() const { return words_.front(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

// Runs the program with `arguments`, standard output and standard error captured.
RunResult RunExporter(const std::vector<std::string>& arguments, const RunOptions& options = {});
// The same for rasterimport, whatever program `options` names.
RunResult RunImporter(const std::vector<std::string>& arguments, RunOptions options = {});

// What the program wrote into a named pipe, read by a thread while it ran.
struct PipedRun {
  RunResult run;
  std::vector<uint8_t> received;
};
// Makes the named pipe `fifo` and runs rasterexport with `arguments`, which name it as the output.
PipedRun RunExporterIntoPipe(const std::string& fifo, const std::vector<std::string>& arguments);

// A run whose standard input is a pipe that stays open after `input`, as a producer that goes on
// running keeps it: the pipe is closed once the program has exited, or after 30 seconds, when
// `finishedWhileOpen` is false and the program then sees the end of its input.
struct HeldInputRun {
  RunResult run;
  bool finishedWhileOpen = false;
};
HeldInputRun RunWithInputHeldOpen(const std::vector<std::string>& arguments,
                                  const std::vector<uint8_t>& input, RunOptions options = {});

// Runs `program` with standard error on a terminal; answers what the terminal showed, prefixed
// with "(failed) " when the program did not succeed, or "(no terminal)" when none can be had.
std::string RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments);

// The program started and not yet waited for; Finish waits for it and gives what it said.
class RunningExporter {
 public:
  RunningExporter(const std::vector<std::string>& arguments, const RunOptions& options = {});
  ~RunningExporter();
  RunningExporter(const RunningExporter&) = delete;
  RunningExporter& operator=(const RunningExporter&) = delete;
  pid_t Pid() const { return pid_; }
  // Whether it is still running (not yet waited for and not exited).
  bool Running();
  RunResult Finish();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string outPath_, errPath_, peakPath_;
  bool captureOut_ = true;
};

// A fresh empty folder that is removed with everything in it when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names in the folder, sorted, hidden ones included.
  std::vector<std::string> Names() const;

 private:
  std::string path_;
};

bool Exists(const std::string& path);
