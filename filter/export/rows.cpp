#include "export/raster_writer.h"

#include <algorithm>
#include <span>

// Rows are written a block at a time: the pixels of up to kRowBlockSize bytes of a row are read
// through the access into a block on the stack, and the encoder scans the whole block at once.
// The loops are instantiated per bit count of the access, so that reading a pixel needs no switch,
// and hold the pixel reader in a local: across the encoder's and the progress report's calls the
// compiler must assume that any field of the writer or of the access changes.

namespace {

// Bytes of one row block. A wider row is written as several blocks; the block and the encoder's
// output for it stay in the first level of cache.
constexpr uint32_t kRowBlockSize = 4096;

// The pixels of one row of the access: through a reader for its bit count, or, for BitCount 0,
// through the access itself, which settles the bit count pixel by pixel. ColourBytes and
// IndexBytes(x, count, block) put the bytes of the row's pixels x to x + count - 1 as the written
// depth lays them out: blue, green, red for depth 24, an index for depth 8. The depth, not the
// access, says which: a caller may write an access at a depth that its bit count does not map to.
// `rows` is the row and those after it that the access has at hand (GetRows), which the reader
// may read ahead in.
template <uint16_t BitCount>
class Pixels {
 public:
  Pixels(const BitmapReadAccess& access, std::span<const uint8_t> rows, int32_t) noexcept
      : reader_(rows.data(), access.GetScanlineSize(), rows.size()) {}
  BitmapColor Get(uint32_t x) const noexcept {
    return reader_.GetPixel(0, static_cast<int32_t>(x));
  }
  void ColourBytes(uint32_t x, uint32_t count, uint8_t* block) const noexcept {
    static_assert(BitCount > 8, "the reader gives colour bytes only for colour pixels");
    reader_.GetPixelBytes(0, static_cast<int32_t>(x), count, block);
  }
  void IndexBytes(uint32_t x, uint32_t count, uint8_t* block) const noexcept {
    static_assert(BitCount <= 8, "the reader gives index bytes only for palette pixels");
    reader_.GetPixelBytes(0, static_cast<int32_t>(x), count, block);
  }

 private:
  BitmapPixelReader<BitCount> reader_;
};

template <>
class Pixels<0> {
 public:
  Pixels(const BitmapReadAccess& access, std::span<const uint8_t>, int32_t row) noexcept
      : access_(access), row_(row) {}
  BitmapColor Get(uint32_t x) const noexcept {
    return access_.GetPixel(row_, static_cast<int32_t>(x));
  }
  void ColourBytes(uint32_t x, uint32_t count, uint8_t* block) const noexcept {
    for (uint32_t i = 0; i < count; ++i) {
      const BitmapColor pixel = Get(x + i);
      *block++ = pixel.GetBlue();
      *block++ = pixel.GetGreen();
      *block++ = pixel.GetRed();
    }
  }
  void IndexBytes(uint32_t x, uint32_t count, uint8_t* block) const noexcept {
    for (uint32_t i = 0; i < count; ++i) *block++ = Get(x + i).GetIndex();
  }

 private:
  const BitmapReadAccess& access_;
  int32_t row_;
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
      else if (bitCount == 4)
        WriteRowsOfDepth8<4>();
      else if (bitCount == 2)
        WriteRowsOfDepth8<2>();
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

bool RasterWriter::UseEncoderPath(EncoderPath path) noexcept {
  if (!EncoderPathAvailable(path)) return false;
  encoderPath = path;
  return true;
}

// Progress is reported before each row; then the row is asked of the access, which decodes it
// first when the bitmap is streamed, and a row it cannot give (its source failed) ends the image
// data with the status false. The row's bytes, with the pad byte after its last block, go to the
// encoder a block at a time. fillBlock(pixels, x, count, block) puts the bytes of the row's pixels
// x to x + count - 1 into block and answers how many it put.
template <uint16_t BitCount, class FillBlock>
void RasterWriter::EncodeRows(uint32_t pixelsPerBlock, FillBlock fillBlock) noexcept {
  const bool pad = raster_format::RowHasPad(depth, width);
  uint8_t block[kRowBlockSize + 1];
  for (uint32_t y = 0; y < height; ++y) {
    ReportProgress(y);
    const auto row = static_cast<int32_t>(y);
    const std::span<const uint8_t> rows = access->GetRows(row);
    if (rows.data() == nullptr) {
      status = false;
      return;
    }
    const Pixels<BitCount> pixels(*access, rows, row);
    uint32_t x = 0;
    do {
      const uint32_t count = std::min(pixelsPerBlock, width - x);
      size_t size = fillBlock(pixels, x, count, block);
      x += count;
      if (x == width && pad) block[size++] = 0;
      encoder.Put(*stream, block, size, encoderPath);
    } while (x < width);
  }
}

template <uint16_t BitCount>
void RasterWriter::WriteRowsOfDepth24() noexcept {
  EncodeRows<BitCount>(kRowBlockSize / 3, [](const Pixels<BitCount>& pixels, uint32_t x,
                                             uint32_t count, uint8_t* block) {
    pixels.ColourBytes(x, count, block);
    return size_t{3} * count;
  });
}

template <uint16_t BitCount>
void RasterWriter::WriteRowsOfDepth8() noexcept {
  EncodeRows<BitCount>(kRowBlockSize, [](const Pixels<BitCount>& pixels, uint32_t x, uint32_t count,
                                         uint8_t* block) {
    pixels.IndexBytes(x, count, block);
    return size_t{count};
  });
}

namespace {

// Pixels 8 * group to 8 * group + count - 1 (count at most 8) of a row packed into one byte,
// leftmost pixel in the most significant bit, unused low bits 0. The columns are written with | so
// that the compiler sees all eight in one byte of the bitmap and reads that byte once.
template <uint16_t BitCount>
uint8_t PackPixels(const Pixels<BitCount>& pixels, uint32_t group, uint32_t count) noexcept {
  unsigned bits = 0;
  for (uint32_t k = 0; k < count; ++k)
    bits |= (pixels.Get((group << 3) | k).GetIndex() & 1u) << (7 - k);
  return static_cast<uint8_t>(bits);
}

}  // namespace

// Eight pixels to a byte; a last group of fewer than eight fills the byte's top bits. Blocks start
// at a multiple of eight pixels.
template <uint16_t BitCount>
void RasterWriter::WriteRowsOfDepth1() noexcept {
  EncodeRows<BitCount>(8 * kRowBlockSize, [](const Pixels<BitCount>& pixels, uint32_t x,
                                             uint32_t count, uint8_t* block) {
    const uint32_t first = x / 8, fullBytes = count / 8, leftOver = count % 8;
    for (uint32_t byte = 0; byte < fullBytes; ++byte)
      block[byte] = PackPixels<BitCount>(pixels, first + byte, 8);
    if (leftOver != 0) block[fullBytes] = PackPixels<BitCount>(pixels, first + fullBytes, leftOver);
    return size_t{fullBytes} + (leftOver != 0);
  });
}

// Values rise from 0 to at most 99 for any height: the product is taken in 64 bits.
void RasterWriter::ReportProgress(uint32_t y) noexcept {
  if (!indicator.is()) return;
  const uint64_t percent = static_cast<uint64_t>(y) * 100 / height;
  indicator->setValue(static_cast<int32_t>(percent));
}
