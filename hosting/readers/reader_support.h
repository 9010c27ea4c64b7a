// What the format readers share besides their byte source (picture_source.h): the size checks
// that come before any pixel memory is taken, the reports to the options' listeners, and the sample
// conversions that every reader does alike. The readers depend on nothing else here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/pixel_picture.h"
#include "host/imaging.h"
#include "readers/picture_reader.h"
#include "readers/picture_source.h"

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
