// peak_memory FILE PROGRAM ARGUMENT...: runs the program and writes to FILE the most memory it had
// resident at once, in KiB, exiting as it exited. The program is started from this small process:
// a process's peak counts the memory of the one it was started from, up to its exec, and the tests
// that start this one are large.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) return 125;
  const pid_t pid = fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) return 125;
  std::FILE* peak = std::fopen(argv[1], "w");
  if (peak == nullptr || std::fprintf(peak, "%ld\n", usage.ru_maxrss) < 0 || std::fclose(peak) != 0)
    return 125;
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    std::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
