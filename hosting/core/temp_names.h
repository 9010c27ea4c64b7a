// Named temporary files that an interrupt must not leave behind. A host that cleans up after
// signals (the programs' temp_cleanup) makes one slot for each of its workers, since a worker has
// at most one such name at a time; a file is never on disk under its temporary name without a slot
// naming it. Hosts that make no slots (the C API, Python) register nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace raster_core::temp_names {

// The slot of a host that registers nothing.
inline constexpr size_t kNoSlot = SIZE_MAX;

// Call once, before any other thread starts: makes `slots` slots.
void MakeSlots(size_t slots);

// Holds the cleanup off while it lives. Make a file and Register it, or move it into place (or
// remove it) and Unregister it, under one hold, and the two happen as one step for an interrupt.
std::unique_lock<std::mutex> HoldOff();

// The file that worker `slot` is writing now, or none. Call with a HoldOff in hand; slots that
// were not made are not registered.
void Register(size_t slot, const std::string& path);
void Unregister(size_t slot);

// Removes every registered file now, waiting for a file that is being made or moved into place,
// and holds every later one off for good: for a process on its way out.
void RemoveAllAndHoldOff();

}  // namespace raster_core::temp_names
