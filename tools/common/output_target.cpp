/*
 * Settles with stat what an output name leads to, and whether the folder of -d can take files.
 * CheckTarget goes from the plainest case to the strictest: standard output, a missing name, a
 * folder, a device or pipe, and last a regular file, which alone needs force.
 */
#include "tools/common/output_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/readers/quote.h"
#include "tools/common/program.h"

Target CheckTarget(const std::string& output, bool toStandardOutput, const struct stat& input,
                   bool force) {
  Target target{output, toStandardOutput, false};
  if (toStandardOutput) return target;
  struct stat status {};
  if (stat(output.c_str(), &status) != 0) {
    // A missing name just means a new file; any other error leaves the target unknown.
    if (errno != ENOENT) throw ToolError(QuoteName(output) + ": " + std::strerror(errno));
    return target;
  }
  target.exists = true;
  if (S_ISDIR(status.st_mode)) throw ToolError(QuoteName(output) + ": " + std::strerror(EISDIR));
  if (!S_ISREG(status.st_mode)) {
    target.direct = true;
    return target;
  }
  // Device and inode together identify a file, so a link to the input is caught too. This comes
  // before the test of force, so -f cannot make an input replace itself.
  if (status.st_dev == input.st_dev && status.st_ino == input.st_ino)
    throw ToolError("the output " + QuoteName(output) + " is the input itself");
  if (!force) throw ToolError(QuoteName(output) + " exists (use -f to replace it)");
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(output, error);
  if (!error) target.path = resolved.string();
  return target;
}

void CheckOutputFolder(const std::optional<std::string>& directory) {
  if (!directory) return;
  const std::string shown = "-d " + QuoteName(*directory) + ": ";
  struct stat status {};
  if (stat(directory->c_str(), &status) != 0) throw ToolError(shown + std::strerror(errno));
  if (!S_ISDIR(status.st_mode)) throw ToolError(shown + std::strerror(ENOTDIR));
  // New files are made in it (write), under names looked up in it (search).
  if (faccessat(AT_FDCWD, directory->c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    throw ToolError(shown + "cannot write into this folder: " + std::strerror(errno));
}
