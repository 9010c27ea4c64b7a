// Temporary files that an interrupt must not leave behind. Each worker has one slot, since it
// writes one file at a time. The signals are taken by a thread of their own rather than by a
// handler, so that the cleanup can wait for a file that is being made or moved into place: a file
// is never on disk under its temporary name without a slot naming it.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace temp_cleanup {

// Call once, before any other thread starts: makes `slots` slots, blocks the interrupt signals
// in this thread and so in every thread started later, and starts the thread that waits for them.
void Install(size_t slots);

// Holds the cleanup off while it lives. Make a file and Register it, or move it into place (or
// remove it) and Unregister it, under one hold, and the two happen as one step for an interrupt.
std::unique_lock<std::mutex> HoldOff();

// The file that worker `slot` is writing now, or none. Call with a HoldOff in hand.
void Register(size_t slot, const std::string& path);
void Unregister(size_t slot);

}  // namespace temp_cleanup
