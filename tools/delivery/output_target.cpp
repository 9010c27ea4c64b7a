/*
 * Checks the folder of -d in three steps, existence, kind and access, and puts the option and the
 * quoted name before the system's cause.
 */
#include "delivery/output_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "command_line/program.h"
#include "core/quote.h"

void CheckOutputFolder(const std::optional<std::string>& directory) {
  if (!directory) return;
  const std::string shown = "-d " + QuoteName(*directory) + ": ";
  struct stat status {};
  // stat follows symbolic links, so a link to a folder passes as the folder.
  if (stat(directory->c_str(), &status) != 0)
    throw Error(Cause::Io, shown + std::strerror(errno), errno);
  if (!S_ISDIR(status.st_mode)) throw Error(Cause::Io, shown + std::strerror(ENOTDIR), ENOTDIR);
  // New files are made in it (write), under names looked up in it (search).
  if (faccessat(AT_FDCWD, directory->c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    throw Error(Cause::Io, shown + "cannot write into this folder: " + std::strerror(errno), errno);
}
