// RasterWriter: the state of one export and the operations that write it as a raster file.
//
// The file, as written here (every integer 32-bit unsigned, most significant byte first):
//
//   offset | item
//   -------+--------------------------------------------------------------------------------
//   0      | magic 0x59A66A95
//   4      | width in pixels
//   8      | height in rows
//   12     | depth: 1, 8 or 24 bits per pixel
//   16     | length: bytes of image data before run-length encoding
//   20     | type: 2, byte run-length encoded
//   24     | map type: 1 for depths 1 and 8 (a red, a green and a blue plane follow), 0 for 24
//   28     | map length: 3 x palette entries for depths 1 and 8, 0 for 24
//   32     | colour map: all reds, then all greens, then all blues, one byte each
//   ...    | image data: the rows top to bottom, each padded to an even byte count, encoded:
//          |   b (not 0x80)      -> b once
//          |   0x80 0x00         -> 0x80 once
//          |   0x80 n-1 b        -> n copies of b, n from 2 to 256
//
// Row layout before encoding: depth 24 gives blue, green, red per pixel; depth 8 one palette index
// per pixel; depth 1 eight pixels per byte, leftmost in the most significant bit.
//
// The writer's own code neither throws nor allocates nor logs: its answer is `status`.
#pragma once

#include <cstdint>

#include "host/imaging.h"
#include "host/progress.h"
#include "host/stream.h"

class RasterWriter {
 public:
  static constexpr uint32_t kMagic = 0x59A66A95;
  static constexpr uint32_t kTypeByteEncoded = 2;
  static constexpr uint8_t kRunMarker = 0x80;
  static constexpr int32_t kNothingPut = -1;
  static constexpr int32_t kLongestRunRepeats = 255;

  RasterWriter() noexcept = default;
  RasterWriter(const RasterWriter&) = delete;
  RasterWriter& operator=(const RasterWriter&) = delete;

  // The export: the picture as a raster file on the stream. True when the file was written in
  // full and the stream took every byte; false when the picture was refused or the stream failed.
  bool WriteRaster(const Graphic& graphic, OzStream& target, FilterConfigItem* configItem) noexcept;

  // Header: refuses (false, nothing written) what the file cannot describe.
  bool WriteHeader() noexcept;
  void WriteColorMap() noexcept;
  // Image data: all rows through the encoder, then the end of the encoded data.
  void WriteRows() noexcept;
  void ReportProgress(uint32_t y) noexcept;

  // The run-length encoder: every image byte goes through here.
  void PutByte(uint8_t value) noexcept { PutByte(*stream, runCount, runByte, value); }
  // The same step on a given copy of the state. The row loops hold runCount and runByte in locals
  // for the time of a row: there the compiler keeps them in registers, where the fields would be
  // stored and loaded again around every stream insertion.
  static void PutByte(OzStream& out, int32_t& count, uint8_t& byte, uint8_t value) noexcept {
    // From kNothingPut, a first byte equal to `byte` makes count 0: the pending run of the first
    // byte, as below. Runs are the common case wherever the encoder gains anything.
    if (value == byte && count != kLongestRunRepeats) [[likely]] {
      ++count;
      return;
    }
    if (count != kNothingPut) [[likely]]
      EmitPendingRun(out, count, byte);
    byte = value;
    count = 0;
  }
  // Emits the pending run by putting a byte certain to differ from it; that byte stays pending.
  void EndImageData() noexcept { PutByte(static_cast<uint8_t>(runByte + 1)); }

  // Bytes of image data before encoding, or more than 32 bits hold when the file cannot say it.
  static uint64_t ImageDataLength(uint16_t depth, uint32_t width, uint32_t height) noexcept {
    return RowLength(depth, width) * height;
  }
  // One row's bytes before encoding, rounded up to a whole number of 16-bit units.
  static uint64_t RowLength(uint16_t depth, uint32_t width) noexcept {
    return ((static_cast<uint64_t>(depth) * width + 15) >> 3) & ~uint64_t{1};
  }
  // Depth written for a bitmap's bit count: 1, 8 or 24.
  static uint16_t DepthForBitCount(uint16_t bitCount) noexcept {
    return bitCount <= 1 ? 1 : bitCount <= 8 ? 8 : 24;
  }

  // The state of one export, in this order.
  OzStream* stream = nullptr;
  uint16_t savedByteOrder = 0;
  bool status = true;
  BitmapReadAccess* access = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t colorCount = 0;
  uint16_t depth = 0;
  int32_t runCount = kNothingPut;
  uint8_t runByte = 0;
  Reference<XStatusIndicator> indicator;

 private:
  static void EmitPendingRun(OzStream& out, int32_t count, uint8_t byte) noexcept {
    if (count == 0) {
      out << byte;
      if (byte == kRunMarker) out << uint8_t{0};
    } else {
      out << kRunMarker << static_cast<uint8_t>(count) << byte;
    }
  }
  template <uint16_t BitCount>
  void WriteRowsOfDepth24() noexcept;
  template <uint16_t BitCount>
  void WriteRowsOfDepth8() noexcept;
  template <uint16_t BitCount>
  void WriteRowsOfDepth1() noexcept;
  bool RowNeedsPad() const noexcept;
};
