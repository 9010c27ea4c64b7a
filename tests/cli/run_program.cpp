/*
 * Runs a program under test as a child process and returns its exit status together with what it
 * wrote, which passes through temporary files. A RunningExporter starts the child in its
 * constructor, by posix_spawn where file actions are enough and by a hand-written fork where the
 * child must change its own state before the exec; Finish then waits and reads the files.
 * TerminalRun is a separate path that puts standard error on a pseudo-terminal and gathers what
 * appears there, so that a test can wait for some text. Both kill and reap a child that is still
 * unfinished when they are destroyed.
 */
#include "tests/cli/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "tests/support/fixtures.h"

extern char** environ;

namespace {

// A file that cannot be opened reads as empty instead of raising an error, so Finish gets an empty
// string when an expected file was never written.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

ExporterCommand::ExporterCommand(const std::vector<std::string>& arguments,
                                 const std::string& program)
    : words_{program} {
  words_.insert(words_.end(), arguments.begin(), arguments.end());
  // The pointers go into the strings of words_, so they are taken only once the vector is
  // complete: a later insertion could move the strings and leave argv_ dangling.
  for (std::string& word : words_) argv_.push_back(word.data());
  argv_.push_back(nullptr);
}

namespace {

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// The pointers stay valid only while `words` lives and is not changed. The closing null is how
// execve and posix_spawn find the end of the list.
std::vector<char*> PointersTo(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// True for the options that only ForkExporter carries out. An option added there must be listed
// here too, or a run that sets nothing else would go through posix_spawn and ignore it. User 0
// counts as a request, since only negative values mean none.
bool NeedsChildSetup(const RunOptions& options) {
  return !options.closedDescriptors.empty() || !options.limits.empty() || options.user >= 0 ||
         options.withoutUnnamedFiles || !options.standardOutput.empty() ||
         options.outputReaderGone || !options.ignoredSignals.empty();
}

// A seccomp filter under which open and openat with O_TMPFILE fail with EOPNOTSUPP.
struct NoUnnamedFiles {
  // The kernel reads the instructions through program.filter, which points into this vector: it
  // must stay unchanged and alive until the child has installed the filter, and a copied object
  // would still point into the original.
  std::vector<sock_filter> code;
  sock_fprog program{};
  NoUnnamedFiles() {
    // Each argument takes 64 bits in seccomp_data while the filter loads 32, and the flags are in
    // the low half, which comes first on a little-endian machine. With args at offset 16, argument
    // 2 is read at 16 + 2 * 8 = 32.
    const auto flagsOf = [](uint32_t argument) {
      return static_cast<uint32_t>(offsetof(seccomp_data, args) + argument * sizeof(uint64_t));
    };
    // O_TMPFILE contains the bit of O_DIRECTORY. Without removing it the test below would also
    // match an ordinary open of a folder.
    constexpr uint32_t kUnnamed = __O_TMPFILE & ~O_DIRECTORY;
    // Jump distances count the instructions skipped after the jump. For openat the flags are
    // loaded from argument 2 and the unconditional jump skips two, to the JSET test; for open they
    // come from argument 1 and the test follows directly. Any other call skips three, to the final
    // ALLOW. Inserting an instruction means recounting these distances.
    code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flagsOf(2)),
        BPF_JUMP(BPF_JMP | BPF_JA, 2, 0, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flagsOf(1)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamed, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    program.len = static_cast<unsigned short>(code.size());
    program.filter = code.data();
  }
};

// Only system calls from the fork on: the test process may have threads.
pid_t ForkExporter(char* const* argv, char* const* envp, const RunOptions& options,
                   const std::string& input, const std::string& out, const std::string& err) {
  // Built before the fork because its vector allocates, which the child of a process with threads
  // must not do: another thread may have held the allocator's lock.
  const NoUnnamedFiles filter;
  const pid_t pid = fork();
  // The parent leaves here with the child's id, or with -1 when the fork failed, which the
  // constructor turns into an exception.
  if (pid != 0) return pid;
  const int in = options.standardInputDescriptor >= 0 ? options.standardInputDescriptor
                                                      : open(input.c_str(), O_RDONLY);
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A failed step of the setup ends the child with 126, which the test sees as an exit code. _exit
  // skips the exit handlers and stream buffers inherited from the test process.
  if (in < 0 || o < 0 || e < 0) _exit(126);
  dup2(in, 0);
  dup2(o, 1);
  dup2(e, 2);
  // A descriptor of 2 or less may already be standing in its final place, so only higher ones are
  // closed as spare copies.
  if (in > 2) close(in);
  if (o > 2) close(o);
  if (e > 2) close(e);
  int pipeEnds[2];
  // Standard output becomes the writing end of a pipe and the only reading end is closed, so the
  // first write raises SIGPIPE, or fails with EPIPE if the signal is ignored. Descriptors 0 to 2
  // are taken by now, so both ends lie above them and closing them leaves standard output alone.
  if (options.outputReaderGone) {
    if (pipe(pipeEnds) != 0 || dup2(pipeEnds[1], 1) != 1) _exit(126);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
  }
  // An ignored signal stays ignored across execve, whereas a handler would be reset.
  for (const int signal : options.ignoredSignals) ::signal(signal, SIG_IGN);
  if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
  // Set before the change of user, since raising a hard limit needs privileges that the new user
  // may lack.
  for (const auto& [resource, value] : options.limits) {
    const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    if (setrlimit(resource, &limit) != 0) _exit(126);
  }
  // The user id goes last: once it is given up, the process may no longer change its groups.
  if (options.user >= 0 &&
      (setgroups(0, nullptr) != 0 || setgid(options.user) != 0 || setuid(options.user) != 0))
    _exit(126);
  // A process without privileges may install a filter only after giving up the gain of new ones.
  // Both settings outlast execve, so they hold for the program itself.
  if (options.withoutUnnamedFiles &&
      (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
       prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter.program) != 0))
    _exit(126);
  // Closed as the last step, because a descriptor opened afterwards would take the lowest free
  // number and fill the gap again.
  for (const int fd : options.closedDescriptors) close(fd);
  execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

RunningExporter::RunningExporter(const std::vector<std::string>& arguments,
                                 const RunOptions& options)
    : outPath_(TempPath("stdout")), errPath_(TempPath("stderr")) {
  std::vector<std::string> words = arguments;
  std::string program = options.program;
  // The measuring program takes the path for its result, then the program to start and its
  // arguments: {"-q", "x"} becomes {peak path, program, "-q", "x"}, and ExporterCommand puts the
  // measuring program in front.
  if (options.measurePeakMemory) {
    peakPath_ = TempPath("peak");
    words.insert(words.begin(), {peakPath_, program});
    program = PEAK_MEMORY_PROGRAM;
  }
  const ExporterCommand command(words, program);
  std::vector<std::string> environment = EnvironmentWith(options.environment);
  std::vector<char*> envp = PointersTo(environment);
  const std::string input = options.standardInput.empty() ? "/dev/null" : options.standardInput;
  captureOut_ = options.standardOutput.empty();
  const std::string out = captureOut_ ? outPath_ : options.standardOutput;

  if (NeedsChildSetup(options)) {
    pid_ = ForkExporter(command.Argv(), envp.data(), options, input, out, errPath_);
    if (pid_ < 0) throw std::runtime_error("cannot run " + command.Program());
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.standardInputDescriptor >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.standardInputDescriptor, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in the order they were added, so relative paths of standard input and output
  // are resolved in the test's own folder, before the change. ForkExporter keeps the same order.
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  const int spawned =
      posix_spawn(&pid_, command.Argv()[0], &actions, nullptr, command.Argv(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A program that cannot be executed is reported here as an exception, while on the fork path it
  // shows as exit code 127.
  if (spawned != 0) throw std::runtime_error("cannot run " + command.Program());
}

RunningExporter::~RunningExporter() {
  // The check of pid_ matters: kill with -1 would signal every process that the test may signal.
  // Finish then reaps the killed child, so that no zombie stays.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Finish();
  }
  std::remove(outPath_.c_str());
  std::remove(errPath_.c_str());
  if (!peakPath_.empty()) std::remove(peakPath_.c_str());
}

bool RunningExporter::Running() {
  if (reaped_) return false;
  const pid_t done = waitpid(pid_, &status_, WNOHANG);
  // The wait that notices the exit also consumes it. status_ keeps the outcome, and reaped_ stops
  // Finish from waiting for a process that is gone.
  if (done == pid_) reaped_ = true;
  return !reaped_;
}

RunResult RunningExporter::Finish() {
  while (!reaped_) {
    const pid_t done = waitpid(pid_, &status_, 0);
    // An interrupted wait is repeated; any other error ends the loop, which would otherwise spin.
    if (done == pid_ || (done < 0 && errno != EINTR)) reaped_ = true;
  }
  RunResult result;
  if (!peakPath_.empty()) {
    // A process's peak counts the memory of the one it was started from, up to its exec: the
    // program is started from a small one, which tells the peak in KiB.
    const std::string peak = ReadText(peakPath_);
    result.peakMemory = peak.empty() ? 0 : std::stoull(peak) * 1024;
  }
  if (WIFEXITED(status_)) result.exitCode = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
  if (captureOut_) result.out = ReadText(outPath_);
  result.err = ReadText(errPath_);
  return result;
}

RunResult RunExporter(const std::vector<std::string>& arguments, const RunOptions& options) {
  RunningExporter running(arguments, options);
  return running.Finish();
}

RunResult RunImporter(const std::vector<std::string>& arguments, RunOptions options) {
  options.program = RASTERIMPORT_PROGRAM;
  return RunExporter(arguments, options);
}

PipedRun RunExporterIntoPipe(const std::string& fifo, const std::vector<std::string>& arguments,
                             const RunOptions& options) {
  if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("cannot make the pipe " + fifo);
  PipedRun piped;
  // Opening a named pipe blocks until the other end is opened too, so the reader needs its own
  // thread, started before the program. It writes only `received`, and the join comes before the
  // result is returned.
  std::thread reader([&] { piped.received = ReadFile(fifo); });
  piped.run = RunExporter(arguments, options);
  // Should the program not have opened the pipe, the reader would wait for a writer forever.
  const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  // Opening without blocking fails at once when no reader is left. If the reader is still waiting,
  // this open and close let it continue to an empty end.
  if (unblock >= 0) close(unblock);
  reader.join();
  return piped;
}

HeldInputRun RunWithInputHeldOpen(const std::vector<std::string>& arguments,
                                  const std::vector<uint8_t>& input, RunOptions options) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  // The whole input goes into the pipe before the program starts, so that nothing here waits on
  // it; a root test may make the pipe as large as it needs.
  if (input.size() > 65536 && fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(input.size())) < 0)
    throw std::runtime_error("cannot make a pipe of " + std::to_string(input.size()) + " bytes");
  // A write may take only part of the data, so `done` moves on by what was accepted. With empty
  // input the loop does not run, and the program gets an open pipe without data.
  for (size_t done = 0; done < input.size();) {
    const ssize_t wrote = write(ends[1], input.data() + done, input.size() - done);
    if (wrote <= 0) throw std::runtime_error("cannot fill the pipe");
    done += static_cast<size_t>(wrote);
  }
  options.standardInputDescriptor = ends[0];
  HeldInputRun held;
  {
    RunningExporter program(arguments, options);
    // O_CLOEXEC kept the writing end out of the program, which would otherwise hold its own input
    // open and never see its end. Here the test gives up its reading end.
    close(ends[0]);
    // A process descriptor becomes readable when the process exits but does not reap it, so Finish
    // can still collect the status.
    const int exited = static_cast<int>(syscall(SYS_pidfd_open, program.Pid(), 0));
    if (exited < 0) throw std::runtime_error("cannot watch the program");
    pollfd watch{exited, POLLIN, 0};
    held.finishedWhileOpen = poll(&watch, 1, 30'000) == 1;
    close(exited);
    // Must come before Finish: a program that is still reading needs the end of its input to exit,
    // and Finish waits without a limit.
    close(ends[1]);
    held.run = program.Finish();
  }
  return held;
}

TerminalRun::TerminalRun(const std::string& program, const std::vector<std::string>& arguments,
                         unsigned columns) {
  int slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  if (openpty(&master_, &slave, nullptr, nullptr, columns != 0 ? &size : nullptr) != 0) return;
  const ExporterCommand command(arguments, program);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  // The child keeps no copy of the master, so the test's descriptor is the only one on that side.
  posix_spawn_file_actions_addclose(&actions, master_);
  pid_t pid = 0;
  if (posix_spawn(&pid, command.Argv()[0], &actions, nullptr, command.Argv(), environ) == 0)
    pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // While the test held the slave open, reading the master would not report the end after the
  // program has exited.
  close(slave);
}

TerminalRun::~TerminalRun() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

// True only when new text was added to shown_. False means silence for the given time, an error or
// the end, and only the end sets closed_.
bool TerminalRun::ReadSome(double seconds) {
  if (closed_ || master_ < 0) return false;
  pollfd ready{master_, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
  char buffer[4096];
  const ssize_t got = read(master_, buffer, sizeof buffer);
  if (got <= 0) {  // EIO once the program has closed the terminal
    closed_ = true;
    return false;
  }
  shown_.append(buffer, static_cast<size_t>(got));
  return true;
}

bool TerminalRun::ReadUntil(const std::function<bool(const std::string&)>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done(shown_)) {
    // The time left is computed anew in each round, so the limit covers the whole wait: with 2
    // seconds, output arriving after 1.5 leaves 0.5 for the next read. The condition is tried once
    // more before giving up.
    const double left =
        std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0 || (!ReadSome(left) && closed_)) return done(shown_);
  }
  return true;
}

// The time is the longest allowed gap between two pieces of output, not a total: with 0.5, a
// program that writes every 0.1 seconds keeps this reading.
void TerminalRun::ReadUntilQuiet(double seconds) {
  while (ReadSome(seconds)) {
  }
}

void TerminalRun::Resize(unsigned columns) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  // The size is stored before the signal is sent, so that a handler asking for the width gets the
  // new one.
  ioctl(master_, TIOCSWINSZ, &size);
  // The program is not in the terminal's foreground (it is no controlling terminal of it), so the
  // signal that a terminal sends its foreground comes from here.
  kill(pid_, SIGWINCH);
}

std::string TerminalRun::Finish() {
  // The output is drained before the wait, since a program blocked on a full terminal buffer would
  // never exit. Silence of 60 seconds ends the reading too.
  while (ReadSome(60)) {
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  // Tells the destructor that there is nothing left to kill; the system may give the number to
  // another process.
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(failed) " + shown_;
  return shown_;
}

std::string RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                          unsigned columns) {
  TerminalRun run(program, arguments, columns);
  if (!run.Started()) return "(no terminal)";
  return run.Finish();
}

TempFolder::TempFolder() {
  std::string pattern = TempPath("cli-XXXXXX");
  // mkdtemp replaces the six X in the string itself, so `pattern` holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The form with an error code is used because an exception leaving a destructor would end the
  // test process.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempFolder::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  // The iterator gives entries in no particular order; sorting lets tests compare the lists
  // directly.
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& path) {
  struct stat status {};
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // missing.
  return lstat(path.c_str(), &status) == 0;
}
