// Bytes on their way to an output file, gathered into writes of one size at multiples of it in the
// file; the first failure is kept. Writing behind, a thread of the sink's own makes the writes
// while the caller fills the next buffers, so that the kernel's copy of the file (most of the time
// of writing a large PNM) overlaps the decoding.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class FileSink {
 public:
  // The bytes of each write.
  static constexpr size_t kBufferSize = 256 * 1024;
  // What Reserve gives at most, which may reach past kBufferSize into the buffer's spare room.
  static constexpr size_t kMostReserved = 128 * 1024;
  static constexpr size_t kBufferCapacity = kBufferSize + kMostReserved;
  // Enough that the thread which is ahead, writing or filling, has buffers to go on with while the
  // other one catches up.
  static constexpr int kBuffers = 4;
  // What a sink may hold: its buffers.
  static constexpr size_t kMemory = kBuffers * kBufferCapacity;

  FileSink(int fd, bool writeBehind);
  // Waits for the write in progress; what was not flushed is dropped.
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Copies `data` in. False once a write failed, now or before; then Error says why and nothing
  // more is written.
  bool Write(const uint8_t* data, size_t size) noexcept;
  // Room for `size` bytes (at most kMostReserved) to be filled and then committed: the buffer
  // itself.
  uint8_t* Reserve(size_t size) noexcept;
  void Commit(size_t size) noexcept { used_ += size; }
  // Every byte given so far is written, or a write failed.
  bool Flush() noexcept;

  // Writing behind, a failure may be told only some writes after the one that failed; Flush tells
  // it for sure.
  int Error() const noexcept;
  uint64_t Bytes() const noexcept { return handedOver_ + used_; }

 private:
  // Queues the filled buffer (`all` of it, or its first kBufferSize bytes) for the writing thread
  // and takes the next one, once it is free.
  void HandOver(bool all) noexcept;
  void WaitUntilWritten() noexcept;
  void WriteOut(const uint8_t* data, size_t size) noexcept;
  void WriteInTurn() noexcept;

  // The buffers' block is pixel memory (AllocatePixelMemory), which goes back to the system.
  struct MemoryDeleter {
    size_t bytes;
    void operator()(uint8_t* block) const noexcept;
  };

  static std::unique_ptr<uint8_t[], MemoryDeleter> NewMemory(size_t bytes);

  int fd_;
  const bool writeBehind_;
  std::unique_ptr<uint8_t[], MemoryDeleter> memory_;
  uint8_t* buffers_[kBuffers] = {};
  size_t sizes_[kBuffers] = {};
  int current_ = 0;  // the buffer being filled
  size_t used_ = 0;
  uint64_t handedOver_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable writerWakes_;
  std::condition_variable fillerWakes_;
  // Buffers queued and not yet written, the oldest first: changed under mutex_, and read without
  // it by a thread that waits a moment before it sleeps.
  std::atomic<int> queued_{0};
  std::atomic<bool> stopping_{false};
  // Guarded by mutex_: the writing thread's next buffer, who sleeps, the first failure.
  int next_ = 0;
  bool writerSleeps_ = false;
  bool fillerSleeps_ = false;
  int error_ = 0;
  // Started with the first full buffer handed over, so that small files need none; without it
  // (it could not be had) the writes are the caller's.
  std::thread writer_;
};
