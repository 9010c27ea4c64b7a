// The cleanup after signals: the signals are taken by a thread of their own rather than by a
// handler, so that the cleanup can wait for a file that is being made or moved into place (the
// core's temp_names registry holds their names, a slot for each worker).
#pragma once

#include <cstddef>
#include <functional>

namespace temp_cleanup {

// Call once, before any other thread starts: makes `slots` slots in the core's registry, blocks
// the signals that end the program in this thread and so in every thread started later, and
// starts the thread that waits for them; on one of them the files are removed and the program dies
// of that signal, as it would have without this, which a shell reports as status 128 plus the
// signal's number. SIGWINCH is taken there too (OnResize). SIGXFSZ is ignored, so that a write past
// the file size limit fails with EFBIG like any other write error.
// Throws std::system_error when the thread cannot be started.
void Install(size_t slots);

// Has the thread that waits for the signals call `resized` on each SIGWINCH, which tells of a
// new size of the terminal, until it is called again; empty: nothing is called. SIGWINCH is taken
// by that thread from Install on, whether anything listens or not: by default it does nothing.
void OnResize(std::function<void()> resized);

// A write failed with EPIPE: the reader of standard output has gone. A signal-blocked thread got
// the error in place of SIGPIPE, which ends a program by default; so, as that signal would have,
// this removes every registered file and the program dies of SIGPIPE, quietly. Returns, for the
// caller to report the failed write, when the program's caller ignores or blocks SIGPIPE and so
// asked for the error. Call without a HoldOff in hand.
void EndOnBrokenPipe();

}  // namespace temp_cleanup
