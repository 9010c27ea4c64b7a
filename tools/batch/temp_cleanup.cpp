#include "batch/temp_cleanup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "core/temp_names.h"

namespace temp_cleanup {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2};

// Whether SIGPIPE ends the program, but for the blocking that Install does: the caller neither
// ignores it nor blocks it. Set once by Install, before any worker starts.
bool installed = false;
bool pipeSignalEnds = true;

bool PipeSignalEndsNow() {
  struct sigaction current = {};
  sigset_t blocked;
  if (sigaction(SIGPIPE, nullptr, &current) != 0 ||
      pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0)
    return false;
  return current.sa_handler != SIG_IGN && sigismember(&blocked, SIGPIPE) == 0;
}

// The signals to clean up after: those the caller did not choose to ignore.
sigset_t CleanupSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kSignals) {
    struct sigaction current = {};
    sigaction(signal, nullptr, &current);
    if (current.sa_handler != SIG_IGN) sigaddset(&set, signal);
  }
  return set;
}

[[noreturn]] void CleanUpAndDie(int signal) {
  // Waits for a worker that is making or moving a file; the workers never get the hold again.
  raster_core::temp_names::RemoveAllAndHoldOff();
  // Die of the signal, as without this thread.
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, signal);
  pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
  raise(signal);
  _exit(128 + signal);
}

std::mutex resizeMutex;
// Never freed, as the slots are not: the thread may be told of a resize while the program ends.
std::function<void()>* const resizeListener = new std::function<void()>();

void TellResize() {
  const std::lock_guard lock(resizeMutex);
  if (*resizeListener) (*resizeListener)();
}

}  // namespace

void Install(size_t slots) {
  pipeSignalEnds = PipeSignalEndsNow();
  installed = true;
  raster_core::temp_names::MakeSlots(slots);
  signal(SIGXFSZ, SIG_IGN);
  sigset_t set = CleanupSignals();
  sigaddset(&set, SIGWINCH);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  // A pipe closed under a worker's write still reaches it as an EPIPE error, since the signal
  // stays blocked in that thread; a SIGPIPE sent to the process comes here.
  try {
    std::thread([set] {
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (signal != SIGWINCH) CleanUpAndDie(signal);
        TellResize();
      }
    }).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
}

void EndOnBrokenPipe() {
  if (installed ? pipeSignalEnds : PipeSignalEndsNow()) CleanUpAndDie(SIGPIPE);
}

void OnResize(std::function<void()> resized) {
  const std::lock_guard lock(resizeMutex);
  *resizeListener = std::move(resized);
}

}  // namespace temp_cleanup
