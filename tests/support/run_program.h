// Running the real programs (rasterexport, rasterimport) as a user would, and looking at what they
// left behind.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct RunResult {
  int exitCode = -1;  // -1 when it did not exit normally (a signal)
  int signal = 0;
  std::string out;
  std::string err;
  // With RunOptions::measurePeakMemory: the most memory the program had resident at once, in
  // bytes, as the system measured it.
  uint64_t peakMemory = 0;
  std::vector<uint8_t> outBytes() const { return {out.begin(), out.end()}; }
};

// Whether the programs run with a sanitizer's runtime, which takes address space, threads,
// processes and memory of its own: limits and peaks of memory do not hold for them.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RASTER_TESTS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RASTER_TESTS_SANITIZED 1
#endif
#if defined(RASTER_TESTS_SANITIZED)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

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
  bool measurePeakMemory = false;    // tell RunResult::peakMemory
  bool outputReaderGone = false;     // standard output a pipe whose reader has closed it
  std::vector<int> ignoredSignals;   // ignored when the program starts, as a caller may leave them
};

// The program's own path followed by `arguments`, as the argv of a new process.
class ProgramCommand {
 public:
  explicit ProgramCommand(const std::vector<std::string>& arguments,
                          const std::string& program = RASTEREXPORT_PROGRAM);
  ProgramCommand(const ProgramCommand&) = delete;
  ProgramCommand& operator=(const ProgramCommand&) = delete;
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
// Makes the named pipe `fifo` and runs the program with `arguments`, which name it as the output.
PipedRun RunExporterIntoPipe(const std::string& fifo, const std::vector<std::string>& arguments,
                             const RunOptions& options = {});

// A run whose standard input is a pipe that stays open after `input`, as a producer that goes on
// running keeps it: the pipe is closed once the program has exited, or after 30 seconds, when
// `finishedWhileOpen` is false and the program then sees the end of its input.
struct HeldInputRun {
  RunResult run;
  bool finishedWhileOpen = false;
};
HeldInputRun RunWithInputHeldOpen(const std::vector<std::string>& arguments,
                                  const std::vector<uint8_t>& input, RunOptions options = {});

// A program run with standard error on a pseudo-terminal, standard output on /dev/null.
class TerminalRun {
 public:
  // On a terminal `columns` wide; 0: one that does not tell its size.
  TerminalRun(const std::string& program, const std::vector<std::string>& arguments,
              unsigned columns = 0);
  ~TerminalRun();
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;
  // False when no pseudo-terminal can be had.
  bool Started() const { return pid_ > 0; }
  // Reads what the terminal shows until `done` holds of all it has shown, the program closes it,
  // or `seconds` pass: whether `done` held.
  bool ReadUntil(const std::function<bool(const std::string& shown)>& done, double seconds = 20);
  // Reads until the terminal has shown nothing new for `seconds`, or the program closed it.
  void ReadUntilQuiet(double seconds);
  const std::string& Shown() const { return shown_; }
  // Makes the terminal `columns` wide and tells the program so, as a terminal tells the programs
  // in its foreground (SIGWINCH).
  void Resize(unsigned columns);
  // Reads to the end and waits for the program: what the terminal showed, prefixed with
  // "(failed) " when the program did not succeed.
  std::string Finish();

 private:
  // Waits at most `seconds` for output: false when none came, or none will.
  bool ReadSome(double seconds);

  int master_ = -1;
  pid_t pid_ = -1;
  bool closed_ = false;
  std::string shown_;
};

// Runs `program` with standard error on a terminal (TerminalRun); answers what the terminal
// showed, prefixed with "(failed) " when the program did not succeed, or "(no terminal)" when
// none can be had.
std::string RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                          unsigned columns = 0);

// The program that `options` names (rasterexport by default), started and not yet waited for;
// Finish waits for it and gives what it said.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& arguments, const RunOptions& options = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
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
