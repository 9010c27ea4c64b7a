#include "delivery/standard_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "batch/temp_cleanup.h"

bool OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, since the lower ones are open by now.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  return true;
}

namespace {

// Standard output, or another descriptor of the pipe it is, such as /dev/stdout opened anew.
bool IsStandardOutput(int fd) {
  if (fd == STDOUT_FILENO) return true;
  struct stat given {
  }, output{};
  return fstat(fd, &given) == 0 && fstat(STDOUT_FILENO, &output) == 0 && S_ISFIFO(given.st_mode) &&
         given.st_dev == output.st_dev && given.st_ino == output.st_ino;
}

}  // namespace

void EndIfStandardOutputGone(int fd, int error) {
  if (error == EPIPE && IsStandardOutput(fd)) temp_cleanup::EndOnBrokenPipe();
}

namespace {

// The cause of the first failed write to standard output. The stream keeps only that one failed,
// and a later flush with nothing buffered no longer tells why.
int firstOutputError = 0;

void KeepOutputError(int error) {
  EndIfStandardOutputGone(STDOUT_FILENO, error);
  if (firstOutputError == 0) firstOutputError = error != 0 ? error : EIO;
}

}  // namespace

void PutStandardOutput(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) KeepOutputError(errno);
}

int FlushStandardOutput() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) KeepOutputError(errno);
  return firstOutputError;
}
