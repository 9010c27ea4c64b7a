#include "tools/rasterimport/file_sink.h"

#include <cstring>

#include "host/stream.h"

FileSink::FileSink(int fd) : fd_(fd) {
  // Pages are taken as the buffers are first filled: a small file touches one.
  for (auto& buffer : buffers_) buffer.reset(new uint8_t[kBufferSize]);
}

FileSink::~FileSink() {
  if (!writer_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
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
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return queued_ != 0 || stopping_; });
    if (queued_ == 0) return;
    const int buffer = next_;
    const bool failed = error_ != 0;
    lock.unlock();
    if (!failed) WriteOut(buffers_[buffer].get(), sizes_[buffer]);
    lock.lock();
    next_ = (next_ + 1) % kBuffers;
    --queued_;
    changed_.notify_all();
  }
}

void FileSink::WaitUntilWritten() noexcept {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queued_ == 0; });
}

void FileSink::HandOver() noexcept {
  const size_t used = used_;
  used_ = 0;
  if (used == 0) return;
  handedOver_ += used;
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { WriteInTurn(); });
    } catch (...) {
    }
  }
  if (!writer_.joinable()) {
    if (Error() == 0) WriteOut(buffers_[current_].get(), used);
    return;
  }
  sizes_[current_] = used;
  {
    std::unique_lock lock(mutex_);
    ++queued_;
    changed_.notify_all();
    // The next buffer is free once fewer than all are queued.
    changed_.wait(lock, [&] { return queued_ < kBuffers; });
  }
  current_ = (current_ + 1) % kBuffers;
}

bool FileSink::Flush() noexcept {
  HandOver();
  WaitUntilWritten();
  return Error() == 0;
}

uint8_t* FileSink::Reserve(size_t size) noexcept {
  if (kBufferSize - used_ < size) HandOver();
  return buffers_[current_].get() + used_;
}

bool FileSink::Write(const uint8_t* data, size_t size) noexcept {
  if (size >= kBufferSize) {
    if (!Flush()) return false;
    handedOver_ += size;
    WriteOut(data, size);
    return Error() == 0;
  }
  std::memcpy(Reserve(size), data, size);
  Commit(size);
  return Error() == 0;
}
