#include "filter/raster_writer.h"

void RasterWriter::WriteRows() noexcept {
  switch (depth) {
    case 24:
      WriteRowsOfDepth24();
      break;
    case 8:
      WriteRowsOfDepth8();
      break;
    default:
      WriteRowsOfDepth1();
      break;
  }
  EndImageData();
}

// Rows are closed on 16-bit boundaries: a row of an odd byte count gets one 0x00.
bool RasterWriter::RowNeedsPad() const noexcept {
  return ((static_cast<uint64_t>(depth) * width + 7) / 8) % 2 != 0;
}

void RasterWriter::WriteRowsOfDepth24() noexcept {
  const bool pad = RowNeedsPad();
  for (uint32_t y = 0; y < height; ++y) {
    ReportProgress(y);
    const auto row = static_cast<int32_t>(y);
    for (uint32_t x = 0; x < width; ++x) {
      const BitmapColor color = access->GetPixel(row, static_cast<int32_t>(x));
      PutByte(color.GetBlue());
      PutByte(color.GetGreen());
      PutByte(color.GetRed());
    }
    if (pad) PutByte(0);
  }
}

void RasterWriter::WriteRowsOfDepth8() noexcept {
  const bool pad = RowNeedsPad();
  for (uint32_t y = 0; y < height; ++y) {
    ReportProgress(y);
    const auto row = static_cast<int32_t>(y);
    for (uint32_t x = 0; x < width; ++x)
      PutByte(access->GetPixel(row, static_cast<int32_t>(x)).GetIndex());
    if (pad) PutByte(0);
  }
}

void RasterWriter::WriteRowsOfDepth1() noexcept {
  const bool pad = RowNeedsPad();
  const uint32_t leftOver = width % 8;
  for (uint32_t y = 0; y < height; ++y) {
    ReportProgress(y);
    const auto row = static_cast<int32_t>(y);
    uint8_t bits = 0;
    for (uint32_t x = 0; x < width; ++x) {
      bits = static_cast<uint8_t>((bits << 1) |
                                  (access->GetPixel(row, static_cast<int32_t>(x)).GetIndex() & 1));
      if (x % 8 == 7) PutByte(bits);
    }
    if (leftOver != 0) PutByte(static_cast<uint8_t>(bits << (8 - leftOver)));
    if (pad) PutByte(0);
  }
}

// Values rise from 0 to at most 99 for any height: the product is taken in 64 bits.
void RasterWriter::ReportProgress(uint32_t y) noexcept {
  if (!indicator.is()) return;
  const uint64_t percent = static_cast<uint64_t>(y) * 100 / height;
  indicator->setValue(static_cast<int32_t>(percent));
}
