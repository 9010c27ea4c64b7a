// RasterWriter: the state of one export and the operations that write it as a raster file
// (raster_format.h has the layout). The writer always writes type 2 (run-length encoded), depth
// 1, 8 or 24, a colour map of three planes for depths 1 and 8, and in the length field the size
// of the image data before encoding.
//
// The writer's own code neither throws nor allocates nor logs: its answer is `status`.
#pragma once

#include <cstdint>

#include "export/run_length_encoder.h"
#include "filter/raster_format.h"
#include "host/filter_config.h"
#include "host/imaging.h"
#include "host/status_indicator.h"
#include "host/stream.h"

class RasterWriter {
 public:
  RasterWriter() noexcept = default;
  RasterWriter(const RasterWriter&) = delete;
  RasterWriter& operator=(const RasterWriter&) = delete;

  // The export: the picture as a raster file on the stream. True when the file was written in
  // full and the stream took every byte; false when the picture was refused or the stream failed.
  bool WriteRaster(const Graphic& graphic, OzStream& target, FilterConfigItem* configItem) noexcept;

  // What WriteRaster has set up when it writes the header: the stream, the read access (which the
  // caller keeps and gives back), the depth its pixels are written with and the progress
  // indicator. For callers that take the steps below one at a time.
  void Prepare(OzStream& target, BitmapReadAccess* pixels, uint16_t writtenDepth,
               Reference<XStatusIndicator> progress = {}) noexcept;

  // Header: refuses (false, nothing written) what the file cannot describe.
  bool WriteHeader() noexcept;
  void WriteColorMap() noexcept;
  // Image data: all rows through the encoder, then the end of the encoded data. A row that the
  // access cannot give (a streamed bitmap whose source failed) ends the rows there, the status
  // false.
  void WriteRows() noexcept;
  void ReportProgress(uint32_t y) noexcept;

  // The run-length encoder, one image byte at a time.
  void PutByte(uint8_t value) noexcept { encoder.Put(*stream, value); }
  // Emits the pending run: nothing of the image data is left unwritten.
  void EndImageData() noexcept { encoder.Finish(*stream); }

  // The encoder path of WriteRows: the fastest the processor has unless chosen here. False, and
  // the path kept, when the processor lacks the one asked for.
  bool UseEncoderPath(EncoderPath path) noexcept;

  // False once a picture was refused or the stream failed.
  bool Status() const noexcept { return status; }

  // Depth written for a bitmap's bit count: 1, 8 or 24.
  static uint16_t DepthForBitCount(uint16_t bitCount) noexcept {
    return bitCount <= 1 ? 1 : bitCount <= 8 ? 8 : 24;
  }

 private:
  template <uint16_t BitCount, class FillBlock>
  void EncodeRows(uint32_t pixelsPerBlock, FillBlock fillBlock) noexcept;
  template <uint16_t BitCount>
  void WriteRowsOfDepth24() noexcept;
  template <uint16_t BitCount>
  void WriteRowsOfDepth8() noexcept;
  template <uint16_t BitCount>
  void WriteRowsOfDepth1() noexcept;

  // The state of one export, in this order.
  OzStream* stream = nullptr;
  uint16_t savedByteOrder = 0;
  bool status = true;
  BitmapReadAccess* access = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t colorCount = 0;
  uint16_t depth = 0;
  RunLengthEncoder encoder;
  EncoderPath encoderPath = FastestEncoderPath();
  Reference<XStatusIndicator> indicator;
};
