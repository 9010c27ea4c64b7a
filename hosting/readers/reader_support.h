// What the format readers share besides their byte source (picture_source.h): the size checks
// that come before any pixel memory is taken, the reports to the options' listeners, and the sample
// conversions that every reader does alike. The readers depend on nothing else here.
#pragma once

#include <atomic>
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

// Whether a picture whose bitmap has this bit count and palette comes streamed when the options
// ask for it (see ReadOptions::streamed): its palette, which the export writes before any row,
// covers every index that the file's indices of `indexBits` bits can hold (those of the bit
// count, unless the reader knows fewer), so that no index found in the rows grows it; and its
// bitmap is not of 4 bits, which the export converts whole.
bool StreamsAsAsked(const ReadOptions& options, uint16_t bitCount, size_t paletteEntries,
                    unsigned indexBits = 0);

// The rows of a streamed picture's window (and of the bands a whole one is decoded in): those of
// about ReadOptions::streamWindowBytes, at least one and at most the picture's height.
uint32_t WindowRows(const ReadOptions& options, uint64_t scanlineBytes, uint32_t height);

// What a streamed picture's window takes (Bitmap::StreamedWindowBytes).
uint64_t WindowBytes(uint64_t scanlineBytes, uint32_t windowRows);

// A reader that gives streamed pictures: made with std::make_shared, it hands itself to Streamed
// as the bitmap's row source, and lives, with the file's source, as long as the bitmap. It holds
// its options by value for that time. DecodeRows gives the rows of both ways: into the window of a
// streamed picture, band by band into the bitmap of a whole one, so that both have the same bytes.
class PictureRows : public BitmapRowSource, public std::enable_shared_from_this<PictureRows> {
 public:
  uint32_t BandHeight() const noexcept override { return windowRows_; }
  void ReadRows(uint32_t first, uint32_t count, uint8_t* rows, size_t stride) override {
    DecodeRows(first, count, rows, stride);
  }
  uint64_t NotOpaquePixels() const noexcept override {
    return notOpaque_.load(std::memory_order_relaxed);
  }

 protected:
  PictureRows() = default;
  ~PictureRows() override = default;

  // Rows first to first + count - 1, the next ones, laid out as BitmapRowSource::ReadRows says.
  virtual void DecodeRows(uint32_t first, uint32_t count, uint8_t* rows, size_t stride) = 0;

  // The picture of `bitmap`'s shape and palette (its pixels are not looked at), its rows from this
  // reader, `windowRows` at a time, as they are read; `source` is kept for that long.
  Graphic Streamed(PictureSource& source, uint32_t width, uint32_t height, uint16_t bitCount,
                   BitmapPalette palette, uint32_t windowRows);
  // Every row into `bitmap`, `bandRows` at a time.
  void DecodeWhole(Bitmap& bitmap, uint32_t bandRows);

  // Where DecodeRows puts the opacity of row y (`width` bytes, 255 opaque), for a picture with
  // opacity: the row of the whole picture's mask (see WholeMask), or a row of the reader's own,
  // whose pixels below full opacity OpacityDone counts.
  void WholeMask(Bitmap& mask);
  uint8_t* OpacityRow(uint32_t y, uint32_t width);
  void OpacityDone(uint32_t width);

 private:
  std::shared_ptr<PictureSource> source_;
  uint32_t windowRows_ = 1;
  std::atomic<uint64_t> notOpaque_{0};
  uint8_t* maskBits_ = nullptr;
  size_t maskStride_ = 0;
  PixelVector<uint8_t> opacityRow_;
};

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
