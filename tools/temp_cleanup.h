// Temporary files that an interrupt must not leave behind. Each worker has one slot, since it
// writes one file at a time; a signal handler removes what the slots name and then lets the
// signal take its usual course.
#pragma once

#include <cstddef>
#include <string>

namespace temp_cleanup {

// Call once, before any worker starts: makes `slots` slots and installs the signal handlers.
void Install(size_t slots);
// The file that worker `slot` is writing now, or none.
void Register(size_t slot, const std::string& path);
void Unregister(size_t slot);

}  // namespace temp_cleanup
