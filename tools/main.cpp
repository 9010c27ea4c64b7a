// rasterexport: writes people's pictures as raster files through the filter module.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "tools/command_line.h"
#include "tools/console.h"
#include "tools/export_job.h"
#include "tools/filter_module.h"
#include "tools/temp_cleanup.h"

namespace {

constexpr int kAllWritten = 0;
constexpr int kSomeFailed = 1;
constexpr int kUsageError = 2;

void PrintError(const std::string& message) {
  std::fprintf(stderr, "rasterexport: %s\n", message.c_str());
}

// The program's own lines of --version, shown whether or not the module loads.
void PrintProgramVersion() {
  std::printf("rasterexport %s\nlicence: %s\n", RASTER_VERSION, RASTER_LICENSE);
}

void PrintVersion(const FilterModule& module) {
  const VersionRecord* record = module.VersionInfo();
  PrintProgramVersion();
  if (record == nullptr) {
    std::printf("module %s: no build record\n", module.Path().c_str());
    return;
  }
  auto text = [](const char* field) { return field != nullptr ? field : "(none)"; };
  std::printf("module %s: built %s %s, release %s, tree %s, build %s, platform %s\n",
              module.Path().c_str(), text(record->buildDate), text(record->buildTime),
              text(record->releaseNumber), text(record->treeLabel), text(record->buildNumber),
              text(record->platformLabel));
}

// Read once before any worker starts: asking for the umask changes it for a moment.
mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

unsigned WorkerCount(const Options& options, size_t inputs) {
  unsigned workers = options.jobs;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<size_t>(workers, inputs));
}

// Each worker takes the next input that nobody has taken; every export has its own stream,
// picture and indicator, and the console puts the messages back in input order.
void ExportAll(const ExportSettings& settings, const Plan& plan, Console& console) {
  const unsigned workers = WorkerCount(settings.options, plan.exports.size());
  temp_cleanup::Install(workers);
  std::atomic<size_t> next{0};
  auto work = [&](size_t slot) {
    for (size_t index = next++; index < plan.exports.size(); index = next++) {
      const PlannedExport& job = plan.exports[index];
      console.Report(index,
                     RunExport(settings, job, slot, console.MakeIndicator(index, job.input)));
    }
  };
  if (workers == 1) {
    work(0);
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned slot = 0; slot < workers; ++slot) threads.emplace_back(work, slot);
  for (std::thread& thread : threads) thread.join();
}

int Run(int argc, char** argv) {
  Options options;
  try {
    options = ParseCommandLine(argc, argv);
  } catch (const UsageError& error) {
    PrintError(std::string(error.what()) + " (see rasterexport --help)");
    return kUsageError;
  }
  if (options.help) {
    std::fputs(HelpText(), stdout);
    return kAllWritten;
  }

  std::unique_ptr<FilterModule> module;
  try {
    module = std::make_unique<FilterModule>(options.modulePath);
  } catch (const ModuleError& error) {
    if (options.version) PrintProgramVersion();
    PrintError(error.what());
    return kSomeFailed;
  }
  if (options.version) {
    PrintVersion(*module);
    return kAllWritten;
  }

  const Plan plan = PlanExports(options);
  if (!plan.conflicts.empty()) {
    for (const std::string& line : plan.conflicts) std::fprintf(stderr, "%s\n", line.c_str());
    return kSomeFailed;
  }

  const bool toStandardOutput =
      std::any_of(plan.exports.begin(), plan.exports.end(),
                  [](const PlannedExport& job) { return job.toStandardOutput; });
  const ExportSettings settings{options, *module, NewFileMode(), toStandardOutput};
  Console console(!options.quiet && isatty(STDERR_FILENO), plan.exports.size());
  ExportAll(settings, plan, console);

  const size_t failures = console.FailureCount();
  if (failures != 0 && plan.exports.size() > 1)
    PrintError(std::to_string(failures) + " of " + std::to_string(plan.exports.size()) +
               " inputs failed");
  return failures == 0 ? kAllWritten : kSomeFailed;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    PrintError(error.what());
  } catch (...) {
    PrintError("unexpected failure");
  }
  return kSomeFailed;
}
