/*
 * Opens an input and records its status, taking ownership only of a stream it opened itself, so
 * that the InputFile destructor leaves stdin open.
 */
#include "delivery/input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "command_line/program.h"

namespace {

[[noreturn]] void Fail(int error) {
  throw Error(Cause::Io, std::strerror(error), error);
}

}  // namespace

void OpenInput(const std::string& path, InputFile& input) {
  if (path == "-") {
    input.file = stdin;
    if (fstat(STDIN_FILENO, &input.status) != 0) Fail(errno);
    return;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail(errno);
  if (fstat(fd, &input.status) != 0 || S_ISDIR(input.status.st_mode)) {
    // Chosen before close, which may change errno; for a folder fstat has succeeded and errno says
    // nothing.
    const int error = S_ISDIR(input.status.st_mode) ? EISDIR : errno;
    close(fd);
    Fail(error);
  }
  input.file = fdopen(fd, "rb");
  if (input.file == nullptr) {
    const int error = errno;
    close(fd);
    Fail(error);
  }
  input.owned = true;
}
