#include "pictures/pixel_rows.h"

#include <array>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

void SwapRedAndBluePortable(const uint8_t* from, uint8_t* to, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, from += 3, to += 3) {
    const uint8_t first = from[0];
    to[0] = from[2];
    to[1] = from[1];
    to[2] = first;
  }
}

// A four-byte store a pixel, the fourth byte overwritten by the next pixel; the last pixel takes
// three.
void IndicesToRgbPortable(const uint8_t* indices, uint8_t* rgb, size_t pixels,
                          const uint32_t* table) {
  if (pixels == 0) return;
  for (size_t x = 0; x + 1 < pixels; ++x, rgb += 3) std::memcpy(rgb, &table[indices[x]], 4);
  const uint32_t last = table[indices[pixels - 1]];
  rgb[0] = static_cast<uint8_t>(last);
  rgb[1] = static_cast<uint8_t>(last >> 8);
  rgb[2] = static_cast<uint8_t>(last >> 16);
}

#if defined(__x86_64__)
// Byte j of a block of 16 pixels (48 bytes) comes from byte j + 2, j or j - 2 as j is the first,
// second or third byte of its pixel. Each 16 bytes of output take theirs from two or three of the
// block's 16-byte inputs: `kSwapMasks[out][in]` picks them from input `in` (0x80 leaves a zero).
using SwapMaskTable = std::array<std::array<std::array<uint8_t, 16>, 3>, 3>;
constexpr SwapMaskTable SwapMasks() {
  SwapMaskTable masks{};
  for (int out = 0; out < 3; ++out)
    for (int in = 0; in < 3; ++in)
      for (int k = 0; k < 16; ++k) {
        const int j = 16 * out + k;
        const int source = j % 3 == 0 ? j + 2 : j % 3 == 2 ? j - 2 : j;
        masks[out][in][k] = source / 16 == in ? static_cast<uint8_t>(source % 16) : 0x80;
      }
  return masks;
}
constexpr SwapMaskTable kSwapMasks = SwapMasks();

// A block is loaded whole before any of it is stored, so `from` may be `to`.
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

// Eight entries a step, fetched by one gather; each 128-bit half then packs its four pixels into
// its low 12 bytes, stored with 4 bytes to spare that the next step overwrites. The last steps,
// which have no room to spare, are the portable loop's.
[[gnu::target("avx2")]] void IndicesToRgbAvx2(const uint8_t* indices, uint8_t* rgb, size_t pixels,
                                              const uint32_t* table) {
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                        1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const auto* entries = reinterpret_cast<const int*>(table);
  size_t x = 0;
  for (; x + 10 <= pixels; x += 8) {
    const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(indices + x));
    const __m256i colours =
        _mm256_shuffle_epi8(_mm256_i32gather_epi32(entries, _mm256_cvtepu8_epi32(eight), 4), pack);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 3 * x), _mm256_castsi256_si128(colours));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 3 * x + 12),
                     _mm256_extracti128_si256(colours, 1));
  }
  IndicesToRgbPortable(indices + x, rgb + 3 * x, pixels - x, table);
}
#endif

#if defined(__x86_64__)
struct Features {
  bool ssse3 = false;
  bool avx2 = false;  // with the system saving the wide registers
};

// Asked of the processor itself, and only once some rows need it: the compiler's own check fills
// in every feature when the program starts, with an instruction that a virtual machine answers
// slowly, for every run.
Features ProcessorFeatures() {
  Features features;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return features;
  features.ssse3 = (c & bit_SSSE3) != 0;
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return features;
  unsigned low = 0, high = 0;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  constexpr unsigned kSseAndAvxState = 6;
  if ((low & kSseAndAvxState) != kSseAndAvxState) return features;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) features.avx2 = (b & bit_AVX2) != 0;
  return features;
}
#endif

std::vector<PixelRoutines> FindRoutines() {
  std::vector<PixelRoutines> routines{{"portable", SwapRedAndBluePortable, IndicesToRgbPortable}};
#if defined(__x86_64__)
  const Features features = ProcessorFeatures();
  if (features.ssse3) routines.push_back({"ssse3", SwapRedAndBlueSsse3, IndicesToRgbPortable});
  if (features.ssse3 && features.avx2)
    routines.push_back({"avx2", SwapRedAndBlueSsse3, IndicesToRgbAvx2});
#endif
  return routines;
}

// Never freed: a module that calls exit on one worker runs the exit-time destructors while the
// other workers still convert rows, and a table made after the program's start is destroyed first.
const std::vector<PixelRoutines>& Routines() {
  static const auto* routines = new std::vector<PixelRoutines>(FindRoutines());
  return *routines;
}

}  // namespace

std::span<const PixelRoutines> AvailablePixelRoutines() {
  return Routines();
}

const PixelRoutines& PixelRoutinesInUse() {
  return Routines().back();
}
