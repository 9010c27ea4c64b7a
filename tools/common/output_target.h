// What an output's target is, checked before anything is read: a regular file to be made anew
// (and replaced only with -f), or something that is written to and never replaced.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

struct Target {
  std::string path;     // resolved through a symbolic link to the file that gets replaced
  bool direct = false;  // standard output, a device, a pipe: written to, never replaced
  bool exists = false;
};

// The target `output` ("-" when `toStandardOutput`) of the input whose status is `input`. Throws
// ToolError when it is a folder, the input itself, or an existing file without `force`.
Target CheckTarget(const std::string& output, bool toStandardOutput, const struct stat& input,
                   bool force);

// The folder of -d, checked before any input is read, so that a folder the outputs cannot go to
// fails the run at once and in one line, rather than every input after its reading: it must be a
// folder, and one that the program may write into. Throws ToolError.
void CheckOutputFolder(const std::optional<std::string>& directory);
