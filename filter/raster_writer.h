// RasterWriter: the state of one export and the operations that write it as a raster file
// (raster_format.h has the layout). The writer always writes type 2 (run-length encoded), depth
// 1, 8 or 24, a colour map of three planes for depths 1 and 8, and in the length field the size
// of the image data before encoding.
//
// The writer's own code neither throws nor allocates nor logs: its answer is `status`.
#pragma once

#include <cstdint>

#include "filter/raster_format.h"
#include "host/imaging.h"
#include "host/progress.h"
#include "host/stream.h"

class RasterWriter {
 public:
  static constexpr int32_t kNothingPut = -1;
  static constexpr int32_t kLongestRunRepeats = raster_format::kLongestRun - 1;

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
      if (byte == raster_format::kRunMarker) out << raster_format::kEscapedMarker;
    } else {
      out << raster_format::kRunMarker << static_cast<uint8_t>(count) << byte;
    }
  }
  template <uint16_t BitCount>
  void WriteRowsOfDepth24() noexcept;
  template <uint16_t BitCount>
  void WriteRowsOfDepth8() noexcept;
  template <uint16_t BitCount>
  void WriteRowsOfDepth1() noexcept;
};
