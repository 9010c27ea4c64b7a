#include "batch/module_guard.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "command_line/program.h"
#include "core/temp_names.h"

namespace module_guard {
namespace {

std::mutex mutex;
// Made once before any worker starts and never freed: exit handlers may read it at any time.
std::vector<std::string>* slotTable = nullptr;
int exitStatus = 1;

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
    for (const std::string& line : *slotTable) {
      if (line.empty()) continue;
      inModule = true;
      WriteAll(line + "\n");
    }
  }
  if (!inModule) return;
  raster_core::temp_names::RemoveAllAndHoldOff();
  _exit(exitStatus);
}

}  // namespace

void Install(size_t slots, int status) {
  slotTable = new std::vector<std::string>(slots);
  exitStatus = status;
  // Once for every slot: each thread that calls exit runs the next handler not yet run, and a
  // second worker calling exit while the first is in the handler would otherwise find none left
  // and end the process with the module's status.
  for (size_t i = 0; i < slots; ++i) std::atexit(OnExit);
}

InModule::InModule(size_t slot, std::string line) : slot_(slot) {
  const std::lock_guard lock(mutex);
  (*slotTable)[slot_] = std::move(line);
}

InModule::~InModule() {
  const std::lock_guard lock(mutex);
  (*slotTable)[slot_].clear();
}

std::function<void(const std::function<void()>& call)> Around(size_t slot, const std::string& input,
                                                              const char* ended) {
  return [slot, line = InputLine(input, ended)](const std::function<void()>& call) {
    const InModule inModule(slot, line);
    call();
  };
}

}  // namespace module_guard
