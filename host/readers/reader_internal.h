// What the format readers share: the byte source they decode from and the size checks that come
// before any pixel memory is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "host/imaging.h"
#include "host/readers/picture_reader.h"

// Buffered reading from a FILE*, with a look at the first bytes that does not consume them, so
// that the format can be told from the content even when the file is a pipe.
class PictureSource {
 public:
  explicit PictureSource(std::FILE* file);

  // Up to `size` bytes from the current position without consuming them; fewer at end of file.
  size_t Peek(uint8_t* data, size_t size);
  // Reads up to `size` bytes; fewer only at end of file or on a read error.
  size_t Read(uint8_t* data, size_t size);
  // The next byte, or -1 at end of file or on a read error.
  int GetByte() {
    if (next_ == end_ && !Refill()) return -1;
    return *next_++;
  }
  // Non-zero after a failed read: the errno value.
  int ReadError() const { return readError_; }

 private:
  bool Refill();

  static constexpr size_t kBufferSize = 64 * 1024;
  std::FILE* file_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint8_t* next_;
  uint8_t* end_;
  int readError_ = 0;
};

// Throws PictureError when a width x height picture is empty, too large for a Bitmap or above
// the limit.
void CheckPictureSize(uint64_t width, uint64_t height, const ReadOptions& options);

// Adds up the bytes that reading a picture holds at its peak, for ReserveMemory. Saturates: a
// figure beyond 64 bits is more than any budget.
class MemoryNeed {
 public:
  MemoryNeed& Add(uint64_t bytes) {
    bytes_ = bytes > UINT64_MAX - bytes_ ? UINT64_MAX : bytes_ + bytes;
    return *this;
  }
  MemoryNeed& Add(uint64_t count, uint64_t size) {
    return Add(size != 0 && count > UINT64_MAX / size ? UINT64_MAX : count * size);
  }
  uint64_t Bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
};

// Tells the options' listeners; see ReadOptions.
void ReserveMemory(const ReadOptions& options, uint64_t bytes);
void ReportRowsRead(const ReadOptions& options, uint64_t done, uint64_t total);

// "read error: <cause>" when the source failed, otherwise "truncated <format> picture".
std::string ShortReadMessage(const PictureSource& source, const char* format);

// A palette of the 256 greys, entry i = (i, i, i).
BitmapPalette GreyPalette();

Graphic ReadPng(PictureSource& source, const ReadOptions& options);
Graphic ReadJpeg(PictureSource& source, const ReadOptions& options);
Graphic ReadPnm(PictureSource& source, const ReadOptions& options);
