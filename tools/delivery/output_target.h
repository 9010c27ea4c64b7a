// The folder of -d, checked before any input is read. (What each output's target is, and how a
// file gets there, is the core's: hosting/core/delivery.h.)
#pragma once

#include <optional>
#include <string>

// The folder of -d, checked before any input is read, so that a folder the outputs cannot go to
// fails the run at once and in one line, rather than every input after its reading: it must be a
// folder, and one that the program may write into. Throws Error.
void CheckOutputFolder(const std::optional<std::string>& directory);
