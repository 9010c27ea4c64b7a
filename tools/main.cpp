// rasterexport: writes people's pictures as raster files through the filter module.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "host/imaging.h"
#include "tools/command_line.h"
#include "tools/console.h"
#include "tools/export_job.h"
#include "tools/filter_module.h"
#include "tools/memory_budget.h"
#include "tools/module_guard.h"
#include "tools/program.h"
#include "tools/quote.h"
#include "tools/standard_streams.h"
#include "tools/temp_cleanup.h"

const char* const kProgramName = "rasterexport";

namespace {

constexpr int kAllWritten = 0;
constexpr int kSomeFailed = 1;
constexpr int kUsageError = 2;

// What the program itself takes besides the pictures it reads: its code, its libraries, the
// workers' stacks. The budget lends the rest.
constexpr uint64_t kProgramAllowance = uint64_t{16} << 20;

// Descriptors one export holds at once (its input, its output file, the output's folder while it
// is made durable), and those the program keeps besides its workers'.
constexpr unsigned kDescriptorsPerWorker = 3;
constexpr unsigned kDescriptorsKept = 8;

void PrintError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgramName, message.c_str());
}

// The program's own lines of --version, shown whether or not the module loads.
void PrintProgramVersion() {
  std::printf("rasterexport %s\nlicence: %s\n", RASTER_VERSION, RASTER_LICENSE);
}

void PrintVersion(const FilterModule& module) {
  const VersionRecord* record = module.VersionInfo();
  PrintProgramVersion();
  const std::string path = QuoteName(module.Path());
  if (record == nullptr) {
    std::printf("module %s: no build record\n", path.c_str());
    return;
  }
  auto text = [](const char* field) { return field != nullptr ? field : "(none)"; };
  std::printf("module %s: built %s %s, release %s, tree %s, build %s, platform %s\n", path.c_str(),
              text(record->buildDate), text(record->buildTime), text(record->releaseNumber),
              text(record->treeLabel), text(record->buildNumber), text(record->platformLabel));
}

// Read once before any worker starts: asking for the umask changes it for a moment.
mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

unsigned OpenDescriptorCount() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return 3;
  unsigned count = 0;
  while (readdir(folder) != nullptr) ++count;
  closedir(folder);
  return count > 3 ? count - 3 : 0;  // less ".", ".." and the folder's own
}

// As many workers as the descriptor limit leaves room for, so that a low limit slows the run down
// rather than failing inputs.
unsigned WorkersForDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT32_MAX;
  const rlim_t taken = OpenDescriptorCount() + kDescriptorsKept;
  if (limit.rlim_cur <= taken + kDescriptorsPerWorker) return 1;
  return static_cast<unsigned>(
      std::min<rlim_t>((limit.rlim_cur - taken) / kDescriptorsPerWorker, UINT32_MAX));
}

unsigned WorkerCount(const Options& options, size_t inputs) {
  unsigned workers = options.jobs;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers = std::min(workers, WorkersForDescriptors());
  return static_cast<unsigned>(std::min<size_t>(workers, inputs));
}

// Each worker takes the next input that nobody has taken; every export has its own stream,
// picture and indicator, and the console puts the messages back in input order. This thread is
// the first worker; the others are as many of the rest as the system lets start.
void ExportAll(const ExportSettings& settings, const Plan& plan, Console& console,
               unsigned workers) {
  std::atomic<size_t> next{0};
  auto work = [&](size_t slot) {
    const PixelMemoryReuse reuse;  // each picture's bitmap in the memory of the one before
    for (size_t index = next++; index < plan.exports.size(); index = next++) {
      const PlannedExport& job = plan.exports[index];
      console.Report(index, RunExport(settings, job, slot,
                                      console.MakeIndicator(index, QuoteName(job.input))));
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned slot = 1; slot < workers; ++slot) {
    try {
      threads.emplace_back(work, slot);
    } catch (const std::system_error&) {
      break;  // out of threads or memory: the workers that started share the inputs
    }
  }
  work(0);
  for (std::thread& thread : threads) thread.join();
}

// Standard output failed: one line, and the run failed.
int ReportStandardOutputError(int error) {
  PrintError(std::string("write error on standard output: ") + std::strerror(error));
  return kSomeFailed;
}

int Finish(int status) {
  const int error = FinishStandardOutput();
  return error != 0 ? ReportStandardOutputError(error) : status;
}

int Run(int argc, char** argv) {
  Options options;
  try {
    options = ParseCommandLine(argc, argv);
  } catch (const UsageError& error) {
    PrintError(std::string(error.what()) + " (see " + kProgramName + " --help)");
    return kUsageError;
  } catch (const ListError& error) {  // a list of --files-from: nothing was started
    PrintError(error.what());
    return kUsageError;
  }
  if (options.help) {
    // The help is larger than standard output's buffer, so a write error shows here, while errno
    // still tells its cause.
    errno = 0;
    if (std::fputs(HelpText(), stdout) == EOF)
      return ReportStandardOutputError(errno != 0 ? errno : EIO);
    return Finish(kAllWritten);
  }

  std::unique_ptr<FilterModule> module;
  try {
    module = std::make_unique<FilterModule>(options.modulePath);
  } catch (const ModuleError& error) {
    if (options.version) PrintProgramVersion();
    PrintError(error.what());
    return Finish(kSomeFailed);
  }
  if (options.version) {
    PrintVersion(*module);
    return Finish(kAllWritten);
  }

  const Plan plan = PlanExports(options);
  if (!plan.conflicts.empty()) {
    for (const std::string& line : plan.conflicts) std::fprintf(stderr, "%s\n", line.c_str());
    return kSomeFailed;
  }

  const unsigned workers = WorkerCount(options, plan.exports.size());
  try {
    temp_cleanup::Install(workers);
  } catch (const std::system_error& error) {
    PrintError(std::string("cannot start the thread that cleans up after signals: ") +
               error.code().message());
    return kSomeFailed;
  }
  module_guard::Install(workers, kSomeFailed);

  MemoryBudget budget(options.maxMemory.value_or(DefaultMemoryBudget()), kProgramAllowance);
  const bool toStandardOutput =
      std::any_of(plan.exports.begin(), plan.exports.end(),
                  [](const PlannedExport& job) { return job.toStandardOutput; });
  const ExportSettings settings{options, *module, NewFileMode(), toStandardOutput, &budget};
  Console console(!options.quiet && isatty(STDERR_FILENO), plan.exports.size());
  ExportAll(settings, plan, console, workers);

  const size_t failures = console.FailureCount();
  if (failures != 0 && plan.exports.size() > 1)
    PrintError(std::to_string(failures) + " of " + std::to_string(plan.exports.size()) +
               " inputs failed");
  if (console.StandardOutputError() != 0)
    return ReportStandardOutputError(console.StandardOutputError());
  return Finish(failures == 0 ? kAllWritten : kSomeFailed);
}

}  // namespace

int main(int argc, char** argv) {
  if (!OpenClosedStandardDescriptors()) return kSomeFailed;
  // Names in messages are quoted by the characters of the user's locale; nothing else follows it.
  std::setlocale(LC_CTYPE, "");
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    PrintError(error.what());
  } catch (...) {
    PrintError("unexpected failure");
  }
  return kSomeFailed;
}
