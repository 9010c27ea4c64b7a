// RowDecoder: the image data of a raster file back into its rows, from bytes handed in pieces of
// any size, with nothing allocated and nothing thrown. The import module decodes with it straight
// into a bitmap's rows; a host program can put a file's data through it as the data arrives.
//
// What it takes, beyond the letter of the format, because writers do it:
//   - a run may cross the end of a row, the row's pad byte and the start of the next row;
//   - a run may go on past the end of the last row (RunLeftOver tells how far);
//   - it stops at the end of the last row, so bytes after it are left to the caller.
// It never looks at the header's length field: the rows alone say where the data ends.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/raster_format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace raster_format {

class RowDecoder {
 public:
  // What one call did: input bytes taken, pixel bytes written.
  struct Step {
    size_t consumed = 0;
    size_t produced = 0;
  };

  constexpr RowDecoder() noexcept = default;
  // `height` rows of `width` pixels at `depth` bits, run-length encoded or stored as they are.
  constexpr RowDecoder(uint32_t depth, uint32_t width, uint32_t height, bool encoded) noexcept
      : pixelBytes_(raster_format::RowPixelBytes(depth, width)),
        padBytes_(RowLength(depth, width) - raster_format::RowPixelBytes(depth, width)),
        height_(height),
        encoded_(encoded) {
    StartRow();
  }

  // Decodes from `input` into the current row: writes at most `room` of the row's pixel bytes at
  // `output` (room must not exceed PixelBytesLeft()), and once the row's pixels are all written
  // takes its pad byte from the input too. Returns as soon as a row is complete, so that the
  // caller can hand in the next row's place; the pad byte itself is never written anywhere. Bytes
  // of `room` past those produced may be written too, with nothing of meaning: runs and literals
  // are stored in whole blocks where the room allows.
  Step Decode(const uint8_t* input, size_t inputSize, uint8_t* output, size_t room) noexcept {
    const uint8_t* next = input;
    const uint8_t* const end = input + inputSize;
    size_t produced = 0;
    while (!Finished()) {
      if (pixelsLeft_ != 0) {
        if (produced == room) break;
        const size_t wanted = std::min<uint64_t>(room - produced, pixelsLeft_);
        const size_t got = Produce(next, end, output + produced, wanted);
        if (got == 0) break;
        produced += got;
        pixelsLeft_ -= got;
        continue;
      }
      if (padLeft_ != 0) {
        uint8_t pad[64];  // one byte is used; the rest keeps the compiler from seeing an overrun
        if (Produce(next, end, pad, 1) == 0) break;
        --padLeft_;
        continue;
      }
      ++rowsDone_;
      StartRow();
      break;
    }
    return {static_cast<size_t>(next - input), produced};
  }

  // Complete rows so far, which is also the number of the row being decoded.
  uint32_t RowsDone() const noexcept { return rowsDone_; }
  constexpr bool Finished() const noexcept { return rowsDone_ >= height_; }
  // Of the row being decoded: pixel bytes still to come, and whether its pad byte is still to come.
  uint64_t PixelBytesLeft() const noexcept { return pixelsLeft_; }
  bool PadLeft() const noexcept { return padLeft_ != 0; }
  uint64_t RowPixelBytes() const noexcept { return pixelBytes_; }
  // Copies of the last run that reach past the end of the last row.
  uint32_t RunLeftOver() const noexcept { return runLeft_; }

 private:
  enum class Item : uint8_t { None, AfterMarker, AfterCount };

  constexpr void StartRow() noexcept {
    pixelsLeft_ = Finished() ? 0 : pixelBytes_;
    padLeft_ = Finished() ? 0 : padBytes_;
  }

  // Writes up to `wanted` decoded bytes from [next, end); answers how many.
  size_t Produce(const uint8_t*& next, const uint8_t* end, uint8_t* out, size_t wanted) noexcept {
    if (!encoded_) {
      const size_t count = std::min<size_t>(wanted, static_cast<size_t>(end - next));
      if (count != 0) std::memcpy(out, next, count);
      next += count;
      return count;
    }
    // The state lives in locals for the call: stores through `out` may alias any field, so the
    // fields would be loaded again after every byte written.
    const uint8_t* in = next;
    Item item = item_;
    uint32_t runLeft = runLeft_;
    uint8_t runByte = runByte_;
    uint8_t runCount = runCount_;
    size_t done = 0;
    while (done < wanted) {
      if (runLeft != 0) {
        const size_t count = std::min<size_t>(wanted - done, runLeft);
        Fill(out + done, runByte, count, wanted - done);
        runLeft -= static_cast<uint32_t>(count);
        done += count;
        continue;
      }
      if (in == end) break;
      if (item == Item::None) {
        // Runs often follow runs: the literals are looked for only where there are some.
        if (*in != kRunMarker) {
          const size_t span = std::min<size_t>(wanted - done, static_cast<size_t>(end - in));
          const size_t literal = CopyLiterals(in, out + done, span);
          in += literal;
          done += literal;
          if (literal == span) continue;
        }
        // A marker. With its item whole in the input, it is taken at once.
        if (end - in >= 3 && in[1] != kEscapedMarker) {
          runByte = in[2];
          runLeft = uint32_t{in[1]} + 1;
          in += 3;
        } else if (end - in >= 2 && in[1] == kEscapedMarker) {
          // The marker came before `span` ran out, so there is room for it.
          out[done++] = kRunMarker;
          in += 2;
        } else {
          ++in;
          item = Item::AfterMarker;
        }
      } else if (item == Item::AfterMarker) {
        const uint8_t count = *in++;
        if (count == kEscapedMarker) {
          out[done++] = kRunMarker;
          item = Item::None;
        } else {
          runCount = count;
          item = Item::AfterCount;
        }
      } else {
        runByte = *in++;
        runLeft = uint32_t{runCount} + 1;
        item = Item::None;
      }
    }
    next = in;
    item_ = item;
    runLeft_ = runLeft;
    runByte_ = runByte;
    runCount_ = runCount;
    return done;
  }

  // Most runs are short: four stores of sixteen, whatever the count, beat a call and a loop whose
  // end the processor cannot foresee, where `room` (at least `count`) has space for them.
  static void Fill(uint8_t* out, uint8_t value, size_t count, size_t room) noexcept {
#if defined(__SSE2__)
    if (count <= 64 && room >= 64) {
      // Spread in an integer register: a broadcast from memory would load four bytes where one
      // byte was just stored, which the processor cannot forward and waits for.
      const __m128i bytes =
          _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int>(value * 0x01010101u)), 0);
      for (size_t i = 0; i < 64; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
      return;
    }
#endif
    (void)room;
    if (count > 16) {
      std::memset(out, value, count);
      return;
    }
    for (size_t i = 0; i < count; ++i) out[i] = value;
  }

  // Copies the bytes of `in` up to the first marker, at most `span`; answers how many. Sixteen to
  // 64 bytes at a time while none of them is a marker (most of the data of a photo is literals),
  // each block stored whole, also the one a marker ends, since `span` has room for it.
  static size_t CopyLiterals(const uint8_t* in, uint8_t* out, size_t span) noexcept {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i markers = _mm_set1_epi8(static_cast<char>(kRunMarker));
    const auto load = [&](size_t at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
    };
    const auto store = [&](size_t at, __m128i bytes) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), bytes);
    };
    const auto markersIn = [&](__m128i bytes) {
      return static_cast<uint64_t>(
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, markers))));
    };
    for (; i + 64 <= span; i += 64) {
      const __m128i a = load(i), b = load(i + 16), c = load(i + 32), d = load(i + 48);
      store(i, a);
      store(i + 16, b);
      store(i + 32, c);
      store(i + 48, d);
      const uint64_t found =
          markersIn(a) | markersIn(b) << 16 | markersIn(c) << 32 | markersIn(d) << 48;
      if (found != 0) return i + static_cast<size_t>(std::countr_zero(found));
    }
    for (; i + 16 <= span; i += 16) {
      const __m128i bytes = load(i);
      store(i, bytes);
      const uint64_t found = markersIn(bytes);
      if (found != 0) return i + static_cast<size_t>(std::countr_zero(found));
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
      constexpr uint64_t kMarkers = kOnes * kRunMarker;
      for (; i + 8 <= span; i += 8) {
        uint64_t word;
        std::memcpy(&word, in + i, 8);
        // A zero byte of `diff` is a marker; the lowest flagged byte is the first of them.
        const uint64_t diff = word ^ kMarkers;
        const uint64_t flags = (diff - kOnes) & ~diff & kHighs;
        std::memcpy(out + i, &word, 8);
        if (flags != 0) return i + static_cast<size_t>(std::countr_zero(flags)) / 8;
      }
    }
    for (; i < span; ++i) {
      if (in[i] == kRunMarker) return i;
      out[i] = in[i];
    }
    return span;
  }

  uint64_t pixelBytes_ = 0;
  uint64_t padBytes_ = 0;
  uint32_t height_ = 0;
  uint32_t rowsDone_ = 0;
  uint64_t pixelsLeft_ = 0;
  uint64_t padLeft_ = 0;
  bool encoded_ = false;
  Item item_ = Item::None;
  uint8_t runCount_ = 0;
  uint8_t runByte_ = 0;
  uint32_t runLeft_ = 0;
};

}  // namespace raster_format
