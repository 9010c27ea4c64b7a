// The host's output stream: buffered insertion of bytes and 32-bit integers, flushed to a backend.
//
// Errors are sticky: once the backend fails, the stream keeps the error, drops every later byte,
// and Flush answers false, so that no caller can take a failed write for a finished one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "host/api.h"

// Integer byte-order codes of OzStream::SetNumberFormatInt.
inline constexpr uint16_t kNumberFormatIntBigEndian = 0;
inline constexpr uint16_t kNumberFormatIntLittleEndian = 1;

// Where a stream's bytes go.
class HOST_API StreamBackend {
 public:
  virtual ~StreamBackend();
  // Takes all `size` bytes; answers 0, or an errno value when they could not all be taken.
  virtual int Write(const uint8_t* data, size_t size) noexcept = 0;
};

// Keeps every byte in memory.
class HOST_API MemoryBackend final : public StreamBackend {
 public:
  int Write(const uint8_t* data, size_t size) noexcept override;
  const std::vector<uint8_t>& Bytes() const noexcept { return bytes_; }
  std::vector<uint8_t> TakeBytes() noexcept { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// Writes to a file descriptor that the caller owns, retrying interrupted and partial writes.
class HOST_API FileDescriptorBackend final : public StreamBackend {
 public:
  explicit FileDescriptorBackend(int fd) noexcept : fd_(fd) {}
  int Write(const uint8_t* data, size_t size) noexcept override;

 private:
  int fd_;
};

// Counts the bytes and keeps none.
class HOST_API DiscardBackend final : public StreamBackend {
 public:
  int Write(const uint8_t* data, size_t size) noexcept override;
  uint64_t ByteCount() const noexcept { return count_; }

 private:
  uint64_t count_ = 0;
};

class HOST_API OzStream {
 public:
  static constexpr size_t kDefaultBufferSize = 64 * 1024;

  // The backend must outlive the stream. Throws std::bad_alloc when the buffer cannot be had.
  explicit OzStream(StreamBackend& backend, size_t bufferSize = kDefaultBufferSize);
  // Flushes what is still buffered. A failure there can no longer be reported: call Flush first.
  ~OzStream();
  OzStream(const OzStream&) = delete;
  OzStream& operator=(const OzStream&) = delete;

  OzStream& operator<<(uint8_t value) noexcept {
    char8_t* next = next_;
    if (next == end_) [[unlikely]]
      next = FlushBuffer();
    *next = static_cast<char8_t>(value);
    next_ = next + 1;
    return *this;
  }

  OzStream& operator<<(uint32_t value) noexcept {
    if (numberFormat_ == kNumberFormatIntBigEndian) {
      return *this << static_cast<uint8_t>(value >> 24) << static_cast<uint8_t>(value >> 16)
                   << static_cast<uint8_t>(value >> 8) << static_cast<uint8_t>(value);
    }
    return *this << static_cast<uint8_t>(value) << static_cast<uint8_t>(value >> 8)
                 << static_cast<uint8_t>(value >> 16) << static_cast<uint8_t>(value >> 24);
  }

  // Inserts `size` bytes at once: the same bytes, the same error and the same Tell as `size`
  // single insertions, with one copy.
  OzStream& Write(const uint8_t* data, size_t size) noexcept {
    if (size <= static_cast<size_t>(end_ - next_)) [[likely]] {
      if (size != 0) std::memcpy(next_, data, size);
      next_ += size;
      return *this;
    }
    return WriteAcrossFlushes(data, size);
  }

  // Space for the caller to write up to `size` bytes into the buffer itself, then hand to Commit
  // how many it wrote: what a writer that knows a bound before it knows the bytes uses. Null
  // when `size` exceeds BufferSize(); nothing else may be inserted between the two calls.
  uint8_t* Reserve(size_t size) noexcept {
    if (size > static_cast<size_t>(end_ - next_)) [[unlikely]] {
      if (size > BufferSize()) return nullptr;
      FlushBuffer();
    }
    return reinterpret_cast<uint8_t*>(next_);
  }
  // The first `size` bytes of the space Reserve gave are inserted.
  void Commit(size_t size) noexcept { next_ += size; }
  // The most that one Reserve can give.
  size_t BufferSize() const noexcept { return static_cast<size_t>(end_ - begin_); }

  // Any code other than big-endian means little-endian.
  void SetNumberFormatInt(uint16_t code) noexcept { numberFormat_ = code; }
  uint16_t GetNumberFormatInt() const noexcept { return numberFormat_; }

  // Hands the buffered bytes to the backend. False when the stream has an error, now or before.
  bool Flush() noexcept;
  // 0, or the errno value of the first failed backend write.
  int GetError() const noexcept { return error_; }
  bool HasError() const noexcept { return error_ != 0; }
  // Bytes inserted so far, including any dropped after an error.
  uint64_t Tell() const noexcept { return flushed_ + static_cast<uint64_t>(next_ - begin_); }

 private:
  // Hands the buffered bytes on and answers where the next byte goes: an insertion carries on with
  // that pointer in a register and has nothing to read back from memory after the call.
  char8_t* FlushBuffer() noexcept;
  OzStream& WriteAcrossFlushes(const uint8_t* data, size_t size) noexcept;

  // char8_t, unlike the other byte types, aliases nothing else: stores into the buffer do not make
  // the compiler reload its callers' state.
  char8_t* next_;
  char8_t* end_;
  char8_t* begin_;
  std::unique_ptr<char8_t[]> buffer_;
  StreamBackend& backend_;
  uint64_t flushed_ = 0;
  int error_ = 0;
  uint16_t numberFormat_ = kNumberFormatIntLittleEndian;
};
