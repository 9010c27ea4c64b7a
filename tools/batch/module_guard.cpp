#include "batch/module_guard.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "command_line/program.h"
#include "core/temp_names.h"

namespace module_guard {
namespace {

// The calls that hold a slot: a worker's, and the import's of a raster file that streams to the
// filter, which runs on a thread of its own while the filter's call is made.
struct Holder {
  std::thread::id thread;
  std::string line;
};

std::mutex mutex;
// Made once before any worker starts and never freed: exit handlers may read it at any time.
std::vector<std::vector<Holder>>* slotTable = nullptr;
int exitStatus = 1;

// The line of the slot's call that the exiting thread made, or else of the last call begun.
const std::string* LineToTell(const std::vector<Holder>& holders) {
  if (holders.empty()) return nullptr;
  const auto own = std::find_if(holders.begin(), holders.end(), [](const Holder& holder) {
    return holder.thread == std::this_thread::get_id();
  });
  return own != holders.end() ? &own->line : &holders.back().line;
}

void WriteAll(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t put = write(STDERR_FILENO, data, left);
    if (put <= 0) return;
    data += put;
    left -= static_cast<size_t>(put);
  }
}

void OnExit() {
  bool inModule = false;
  {
    const std::lock_guard lock(mutex);
    for (const std::vector<Holder>& holders : *slotTable) {
      const std::string* line = LineToTell(holders);
      if (line == nullptr) continue;
      inModule = true;
      WriteAll(*line + "\n");
    }
  }
  if (!inModule) return;
  raster_core::temp_names::RemoveAllAndHoldOff();
  _exit(exitStatus);
}

}  // namespace

void Install(size_t slots, int status) {
  slotTable = new std::vector<std::vector<Holder>>(slots);
  exitStatus = status;
  // Once for every slot: each thread that calls exit runs the next handler not yet run, and a
  // second worker calling exit while the first is in the handler would otherwise find none left
  // and end the process with the module's status.
  for (size_t i = 0; i < slots; ++i) std::atexit(OnExit);
}

InModule::InModule(size_t slot, std::string line) : slot_(slot) {
  const std::lock_guard lock(mutex);
  (*slotTable)[slot_].push_back({std::this_thread::get_id(), std::move(line)});
}

InModule::~InModule() {
  const std::lock_guard lock(mutex);
  std::vector<Holder>& holders = (*slotTable)[slot_];
  const auto own = std::find_if(holders.begin(), holders.end(), [](const Holder& holder) {
    return holder.thread == std::this_thread::get_id();
  });
  if (own != holders.end()) holders.erase(own);
}

std::function<void(const std::function<void()>& call)> Around(size_t slot, const std::string& input,
                                                              const char* ended) {
  return [slot, line = InputLine(input, ended)](const std::function<void()>& call) {
    const InModule inModule(slot, line);
    call();
  };
}

}  // namespace module_guard
