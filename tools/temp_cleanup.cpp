#include "tools/temp_cleanup.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace temp_cleanup {
namespace {

struct Slot {
  std::atomic<bool> used{false};
  char path[PATH_MAX] = {};
};

// Set once before any worker or handler can run, never freed: the handler may run at any time.
Slot* slotTable = nullptr;
size_t slotCount = 0;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void RemoveAndResignal(int signal) {
  for (size_t i = 0; i < slotCount; ++i)
    if (slotTable[i].used.load(std::memory_order_acquire)) unlink(slotTable[i].path);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

}  // namespace

void Install(size_t slots) {
  static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the slots");
  slotTable = new Slot[slots];
  slotCount = slots;
  for (int signal : kSignals) {
    struct sigaction previous = {};
    sigaction(signal, nullptr, &previous);
    // A signal that the caller chose to ignore stays ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = RemoveAndResignal;
    sigfillset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

void Register(size_t slot, const std::string& path) {
  Slot& entry = slotTable[slot];
  // No file can have been made under a longer path.
  if (path.size() >= PATH_MAX) return;
  std::memcpy(entry.path, path.c_str(), path.size() + 1);
  entry.used.store(true, std::memory_order_release);
}

void Unregister(size_t slot) {
  slotTable[slot].used.store(false, std::memory_order_release);
}

}  // namespace temp_cleanup
