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
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/raster_format.h"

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
  // caller can hand in the next row's place; the pad byte itself is never written anywhere.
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
        uint8_t pad[1];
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
    size_t done = 0;
    while (done < wanted) {
      if (runLeft_ != 0) {
        const size_t count = std::min<size_t>(wanted - done, runLeft_);
        std::memset(out + done, runByte_, count);
        runLeft_ -= static_cast<uint32_t>(count);
        done += count;
        continue;
      }
      if (next == end) break;
      switch (item_) {
        case Item::None: {
          // Literal bytes up to the next marker go across in one copy.
          const size_t span = std::min<size_t>(wanted - done, static_cast<size_t>(end - next));
          const auto* marker = static_cast<const uint8_t*>(std::memchr(next, kRunMarker, span));
          const size_t literal = marker != nullptr ? static_cast<size_t>(marker - next) : span;
          if (literal != 0) std::memcpy(out + done, next, literal);
          next += literal;
          done += literal;
          if (marker != nullptr) {
            ++next;
            item_ = Item::AfterMarker;
          }
          break;
        }
        case Item::AfterMarker: {
          const uint8_t count = *next++;
          if (count == kEscapedMarker) {
            out[done++] = kRunMarker;
            item_ = Item::None;
          } else {
            runCount_ = count;
            item_ = Item::AfterCount;
          }
          break;
        }
        case Item::AfterCount:
          runByte_ = *next++;
          runLeft_ = uint32_t{runCount_} + 1;
          item_ = Item::None;
          break;
      }
    }
    return done;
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
