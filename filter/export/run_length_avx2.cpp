// The AVX2 path of the block scan. This file alone is compiled for AVX2 (filter/CMakeLists.txt);
// its one function is called only after the processor was seen to have it.
#include "export/run_length_scan.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace run_length_scan {
namespace {

struct Avx2Lanes {
  static constexpr size_t kWidth = 32;

  static __m256i Load(const uint8_t* bytes) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
  }
  static void Store(uint8_t* bytes, __m256i lanes) noexcept {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes), lanes);
  }
  static __m256i Broadcast(uint8_t value) noexcept {
    return _mm256_set1_epi8(static_cast<char>(value));
  }
  static uint32_t EqualBits(__m256i a, __m256i b) noexcept {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
  }
};

}  // namespace

uint8_t* EncodeBlockAvx2(const uint8_t* data, size_t size, int32_t& count, uint8_t& byte,
                         uint8_t* out) noexcept {
  return EncodeBlock<Avx2Lanes>(data, size, count, byte, out);
}

}  // namespace run_length_scan
#endif
