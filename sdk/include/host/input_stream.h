// The host's input stream: buffered extraction of bytes and 32-bit integers from a source, the
// counterpart of OzStream.
//
// Errors are sticky: once the source fails, the stream keeps the error and gives no more bytes.
// The end of the data is told apart from a read error: IsEof says that a read wanted more bytes
// than there were, GetError that the source failed.
//
// A source that holds its bytes in memory is read in place: the stream's window is those bytes,
// so a reader that decodes from the window copies nothing on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "host/api.h"
#include "host/stream.h"

// What one read from a source gave: `count` bytes, 0 at the end of the data; `error` an errno
// value when the source failed.
struct SourceRead {
  size_t count = 0;
  int error = 0;
};

// Where a stream's bytes come from.
class HOST_API StreamSource {
 public:
  virtual ~StreamSource();
  // Reads up to `size` bytes, at least one unless at the end of the data or on an error.
  virtual SourceRead Read(uint8_t* data, size_t size) noexcept = 0;
  // All the source's bytes when it holds them in memory; empty otherwise.
  virtual std::span<const uint8_t> GetBytesInMemory() const noexcept { return {}; }
  // Whether a read at the end of the data answers at once, as memory and regular files do: only
  // then may a reader look for bytes past the end of what it reads. A pipe's read waits for its
  // writer, who may keep it open long after the last byte of a picture.
  virtual bool EndIsKnown() const noexcept { return true; }
};

// Bytes that the caller keeps alive for the stream's lifetime.
class HOST_API MemorySource final : public StreamSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}
  SourceRead Read(uint8_t* data, size_t size) noexcept override;
  std::span<const uint8_t> GetBytesInMemory() const noexcept override { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t next_ = 0;
};

// Reads a file descriptor that the caller owns, retrying interrupted reads.
class HOST_API FileDescriptorSource final : public StreamSource {
 public:
  explicit FileDescriptorSource(int fd) noexcept : fd_(fd) {}
  SourceRead Read(uint8_t* data, size_t size) noexcept override;
  // For a regular file.
  bool EndIsKnown() const noexcept override;

 private:
  int fd_;
};

class HOST_API IzStream {
 public:
  static constexpr size_t kDefaultBufferSize = 64 * 1024;

  // The source must outlive the stream. A source in memory needs no buffer; for others, throws
  // std::bad_alloc when the buffer cannot be had.
  explicit IzStream(StreamSource& source, size_t bufferSize = kDefaultBufferSize);
  ~IzStream();
  IzStream(const IzStream&) = delete;
  IzStream& operator=(const IzStream&) = delete;

  // A value that could not be read whole is 0; IsEof or HasError then says why.
  IzStream& operator>>(uint8_t& value) noexcept {
    if (next_ == end_ && !FillWindow()) [[unlikely]] {
      value = 0;
      return *this;
    }
    value = *next_++;
    return *this;
  }

  IzStream& operator>>(uint32_t& value) noexcept {
    uint8_t bytes[4];
    if (ReadBytes(bytes, sizeof bytes) != sizeof bytes) {
      value = 0;
      return *this;
    }
    value = numberFormat_ == kNumberFormatIntBigEndian
                ? uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
                      uint32_t{bytes[3]}
                : uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[1]} << 8 |
                      uint32_t{bytes[0]};
    return *this;
  }

  // Any code other than big-endian means little-endian, as for OzStream.
  void SetNumberFormatInt(uint16_t code) noexcept { numberFormat_ = code; }
  uint16_t GetNumberFormatInt() const noexcept { return numberFormat_; }

  // Reads `size` bytes; answers how many it got, fewer only at the end of the data or on an error.
  size_t ReadBytes(uint8_t* data, size_t size) noexcept;
  // Passes over `size` bytes; answers how many it passed, as ReadBytes.
  uint64_t SkipBytes(uint64_t size) noexcept;

  // The bytes read from the source and not yet taken, to be read in place.
  std::span<const uint8_t> GetWindow() const noexcept {
    return {next_, static_cast<size_t>(end_ - next_)};
  }
  // Takes `size` bytes of the window, at most its size.
  void Consume(size_t size) noexcept { next_ += size; }
  // Reads more when the window is empty: false at the end of the data or on an error, and then
  // IsEof or HasError is set.
  bool FillWindow() noexcept;

  // Whether a read past the data's end answers at once (StreamSource::EndIsKnown).
  bool EndIsKnown() const noexcept { return inMemory_ || source_.EndIsKnown(); }

  // True once a read wanted more bytes than the data holds.
  bool IsEof() const noexcept { return eof_; }
  // 0, or the errno value of the source's first failure.
  int GetError() const noexcept { return error_; }
  bool HasError() const noexcept { return error_ != 0; }
  // Bytes taken so far.
  uint64_t Tell() const noexcept { return taken_ + static_cast<uint64_t>(next_ - begin_); }

 private:
  StreamSource& source_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t bufferSize_ = 0;
  const uint8_t* begin_ = nullptr;
  const uint8_t* next_ = nullptr;
  const uint8_t* end_ = nullptr;
  // Bytes of windows before the present one.
  uint64_t taken_ = 0;
  int error_ = 0;
  bool eof_ = false;
  bool inMemory_ = false;
  uint16_t numberFormat_ = kNumberFormatIntLittleEndian;
};
