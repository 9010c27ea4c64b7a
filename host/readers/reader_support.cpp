// The helpers every format reader shares; see reader_internal.h.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "host/readers/reader_internal.h"

void CheckPictureSize(uint64_t width, uint64_t height, const ReadOptions& options) {
  if (width == 0 || height == 0) throw PictureError("picture has no pixels");
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  if (width > Bitmap::kMaxDimension || height > Bitmap::kMaxDimension)
    throw PictureError(size + " pixels is larger than a bitmap can be");
  // Both factors are below 2^31, so the product fits in 64 bits.
  if (width * height > options.maxPixels)
    throw PictureError(size + " pixels is above the limit of " + std::to_string(options.maxPixels) +
                       " pixels");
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

BitmapPalette GreyPalette() {
  BitmapPalette palette;
  palette.reserve(256);
  for (unsigned i = 0; i < 256; ++i) {
    const auto level = static_cast<uint8_t>(i);
    palette.emplace_back(level, level, level);
  }
  return palette;
}

uint64_t BitmapBytes(uint64_t width, uint64_t height, uint16_t bitCount) {
  return (width * bitCount + 7) / 8 * height;
}

namespace {

void SwapRedAndBluePortable(const uint8_t* from, uint8_t* to, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, from += 3, to += 3) {
    const uint8_t red = from[0];
    to[0] = from[2];
    to[1] = from[1];
    to[2] = red;
  }
}

#if defined(__x86_64__)
// Byte j of a block of 16 pixels (48 bytes) comes from byte j + 2, j or j - 2 as j is the first,
// second or third byte of its pixel. Each 16 bytes of output take theirs from two or three of the
// block's 16-byte inputs: `kSwapMasks[out][in]` picks them from input `in` (0x80 leaves a zero).
constexpr std::array<std::array<std::array<uint8_t, 16>, 3>, 3> SwapMasks() {
  std::array<std::array<std::array<uint8_t, 16>, 3>, 3> masks{};
  for (int out = 0; out < 3; ++out)
    for (int in = 0; in < 3; ++in)
      for (int k = 0; k < 16; ++k) {
        const int j = 16 * out + k;
        const int source = j % 3 == 0 ? j + 2 : j % 3 == 2 ? j - 2 : j;
        masks[out][in][k] = source / 16 == in ? static_cast<uint8_t>(source % 16) : 0x80;
      }
  return masks;
}
constexpr auto kSwapMasks = SwapMasks();

// SSSE3's byte shuffle, which nearly every x86-64 processor has; the others take the portable loop.
[[gnu::target("ssse3")]] void SwapRedAndBlueSsse3(const uint8_t* from, uint8_t* to, size_t pixels) {
  auto mask = [](int out, int in) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSwapMasks[out][in].data()));
  };
  const __m128i m00 = mask(0, 0), m01 = mask(0, 1), m10 = mask(1, 0), m11 = mask(1, 1),
                m12 = mask(1, 2), m21 = mask(2, 1), m22 = mask(2, 2);
  size_t done = 0;
  for (; done + 16 <= pixels; done += 16, from += 48, to += 48) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
    const __m128i out0 = _mm_or_si128(_mm_shuffle_epi8(a, m00), _mm_shuffle_epi8(b, m01));
    const __m128i out1 = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(a, m10), _mm_shuffle_epi8(b, m11)), _mm_shuffle_epi8(c, m12));
    const __m128i out2 = _mm_or_si128(_mm_shuffle_epi8(b, m21), _mm_shuffle_epi8(c, m22));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), out0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), out1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32), out2);
  }
  SwapRedAndBluePortable(from, to, pixels - done);
}
#endif

}  // namespace

void SwapRedAndBlue(const uint8_t* from, uint8_t* to, size_t pixels) {
#if defined(__x86_64__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) return SwapRedAndBlueSsse3(from, to, pixels);
#endif
  SwapRedAndBluePortable(from, to, pixels);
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
  worker_->thread.join();
}

void ConvertCmykRow(const uint8_t* cmyk, uint8_t* bgr, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    bgr[0] = static_cast<uint8_t>((y * k + 127) / 255);
    bgr[1] = static_cast<uint8_t>((m * k + 127) / 255);
    bgr[2] = static_cast<uint8_t>((c * k + 127) / 255);
  }
}

Bitmap NewAlphaMask(uint32_t width, uint32_t height) {
  return Bitmap(width, height, 8, GreyPalette());
}

Graphic WithAlpha(Bitmap bitmap, Bitmap alpha) {
  const size_t size = alpha.GetSizeBytes();
  const uint8_t* opacity = alpha.GetScanline(0);
  for (size_t i = 0; i < size; ++i)
    if (opacity[i] != 255) return Graphic(BitmapEx(std::move(bitmap), std::move(alpha)));
  return Graphic(std::move(bitmap));
}

Bitmap CoverIndex(const Bitmap& bitmap, unsigned highest) {
  if (highest < bitmap.GetPalette().size()) return bitmap;
  BitmapPalette palette = bitmap.GetPalette();
  palette.resize(highest + 1, BitmapColor(0, 0, 0));
  Bitmap covered(bitmap.GetWidth(), bitmap.GetHeight(), bitmap.GetBitCount(), std::move(palette));
  std::memcpy(covered.GetScanlineForWrite(0), bitmap.GetScanline(0), bitmap.GetSizeBytes());
  return covered;
}
