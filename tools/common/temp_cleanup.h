// The cleanup after signals: the signals are taken by a thread of their own rather than by a
// handler, so that the cleanup can wait for a file that is being made or moved into place
// (the core's temp_names registry holds their names).
#pragma once

#include <cstddef>

namespace temp_cleanup {

// Call once, before any other thread starts: makes `slots` slots in the core's registry, blocks
// the signals that end the program in this thread and so in every thread started later, and
// starts the thread that waits for them; on one of them the files are removed and the program dies
// of that signal, as it would have without this, which a shell reports as status 128 plus the
// signal's number. SIGXFSZ is ignored, so that a write past the file size limit fails with EFBIG
// like any other write error. Throws std::system_error when the thread cannot be started.
void Install(size_t slots);

}  // namespace temp_cleanup
