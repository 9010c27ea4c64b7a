#include "export/run_length_encoder.h"

#include <bit>
#include <cstring>

#include "export/run_length_scan.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

static_assert(RunLengthEncoder::kNothingPut == run_length_scan::kNothingPut);

namespace run_length_scan {
namespace {

// Eight bytes in a 64-bit word, byte i of memory in bits 8i to 8i + 7 on either byte order.
struct WordLanes {
  static constexpr size_t kWidth = 8;

  static uint64_t Load(const uint8_t* bytes) noexcept {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
  }
  static void Store(uint8_t* bytes, uint64_t word) noexcept {
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    std::memcpy(bytes, &word, sizeof word);
  }
  static uint64_t Broadcast(uint8_t value) noexcept { return 0x0101010101010101ull * value; }
  static uint64_t EqualBits(uint64_t a, uint64_t b) noexcept {
    return Gather(~NonZero(a ^ b) & kHigh);
  }

 private:
  static constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  static constexpr uint64_t kHigh = 0x8080808080808080ull;

  // The top bit of every byte that is not 0. Exact, unlike the borrow trick: no carry crosses
  // from one byte into the next.
  static uint64_t NonZero(uint64_t word) noexcept {
    return (((word & kLow7) + kLow7) | word) & kHigh;
  }
  // The top bits of the eight bytes as bits 0 to 7: every product term lands on a bit of its own.
  static uint64_t Gather(uint64_t highBits) noexcept {
    return ((highBits >> 7) * 0x0102040810204080ull) >> 56;
  }
};

#if defined(__x86_64__)
struct Sse2Lanes {
  static constexpr size_t kWidth = 16;

  static __m128i Load(const uint8_t* bytes) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  }
  static void Store(uint8_t* bytes, __m128i lanes) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), lanes);
  }
  static __m128i Broadcast(uint8_t value) noexcept {
    return _mm_set1_epi8(static_cast<char>(value));
  }
  static unsigned EqualBits(__m128i a, __m128i b) noexcept {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
  }
};
#endif

}  // namespace

uint8_t* EncodeBlockPortable(const uint8_t* data, size_t size, int32_t& count, uint8_t& byte,
                             uint8_t* out) noexcept {
  return EncodeBlock<WordLanes>(data, size, count, byte, out);
}

#if defined(__x86_64__)
uint8_t* EncodeBlockSse2(const uint8_t* data, size_t size, int32_t& count, uint8_t& byte,
                         uint8_t* out) noexcept {
  return EncodeBlock<Sse2Lanes>(data, size, count, byte, out);
}
#endif

}  // namespace run_length_scan

namespace {

bool ProcessorHasAvx2() noexcept {
#if defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

run_length_scan::BlockEncoder BlockEncoderFor(EncoderPath path) noexcept {
  if (!EncoderPathAvailable(path)) path = FastestEncoderPath();
  switch (path) {
#if defined(__x86_64__)
    case EncoderPath::Avx2:
      return run_length_scan::EncodeBlockAvx2;
    case EncoderPath::Sse2:
      return run_length_scan::EncodeBlockSse2;
#endif
    default:
      return run_length_scan::EncodeBlockPortable;
  }
}

}  // namespace

bool EncoderPathAvailable(EncoderPath path) noexcept {
  switch (path) {
    case EncoderPath::Portable:
      return true;
    case EncoderPath::Sse2:
#if defined(__x86_64__)
      return true;
#else
      return false;
#endif
    case EncoderPath::Avx2:
      return ProcessorHasAvx2();
  }
  return false;
}

EncoderPath FastestEncoderPath() noexcept {
  static const EncoderPath fastest = EncoderPathAvailable(EncoderPath::Avx2) ? EncoderPath::Avx2
                                     : EncoderPathAvailable(EncoderPath::Sse2)
                                         ? EncoderPath::Sse2
                                         : EncoderPath::Portable;
  return fastest;
}

// Blocks are cut so that the items of each fit in the stream's buffer at once; a buffer too small
// for even one byte's takes the bytes one by one.
void RunLengthEncoder::Put(OzStream& out, const uint8_t* data, size_t size,
                           EncoderPath path) noexcept {
  using run_length_scan::EncodedBound;
  const size_t bufferSize = out.BufferSize();
  if (bufferSize < EncodedBound(1)) {
    for (size_t i = 0; i < size; ++i) Put(out, data[i]);
    return;
  }
  const size_t longestBlock = (bufferSize - EncodedBound(0)) / 2;
  const run_length_scan::BlockEncoder encode = BlockEncoderFor(path);
  while (size > 0) {
    const size_t block = size < longestBlock ? size : longestBlock;
    uint8_t* const start = out.Reserve(EncodedBound(block));
    uint8_t* const end = encode(data, block, count_, byte_, start);
    out.Commit(static_cast<size_t>(end - start));
    data += block;
    size -= block;
  }
}
