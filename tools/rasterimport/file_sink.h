// Bytes on their way to an output file: gathered into large writes, which a thread of the sink's
// own makes while the caller fills the next buffers, so that the kernel's copy of the file (most
// of the time of writing a large PNM) overlaps the decoding. Large blocks go straight through, and
// the first failure is kept.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class FileSink {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;
  // Enough that the thread which is behind, writing or filling, never waits to be woken: the other
  // one has buffers ready for it.
  static constexpr int kBuffers = 4;
  // What a sink may hold: its buffers.
  static constexpr size_t kMemory = kBuffers * kBufferSize;

  explicit FileSink(int fd);
  // Waits for the write in progress; what was not flushed is dropped.
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // False once a write failed, now or before; then Error says why and nothing more is written.
  bool Write(const uint8_t* data, size_t size) noexcept;
  // Room for `size` bytes (at most kBufferSize) to be filled and then committed: the buffer itself.
  uint8_t* Reserve(size_t size) noexcept;
  void Commit(size_t size) noexcept { used_ += size; }
  // Every byte given so far is written, or a write failed.
  bool Flush() noexcept;

  // A failure may be told only some writes after the one that failed; Flush tells it for sure.
  int Error() const noexcept;
  uint64_t Bytes() const noexcept { return handedOver_ + used_; }

 private:
  // Queues the filled buffer for the writing thread and takes the next one, once it is free.
  void HandOver() noexcept;
  void WaitUntilWritten() noexcept;
  void WriteOut(const uint8_t* data, size_t size) noexcept;
  void WriteInTurn() noexcept;

  int fd_;
  std::unique_ptr<uint8_t[]> buffers_[kBuffers];
  size_t sizes_[kBuffers] = {};
  int current_ = 0;  // the buffer being filled
  size_t used_ = 0;
  uint64_t handedOver_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: buffers queued and not yet written, the oldest first; the writing thread's
  // next buffer; the first failure.
  int queued_ = 0;
  int next_ = 0;
  bool stopping_ = false;
  int error_ = 0;
  // Started with the first buffer handed over, so that small files need none; without it (it
  // could not be had) the writes are the caller's.
  std::thread writer_;
};
