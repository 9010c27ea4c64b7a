// The helpers every format reader shares; see reader_support.h.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "readers/reader_support.h"

// Gives the format readers their common steps: limits checked, memory reserved, listeners told,
// rows decoded in bands, and pixels converted. A reader checks the size first and reserves its
// memory before it takes any. It then hands itself to a streamed bitmap or has DecodeWhole call
// its own DecodeRows over a whole one. For opacity, WholeMask sets the target that OpacityRow and
// OpacityDone consult; without that call they share one scratch row.
void CheckPictureSize(uint64_t width, uint64_t height, const ReadOptions& options) {
  raster_core::CheckPixelPictureSize(width, height, options.maxPixels, raster_core::Cause::Damaged);
}

void ReserveMemory(const ReadOptions& options, uint64_t bytes) {
  if (options.reserveMemory) options.reserveMemory(bytes);
  ReleaseKeptPixelMemory(bytes);
}

void ReportRowsRead(const ReadOptions& options, uint64_t done, uint64_t total) {
  if (options.rowsRead) options.rowsRead(done, total);
}

void ReportNotice(const ReadOptions& options, const std::string& notice) {
  if (options.notice) options.notice(notice);
}

std::string ShortReadMessage(const PictureSource& source, const char* format) {
  if (source.ReadError() != 0)
    return std::string("read error: ") + std::strerror(source.ReadError());
  return std::string("truncated ") + format + " picture";
}

bool StreamsAsAsked(const ReadOptions& options, uint16_t bitCount, size_t paletteEntries,
                    unsigned indexBits) {
  if (!options.streamed || bitCount == 4) return false;
  // Zero or an excessive indexBits means the full depth. An 8-bit picture thus needs 256 palette
  // entries, but with indexBits 2 only 4. This is decided before rows are decoded, when the
  // highest index used is still unknown.
  if (indexBits == 0 || indexBits > bitCount) indexBits = bitCount;
  return bitCount > 8 || paletteEntries >= (size_t{1} << indexBits);
}

uint32_t WindowRows(const ReadOptions& options, uint64_t scanlineBytes, uint32_t height) {
  const uint64_t rows = scanlineBytes == 0 ? height : options.streamWindowBytes / scanlineBytes;
  // At least one row, even when a single row exceeds the window, so that DecodeWhole's loop
  // advances. A window of 1000 bytes over rows of 300 gives 3 rows.
  return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(rows, 1), height));
}

uint64_t WindowBytes(uint64_t scanlineBytes, uint32_t windowRows) {
  const size_t bytes =
      scanlineBytes > SIZE_MAX
          ? 0
          : Bitmap::StreamedWindowBytes(static_cast<size_t>(scanlineBytes), windowRows);
  // A size that cannot be represented becomes the largest figure, so that it is not mistaken for a
  // small need.
  return bytes == 0 ? UINT64_MAX : bytes;
}

Graphic PictureRows::Streamed(PictureSource& source, uint32_t width, uint32_t height,
                              uint16_t bitCount, BitmapPalette palette, uint32_t windowRows) {
  // The reader shares ownership of its source, since rows may be asked for after the read function
  // has returned. Both must already be held by a shared_ptr, or shared_from_this throws.
  source_ = source.shared_from_this();
  windowRows_ = windowRows;
  return Graphic(Bitmap::Streamed(width, height, bitCount, std::move(palette), shared_from_this()));
}

void PictureRows::DecodeWhole(Bitmap& bitmap, uint32_t bandRows) {
  uint8_t* bits = bitmap.GetScanlineForWrite(0);
  const size_t stride = bitmap.GetScanlineSize();
  for (uint32_t first = 0; first < bitmap.GetHeight(); first += bandRows) {
    // The last band may be shorter: 10 rows in bands of 4 come as 4, 4 and 2.
    const uint32_t count = std::min(bandRows, bitmap.GetHeight() - first);
    DecodeRows(first, count, bits + stride * first, stride);
  }
}

void PictureRows::WholeMask(Bitmap& mask) {
  maskBits_ = mask.GetScanlineForWrite(0);
  maskStride_ = mask.GetScanlineSize();
}

uint8_t* PictureRows::OpacityRow(uint32_t y, uint32_t width) {
  if (maskBits_ != nullptr) return maskBits_ + maskStride_ * y;
  // One row serves every y, so OpacityDone must count it before the next row overwrites it.
  if (opacityRow_.size() < width) opacityRow_.resize(width);
  return opacityRow_.data();
}

void PictureRows::OpacityDone(uint32_t width) {
  if (maskBits_ != nullptr) return;
  const uint8_t* opacity = opacityRow_.data();
  // Relaxed order suffices for a plain running total, which publishes no other data.
  notOpaque_.fetch_add(static_cast<uint64_t>(std::count_if(opacity, opacity + width,
                                                           [](uint8_t a) { return a != 255; })),
                       std::memory_order_relaxed);
}

// Smaller bitmaps are filled before a thread would have started.
constexpr size_t kSmallestBitmapInAdvance = size_t{8} << 20;
constexpr uintptr_t kPage = 4096;
// A large page at a time, with a look at whether to stop between them.
constexpr uintptr_t kStepInAdvance = uintptr_t{2} << 20;

struct PagesInAdvance::Worker {
  std::atomic<bool> stop{false};
  std::thread thread;
};

PagesInAdvance::PagesInAdvance(Bitmap& bitmap) {
  const size_t size = bitmap.GetSizeBytes();
  if (size < kSmallestBitmapInAdvance) return;
  const auto first = reinterpret_cast<uintptr_t>(bitmap.GetScanlineForWrite(0));
  // madvise takes only page-aligned addresses, so 0x5010 becomes 0x5000; the steps are whole pages
  // and keep the alignment.
  const uintptr_t start = first & ~(kPage - 1);
  const uintptr_t end = first + size;
  worker_ = std::make_unique<Worker>();
  try {
    worker_->thread = std::thread([stop = &worker_->stop, start, end] {
      // Pages that are there already cost a look each; a kernel without the advice refuses it.
      for (uintptr_t at = start; at < end && !stop->load(std::memory_order_relaxed);
           at += kStepInAdvance)
        if (madvise(reinterpret_cast<void*>(at), std::min(kStepInAdvance, end - at),
                    MADV_POPULATE_WRITE) != 0)
          break;
    });
  } catch (const std::system_error&) {
    worker_.reset();  // no thread to be had: the reader takes the faults itself
  }
}

PagesInAdvance::~PagesInAdvance() {
  if (!worker_) return;
  worker_->stop = true;
  // Joining before the bitmap goes keeps the advice off freed memory. The wait is at most the step
  // under way.
  worker_->thread.join();
}

void ConvertCmykRow(const uint8_t* cmyk, uint8_t* bgr, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    // From here 255 means no ink, so multiplying by k darkens.
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    // Adding 127 rounds to nearest: 200 * 150 gives 118, where plain division would give 117.
    bgr[0] = static_cast<uint8_t>((y * k + 127) / 255);
    bgr[1] = static_cast<uint8_t>((m * k + 127) / 255);
    bgr[2] = static_cast<uint8_t>((c * k + 127) / 255);
  }
}

Bitmap SplitAlpha(Bitmap& bitmap) {
  Bitmap alpha = NewAlphaMask(bitmap.GetWidth(), bitmap.GetHeight());
  uint8_t* pixels = bitmap.GetScanlineForWrite(0);
  uint8_t* opacity = alpha.GetScanlineForWrite(0);
  // Rows of four-byte pixels need no padding: the pixels follow one another throughout.
  const size_t count = size_t{bitmap.GetWidth()} * bitmap.GetHeight();
  for (size_t i = 0; i < count; ++i) {
    opacity[i] = pixels[4 * i + 3];
    pixels[4 * i + 3] = 0;
  }
  return alpha;
}

void CoverIndex(Bitmap& bitmap, unsigned highest) {
  if (highest < bitmap.GetPalette().size()) return;
  BitmapPalette palette = bitmap.GetPalette();
  // With 4 entries and highest 5, the palette grows to 6; the existing colours keep their indexes.
  palette.resize(highest + 1, BitmapColor(0, 0, 0));
  if (!bitmap.SetPalette(palette)) throw PictureError("out of memory");
}
