#include "batch/batch.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "batch/machine_limits.h"
#include "batch/module_guard.h"
#include "batch/temp_cleanup.h"
#include "command_line/program.h"
#include "core/quote.h"
#include "host/imaging.h"

namespace {

// Descriptors one input holds at once (the input, the output file, the output's folder while it
// is made durable), and those the program keeps besides its workers'.
constexpr unsigned kDescriptorsPerWorker = 3;
constexpr unsigned kDescriptorsKept = 8;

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

// Address space that a worker takes besides its pictures: its stack, and the arena that the
// allocator gives each thread, reserved whole (64 MiB on 64-bit systems).
constexpr uint64_t kAddressSpacePerWorker = uint64_t{72} << 20;

// The process's address space now, or 0 when it cannot be told.
uint64_t AddressSpaceInUse() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  const long pageSize = sysconf(_SC_PAGESIZE);
  return read && pageSize > 0 ? pages * static_cast<uint64_t>(pageSize) : 0;
}

// As many workers as an address-space limit (ulimit -v) leaves room for, keeping half of what is
// left for the pictures: workers that all take their stacks and arenas would otherwise leave too
// little for any picture, and fail inputs that one worker would have written.
unsigned WorkersForAddressSpace() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT32_MAX;
  const uint64_t used = AddressSpaceInUse();
  if (limit.rlim_cur <= used) return 1;
  const uint64_t workers = (limit.rlim_cur - used) / 2 / kAddressSpacePerWorker;
  return static_cast<unsigned>(std::clamp<uint64_t>(workers, 1, UINT32_MAX));
}

unsigned WorkerCount(unsigned jobs, size_t inputs) {
  // One input is this thread's alone: neither processors nor descriptors need counting.
  if (inputs <= 1) return 1;
  unsigned workers = jobs;
  if (workers == 0) workers = UsableProcessors();
  workers = std::min({workers, WorkersForDescriptors(), WorkersForAddressSpace()});
  return static_cast<unsigned>(std::min<size_t>(workers, std::max<size_t>(inputs, 1)));
}

// The inputs as the bar shows them; their sizes only where a bar is drawn.
std::vector<ConsoleInput> ConsoleInputs(const std::vector<std::string>& inputs, bool sized) {
  std::vector<ConsoleInput> shown;
  shown.reserve(inputs.size());
  for (const std::string& input : inputs) {
    struct stat status {};
    const bool regular =
        sized && input != "-" && stat(input.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    shown.push_back({input, regular ? static_cast<uint64_t>(status.st_size) : 0});
  }
  return shown;
}

// Tells the console of the terminal's new size while it lives.
class ResizeListening {
 public:
  explicit ResizeListening(Console& console) {
    temp_cleanup::OnResize([&console] { console.Resized(); });
  }
  ~ResizeListening() { temp_cleanup::OnResize({}); }
  ResizeListening(const ResizeListening&) = delete;
  ResizeListening& operator=(const ResizeListening&) = delete;
};

InputReport FailedInput(const std::string& input, const std::string& cause) {
  return {false, {{true, InputLine(input, cause)}}};
}

// The work on one input, its failures turned into its line.
InputReport DoInput(const std::string& input, size_t index, size_t slot, Console& console,
                    const InputWork& work) {
  try {
    return work(index, slot, console);
  } catch (const std::bad_alloc&) {
    return FailedInput(input, "out of memory");
  } catch (const std::exception& error) {
    return FailedInput(input, error.what());
  } catch (...) {
    return FailedInput(input, "unexpected failure");
  }
}

}  // namespace

int RunBatch(const std::vector<std::string>& inputs, const BatchSettings& settings,
             const InputWork& work) {
  const unsigned workers = WorkerCount(settings.jobs, inputs.size());
  try {
    temp_cleanup::Install(workers);
  } catch (const std::system_error& error) {
    throw Error(Cause::Io,
                "cannot start the thread that cleans up after signals: " + error.code().message(),
                error.code().value());
  }
  module_guard::Install(workers, kExitFailure);

  Console console(settings.drawProgress, ConsoleInputs(inputs, settings.drawProgress),
                  settings.shares);
  std::optional<ResizeListening> listening;
  if (settings.drawProgress) listening.emplace(console);
  // Each worker takes the next input that nobody has taken; this thread is the first worker, the
  // others as many of the rest as the system lets start.
  std::atomic<size_t> next{0};
  auto worker = [&](size_t slot) {
    std::optional<PixelMemoryReuse> reuse;  // each picture's bitmap in the memory of the one before
    if (settings.keepPixelMemory) reuse.emplace();
    for (size_t index = next++; index < inputs.size(); index = next++) {
      console.Begin(index);
      console.Report(index, DoInput(inputs[index], index, slot, console, work));
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned slot = 1; slot < workers; ++slot) {
    try {
      threads.emplace_back(worker, slot);
    } catch (const std::system_error&) {
      break;  // out of threads or memory: the workers that started share the inputs
    }
  }
  worker(0);
  for (std::thread& thread : threads) thread.join();
  listening.reset();

  const size_t failures = console.FailureCount();
  if (failures != 0 && inputs.size() > 1)
    PrintError(std::to_string(failures) + " of " + std::to_string(inputs.size()) +
               " inputs failed");
  return FinishStandardOutput(failures == 0 ? kExitSuccess : kExitFailure);
}
