#include "core/temp_names.h"

#include <unistd.h>

#include <vector>

namespace raster_core::temp_names {
namespace {

std::mutex mutex;
// Made once before any worker starts and never freed: the cleanup may read it at any time.
std::vector<std::string>* slotTable = nullptr;

}  // namespace

void MakeSlots(size_t slots) {
  slotTable = new std::vector<std::string>(slots);
}

std::unique_lock<std::mutex> HoldOff() {
  return std::unique_lock<std::mutex>(mutex);
}

void Register(size_t slot, const std::string& path) {
  if (slotTable != nullptr && slot < slotTable->size()) (*slotTable)[slot] = path;
}

void Unregister(size_t slot) {
  if (slotTable != nullptr && slot < slotTable->size()) (*slotTable)[slot].clear();
}

void RemoveAllAndHoldOff() {
  // Kept locked: no worker makes another file on the way out.
  mutex.lock();
  if (slotTable == nullptr) return;
  for (const std::string& path : *slotTable)
    if (!path.empty()) unlink(path.c_str());
}

}  // namespace raster_core::temp_names
