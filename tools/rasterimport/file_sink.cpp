#include "rasterimport/file_sink.h"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/imaging.h"
#include "host/stream.h"

namespace {

// How long a thread that waits for the other one looks again and again before it sleeps. Waking a
// sleeping thread takes longer here than a buffer takes to fill or to write (about 60 us), and
// the other thread is then kept waiting in turn. Between looks the thread pauses, which leaves a
// processor core's other thread its resources, and now and then yields, so that a thread waited
// for on the same processor goes on meanwhile.
constexpr auto kSpinTime = std::chrono::microseconds(200);
constexpr int kPausesBetweenYields = 256;

inline void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <class Ready>
void SpinUntil(Ready ready) noexcept {
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  while (!ready()) {
    for (int i = 0; i < kPausesBetweenYields && !ready(); ++i) Pause();
    if (ready() || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::yield();
  }
}

// The writing thread is to run beside the filling one: left to itself, the scheduler often woke
// it on the processor of the thread that woke it, and then the two took turns on that one for
// the whole file, as slowly as one thread. It may run on any other processor the caller may use.
void KeepOffThisProcessor(std::thread& thread) noexcept {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int here = sched_getcpu();
  if (here < 0 || here >= CPU_SETSIZE || sched_getaffinity(0, sizeof allowed, &allowed) != 0)
    return;
  CPU_CLR(here, &allowed);
  if (CPU_COUNT(&allowed) == 0) return;
  pthread_setaffinity_np(thread.native_handle(), sizeof allowed, &allowed);
#else
  (void)thread;
#endif
}

}  // namespace

void FileSink::MemoryDeleter::operator()(uint8_t* block) const noexcept {
  FreePixelMemory(block, bytes);
}

std::unique_ptr<uint8_t[], FileSink::MemoryDeleter> FileSink::NewMemory(size_t bytes) {
  return {static_cast<uint8_t*>(AllocatePixelMemory(bytes)), MemoryDeleter{bytes}};
}

FileSink::FileSink(int fd, bool writeBehind)
    : fd_(fd),
      writeBehind_(writeBehind),
      // One block for all buffers, whose pages are taken as the buffers are first filled: a small
      // file touches a few.
      memory_(NewMemory((writeBehind ? kBuffers : 1) * kBufferCapacity)) {
  for (int i = 0; i < (writeBehind ? kBuffers : 1); ++i)
    buffers_[i] = memory_.get() + i * kBufferCapacity;
}

FileSink::~FileSink() {
  if (!writer_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    writerWakes_.notify_one();
  }
  writer_.join();
}

int FileSink::Error() const noexcept {
  const std::lock_guard lock(mutex_);
  return error_;
}

void FileSink::WriteOut(const uint8_t* data, size_t size) noexcept {
  FileDescriptorBackend backend(fd_);  // takes partial and interrupted writes in its stride
  const int error = backend.Write(data, size);
  const std::lock_guard lock(mutex_);
  if (error_ == 0) error_ = error;
}

void FileSink::WriteInTurn() noexcept {
  for (;;) {
    SpinUntil([&] { return queued_ != 0 || stopping_; });
    std::unique_lock lock(mutex_);
    writerSleeps_ = true;
    writerWakes_.wait(lock, [&] { return queued_ != 0 || stopping_; });
    writerSleeps_ = false;
    // Stopping short of a flush, the file is being given up: what is queued need not be written.
    if (queued_ == 0 || stopping_) return;
    const int buffer = next_;
    const bool failed = error_ != 0;
    lock.unlock();
    if (!failed) WriteOut(buffers_[buffer], sizes_[buffer]);
    lock.lock();
    next_ = (next_ + 1) % kBuffers;
    --queued_;
    if (fillerSleeps_) fillerWakes_.notify_one();
  }
}

void FileSink::WaitUntilWritten() noexcept {
  SpinUntil([&] { return queued_ == 0; });
  std::unique_lock lock(mutex_);
  fillerSleeps_ = true;
  fillerWakes_.wait(lock, [&] { return queued_ == 0; });
  fillerSleeps_ = false;
}

void FileSink::HandOver(bool all) noexcept {
  // Short of flushing, a buffer's first kBufferSize bytes go, and what was put past them waits in
  // the next buffer: every write but the last is then of kBufferSize bytes at a multiple of it in
  // the file, which the kernel takes in large pieces of its page cache, faster than writes that
  // begin or end elsewhere.
  const size_t whole = all ? used_ : std::min(used_, kBufferSize);
  if (whole == 0) return;
  const size_t tail = used_ - whole;
  uint8_t* const full = buffers_[current_];
  used_ = tail;
  handedOver_ += whole;
  // A file that fits in one buffer is written by the caller: a thread would only add its start.
  if (writeBehind_ && !all && !writer_.joinable()) {
    try {
      writer_ = std::thread([this] { WriteInTurn(); });
      KeepOffThisProcessor(writer_);
    } catch (...) {
    }
  }
  if (!writer_.joinable()) {
    if (Error() == 0) WriteOut(full, whole);
    std::memmove(full, full + whole, tail);
    return;
  }
  sizes_[current_] = whole;
  {
    const std::lock_guard lock(mutex_);
    ++queued_;
    if (writerSleeps_) writerWakes_.notify_one();
  }
  // The next buffer is free once fewer than all are queued.
  if (queued_ == kBuffers) {
    SpinUntil([&] { return queued_ < kBuffers; });
    std::unique_lock lock(mutex_);
    fillerSleeps_ = true;
    fillerWakes_.wait(lock, [&] { return queued_ < kBuffers; });
    fillerSleeps_ = false;
  }
  current_ = (current_ + 1) % kBuffers;
  // The writing thread only reads the full buffer meanwhile.
  std::memcpy(buffers_[current_], full + whole, tail);
}

bool FileSink::Flush() noexcept {
  HandOver(true);
  if (writer_.joinable()) WaitUntilWritten();
  return Error() == 0;
}

uint8_t* FileSink::Reserve(size_t size) noexcept {
  // Below kBufferSize used, a buffer has room for kMostReserved more.
  if (used_ >= kBufferSize || kBufferCapacity - used_ < size) HandOver(false);
  return buffers_[current_] + used_;
}

bool FileSink::Write(const uint8_t* data, size_t size) noexcept {
  while (size != 0) {
    const size_t piece = std::min(size, kMostReserved);
    std::memcpy(Reserve(piece), data, piece);
    Commit(piece);
    data += piece;
    size -= piece;
  }
  return Error() == 0;
}
