// The standard descriptors as a program may find them, and the end of its standard output.
#pragma once

#include <string_view>

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, before anything else opens a
// file that would otherwise take its number and receive what is meant for standard output or
// error. False when that cannot be done.
bool OpenClosedStandardDescriptors();

// A write to `fd` failed with `error`. When the reader of standard output has gone (EPIPE), the
// program ends as the peers' tools end, by SIGPIPE and without a message, its unfinished files
// removed (temp_cleanup::EndOnBrokenPipe); otherwise it returns, for the caller to report.
void EndIfStandardOutputGone(int fd, int error);

// Writes `text` to standard output, keeping the cause of the first write that fails; a reader
// that has gone ends the program (EndIfStandardOutputGone).
void PutStandardOutput(std::string_view text);

// Flushes standard output: 0, or the errno value of a write that failed, now or before.
int FlushStandardOutput();
