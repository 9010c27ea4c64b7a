#include "tools/rasterimport/file_sink.h"

#include <cstring>

#include "host/stream.h"

FileSink::FileSink(int fd) : fd_(fd), buffer_(new uint8_t[kBufferSize]) {}

bool FileSink::WriteOut(const uint8_t* data, size_t size) noexcept {
  if (error_ != 0) return false;
  FileDescriptorBackend backend(fd_);  // takes partial and interrupted writes in its stride
  error_ = backend.Write(data, size);
  written_ += size;
  return error_ == 0;
}

bool FileSink::Flush() noexcept {
  const size_t used = used_;
  used_ = 0;
  return used == 0 ? error_ == 0 : WriteOut(buffer_.get(), used);
}

uint8_t* FileSink::Reserve(size_t size) noexcept {
  if (kBufferSize - used_ < size) Flush();
  return buffer_.get() + used_;
}

bool FileSink::Write(const uint8_t* data, size_t size) noexcept {
  if (size >= kBufferSize) return Flush() && WriteOut(data, size);
  std::memcpy(Reserve(size), data, size);
  Commit(size);
  return error_ == 0;
}
