#include "filter/raster_writer.h"

// Every pixel is read once through the access (its GetPixel, or the reader it hands out for its bit
// count) and every byte goes through the encoder. The loops are instantiated per bit count of the
// access, so that reading a pixel needs no switch, and hold the encoder's state, the stream and the
// pixel reader in locals: the only calls that leave the filter are the stream's flush and the
// progress report, and across those the compiler must assume that any field of the writer or of
// the access changes, so fields would be stored and loaded again around every byte.

namespace {

// The encoder's fields in locals for the time of one row, put back when the row is done.
class RowEncoder {
 public:
  RowEncoder(OzStream& out, int32_t& runCount, uint8_t& runByte) noexcept
      : out_(out), runCount_(runCount), runByte_(runByte), count_(runCount), byte_(runByte) {}
  ~RowEncoder() {
    runCount_ = count_;
    runByte_ = byte_;
  }
  RowEncoder(const RowEncoder&) = delete;
  RowEncoder& operator=(const RowEncoder&) = delete;

  void PutByte(uint8_t value) noexcept { RasterWriter::PutByte(out_, count_, byte_, value); }

 private:
  OzStream& out_;
  int32_t& runCount_;
  uint8_t& runByte_;
  int32_t count_;
  uint8_t byte_;
};

// The pixels of the access: through a reader for its bit count, or, for BitCount 0, through the
// access itself, which settles the bit count pixel by pixel.
template <uint16_t BitCount>
class Pixels {
 public:
  explicit Pixels(const BitmapReadAccess& access) noexcept
      : reader_(access.GetPixelReader<BitCount>()) {}
  BitmapColor Get(int32_t y, uint32_t x) const noexcept {
    return reader_.GetPixel(y, static_cast<int32_t>(x));
  }

 private:
  BitmapPixelReader<BitCount> reader_;
};

template <>
class Pixels<0> {
 public:
  explicit Pixels(const BitmapReadAccess& access) noexcept : access_(access) {}
  BitmapColor Get(int32_t y, uint32_t x) const noexcept {
    return access_.GetPixel(y, static_cast<int32_t>(x));
  }

 private:
  const BitmapReadAccess& access_;
};

}  // namespace

void RasterWriter::WriteRows() noexcept {
  const uint16_t bitCount = access->GetBitCount();
  switch (depth) {
    case 24:
      if (bitCount == 24)
        WriteRowsOfDepth24<24>();
      else if (bitCount == 32)
        WriteRowsOfDepth24<32>();
      else if (bitCount == 16)
        WriteRowsOfDepth24<16>();
      else
        WriteRowsOfDepth24<0>();
      break;
    case 8:
      if (bitCount == 8)
        WriteRowsOfDepth8<8>();
      else
        WriteRowsOfDepth8<0>();
      break;
    default:
      if (bitCount == 1)
        WriteRowsOfDepth1<1>();
      else
        WriteRowsOfDepth1<0>();
      break;
  }
  EndImageData();
}

template <uint16_t BitCount>
void RasterWriter::WriteRowsOfDepth24() noexcept {
  const bool pad = raster_format::RowHasPad(depth, width);
  const Pixels<BitCount> pixels(*access);
  const uint32_t rowPixels = width;
  for (uint32_t y = 0; y < height; ++y) {
    ReportProgress(y);
    RowEncoder encoder(*stream, runCount, runByte);
    const auto row = static_cast<int32_t>(y);
    for (uint32_t x = 0; x < rowPixels; ++x) {
      const BitmapColor color = pixels.Get(row, x);
      encoder.PutByte(color.GetBlue());
      encoder.PutByte(color.GetGreen());
      encoder.PutByte(color.GetRed());
    }
    if (pad) encoder.PutByte(0);
  }
}

template <uint16_t BitCount>
void RasterWriter::WriteRowsOfDepth8() noexcept {
  const bool pad = raster_format::RowHasPad(depth, width);
  const Pixels<BitCount> pixels(*access);
  const uint32_t rowPixels = width;
  for (uint32_t y = 0; y < height; ++y) {
    ReportProgress(y);
    RowEncoder encoder(*stream, runCount, runByte);
    const auto row = static_cast<int32_t>(y);
    for (uint32_t x = 0; x < rowPixels; ++x) encoder.PutByte(pixels.Get(row, x).GetIndex());
    if (pad) encoder.PutByte(0);
  }
}

namespace {

// Pixels 8 * group to 8 * group + count - 1 (count at most 8) of a row packed into one byte,
// leftmost pixel in the most significant bit, unused low bits 0. The columns are written with | so
// that the compiler sees all eight in one byte of the bitmap and reads that byte once.
template <uint16_t BitCount>
uint8_t PackPixels(const Pixels<BitCount>& pixels, int32_t row, uint32_t group,
                   uint32_t count) noexcept {
  unsigned bits = 0;
  for (uint32_t k = 0; k < count; ++k)
    bits |= (pixels.Get(row, (group << 3) | k).GetIndex() & 1u) << (7 - k);
  return static_cast<uint8_t>(bits);
}

}  // namespace

// Eight pixels to a byte; a last group of fewer than eight fills the byte's top bits.
template <uint16_t BitCount>
void RasterWriter::WriteRowsOfDepth1() noexcept {
  const bool pad = raster_format::RowHasPad(depth, width);
  const Pixels<BitCount> pixels(*access);
  const uint32_t fullBytes = width / 8;
  const uint32_t leftOver = width % 8;
  for (uint32_t y = 0; y < height; ++y) {
    ReportProgress(y);
    RowEncoder encoder(*stream, runCount, runByte);
    const auto row = static_cast<int32_t>(y);
    for (uint32_t byte = 0; byte < fullBytes; ++byte)
      encoder.PutByte(PackPixels<BitCount>(pixels, row, byte, 8));
    if (leftOver != 0) encoder.PutByte(PackPixels<BitCount>(pixels, row, fullBytes, leftOver));
    if (pad) encoder.PutByte(0);
  }
}

// Values rise from 0 to at most 99 for any height: the product is taken in 64 bits.
void RasterWriter::ReportProgress(uint32_t y) noexcept {
  if (!indicator.is()) return;
  const uint64_t percent = static_cast<uint64_t>(y) * 100 / height;
  indicator->setValue(static_cast<int32_t>(percent));
}
