/*
 * Finds out what an output name stands for before anything is written: standard output, a name not
 * there yet, a regular file, or something else that exists, such as a device or pipe, which is
 * marked direct and skips the checks on replacing.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/delivery.h"
#include "core/error.h"
#include "core/quote.h"

namespace raster_core {

Target CheckTarget(const std::string& output, bool toStandardOutput, const struct stat* input,
                   bool replace, ExistsHint hint) {
  Target target{output, toStandardOutput, false};
  if (toStandardOutput) return target;
  const std::string shown = QuoteName(output);
  struct stat status {};
  if (stat(output.c_str(), &status) != 0) {
    if (errno != ENOENT) ThrowSystemError(shown, errno);
    return target;
  }
  target.exists = true;
  if (S_ISDIR(status.st_mode)) ThrowSystemError(shown, EISDIR);
  if (!S_ISREG(status.st_mode)) {
    target.direct = true;
    return target;
  }
  if (input != nullptr && status.st_dev == input->st_dev && status.st_ino == input->st_ino)
    throw Error(Cause::Usage, "the output " + shown + " is the input itself");
  if (!replace) ThrowExists(shown, hint);
  std::error_code error;
  // With links resolved, the path names the file itself; if that fails, the name stays as given.
  const std::filesystem::path resolved = std::filesystem::canonical(output, error);
  if (!error) target.path = resolved.string();
  return target;
}

}  // namespace raster_core
