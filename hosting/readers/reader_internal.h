// What the format readers share: the byte source they decode from, the size checks that come
// before any pixel memory is taken, and the sample conversions that every reader does alike.
// picture_source.cpp and reader_support.cpp hold them; the readers depend on nothing else here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "core/pixel_picture.h"
#include "host/imaging.h"
#include "readers/picture_reader.h"

// Buffered reading from a FILE*, with a look at the first bytes that does not consume them, so
// that the format can be told from the content even when the file is a pipe. A file with a
// descriptor is read through it, after what stdio had read ahead: a read of stdio would wait for
// a whole buffer, and a pipe whose writer keeps it open would then hold back a picture that is
// there whole. A stream in memory (fmemopen) is read through stdio, which never waits there.
class PictureSource {
 public:
  explicit PictureSource(std::FILE* file);

  // Up to `size` bytes from the current position without consuming them; fewer at end of file.
  size_t Peek(uint8_t* data, size_t size);
  // Reads up to `size` bytes; fewer only at end of file or on a read error.
  size_t Read(uint8_t* data, size_t size);
  // Reads what is at hand, at least one byte and up to `size`, without waiting for more than
  // one: 0 only at end of file or on a read error. For decoders that take their input in pieces.
  size_t ReadSome(uint8_t* data, size_t size);
  // The next byte, or -1 at end of file or on a read error.
  int GetByte() {
    if (next_ == end_ && !Refill()) return -1;
    return *next_++;
  }
  // Skips up to `size` bytes; fewer only at end of file or on a read error.
  uint64_t Skip(uint64_t size);
  // Non-zero after a failed read: the errno value.
  int ReadError() const { return readError_; }

  // Whether a read at the end of the file answers at once, as in a regular file or memory: only
  // then may a reader look for bytes past a picture's end. A pipe waits for its writer.
  bool EndIsKnown() const { return endIsKnown_; }

  // For readers that need to seek (TIFF): the offset in the file of the source's current
  // position, when the file can seek; nothing for a pipe.
  std::optional<uint64_t> SeekablePosition() const;
  // In a file that can seek: its size, and up to `size` bytes at `offset` (fewer only at its
  // end; 0 and ReadError on a failure). Reading so leaves this source's own position behind: a
  // reader that reads at offsets reads the file no other way.
  std::optional<uint64_t> FileSize();
  size_t ReadAt(uint64_t offset, uint8_t* data, size_t size);

 private:
  bool Refill();
  // One read of the file: stdio's bytes read ahead first, then the descriptor's.
  size_t ReadFile(uint8_t* data, size_t size);

  static constexpr size_t kBufferSize = 64 * 1024;
  std::FILE* file_;
  int fd_;  // -1 for a stream in memory
  bool seekable_ = false;
  bool endIsKnown_ = false;
  size_t stdioAhead_ = 0;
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

// Tells the options' listeners; see ReadOptions. Once the memory is reserved, the pixel memory
// kept for reuse is let go but for this thread's block of at most `bytes`, which the picture's
// first bitmap will have (see ReleaseKeptPixelMemory).
void ReserveMemory(const ReadOptions& options, uint64_t bytes);
void ReportRowsRead(const ReadOptions& options, uint64_t done, uint64_t total);
void ReportNotice(const ReadOptions& options, const std::string& notice);

// "read error: <cause>" when the source failed, otherwise "truncated <format> picture".
std::string ShortReadMessage(const PictureSource& source, const char* format);

// The 256 greys, the opacity mask and a picture with its mask, as the core makes them.
using raster_core::GreyPalette;
using raster_core::NewAlphaMask;
using raster_core::WithAlpha;

// A sample of 0..maxval as 0..255, rounded to nearest. A 16-bit sample (maxval 65535) comes out
// as v / 257 rounded, as libpng's scaling gives it.
inline uint8_t ScaleSampleToByte(uint32_t sample, uint32_t maxval) {
  if (maxval == 255) return static_cast<uint8_t>(sample);
  return static_cast<uint8_t>((uint64_t{sample} * 255 + maxval / 2) / maxval);
}

// While it lives, the pages of a new large bitmap are faulted in on a thread of their own, from
// the first row on, so that the kernel clears them while the reader decodes rather than on the
// reader's own time. Nothing is written to the pixels. For bitmaps that a reader fills from the
// top; it must not outlive the bitmap.
class PagesInAdvance {
 public:
  explicit PagesInAdvance(Bitmap& bitmap);
  ~PagesInAdvance();
  PagesInAdvance(const PagesInAdvance&) = delete;
  PagesInAdvance& operator=(const PagesInAdvance&) = delete;

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

// Ink to light: CMYK samples (0 = no ink; `inverted` when 0 = full ink, as Adobe's writers store
// it) to blue, green, red.
void ConvertCmykRow(const uint8_t* cmyk, uint8_t* bgr, uint32_t width, bool inverted);

// The opacity that a decoder left as the fourth byte of a 32-bit bitmap's pixels, moved to a mask
// of its own; the fourth bytes are cleared.
Bitmap SplitAlpha(Bitmap& bitmap);

// Grows a palette bitmap's palette with black to cover index `highest`: an index past the
// palette's end has no colour in the file, and such pixels are shown black, as decoders commonly
// do. The palette changes in place: a bitmap that holds its pixels alone keeps them, uncopied,
// so that growing the palette of a picture takes none of the memory that its reading reserved.
void CoverIndex(Bitmap& bitmap, unsigned highest);

Graphic ReadPng(PictureSource& source, const ReadOptions& options);
Graphic ReadJpeg(PictureSource& source, const ReadOptions& options);
Graphic ReadTiff(PictureSource& source, const ReadOptions& options);
Graphic ReadGif(PictureSource& source, const ReadOptions& options);
Graphic ReadWebp(PictureSource& source, const ReadOptions& options);
Graphic ReadBmp(PictureSource& source, const ReadOptions& options);
Graphic ReadPnm(PictureSource& source, const ReadOptions& options);
Graphic ReadPam(PictureSource& source, const ReadOptions& options);
// Through ReadOptions::readRaster.
Graphic ReadRasterThroughHook(PictureSource& source, const ReadOptions& options);
