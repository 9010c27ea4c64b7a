// Bytes on their way to an output file: small writes gathered into large ones, large ones passed
// straight through, and the first failure kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class FileSink {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  explicit FileSink(int fd);
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // False once a write failed, now or before; then Error says why and nothing more is written.
  bool Write(const uint8_t* data, size_t size) noexcept;
  // Room for `size` bytes (at most kBufferSize) to be filled and then committed: the buffer itself.
  uint8_t* Reserve(size_t size) noexcept;
  void Commit(size_t size) noexcept { used_ += size; }
  bool Flush() noexcept;

  int Error() const noexcept { return error_; }
  uint64_t Bytes() const noexcept { return written_ + used_; }

 private:
  bool WriteOut(const uint8_t* data, size_t size) noexcept;

  int fd_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  int error_ = 0;
};
