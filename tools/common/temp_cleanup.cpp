#include "tools/common/temp_cleanup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "hosting/core/temp_names.h"

namespace temp_cleanup {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2};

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

}  // namespace

void Install(size_t slots) {
  raster_core::temp_names::MakeSlots(slots);
  signal(SIGXFSZ, SIG_IGN);
  const sigset_t set = CleanupSignals();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  // A pipe closed under a worker's write still reaches it as an EPIPE error, since the signal
  // stays blocked in that thread; a SIGPIPE sent to the process comes here.
  try {
    std::thread([set] {
      int signal = 0;
      while (sigwait(&set, &signal) != 0) {
      }
      CleanUpAndDie(signal);
    }).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
}

}  // namespace temp_cleanup
