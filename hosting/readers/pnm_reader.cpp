// PNM (P1 to P6) by hand: the formats are a short text header and plain samples. Every row is
// written whole, so that the bitmaps need not be cleared first, but for P1's.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pictures/pixel_rows.h"
#include "readers/pnm_reader.h"
#include "readers/reader_support.h"

namespace {

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

class PnmReader final : public PictureRows {
 public:
  PnmReader(PictureSource& source, const ReadOptions& options)
      : source_(source), options_(options) {}

  Graphic Read() {
    source_.GetByte();  // 'P'
    kind_ = source_.GetByte() - '0';
    width_ = ReadNumber("width");
    height_ = ReadNumber("height");
    maxval_ = IsBitmapKind() ? 1 : ReadNumber("maxval");
    if (maxval_ < 1 || maxval_ > 65535) throw PictureError("PNM maxval outside 1 to 65535");
    CheckPictureSize(width_, height_, options_);
    const uint64_t scanline = Bitmap::ScanlineSizeOf(Width(), BitCount());
    if (StreamsAsAsked(options_, BitCount(), Palette().size())) {
      const uint32_t window = WindowRows(options_, scanline, Height());
      ReserveMemory(options_, MemoryNeeded(WindowBytes(scanline, window)));
      raw_ = RawRowBuffer();
      return Streamed(source_, Width(), Height(), BitCount(), Palette(), window);
    }
    ReserveMemory(options_, MemoryNeeded(scanline * Height()));
    raw_ = RawRowBuffer();
    // Every byte of every row is written: the rows need not be cleared first.
    Bitmap bitmap(Width(), Height(), BitCount(), Palette(), Bitmap::Uncleared());
    const PagesInAdvance pages(bitmap);
    DecodeWhole(bitmap, WindowRows(options_, scanline, Height()));
    return Graphic(std::move(bitmap));
  }

 private:
  bool IsBitmapKind() const { return kind_ == 1 || kind_ == 4; }
  bool IsGreyKind() const { return kind_ == 2 || kind_ == 5; }

  uint16_t BitCount() const { return IsBitmapKind() ? 1 : IsGreyKind() ? 8 : 24; }
  size_t Samples() const {
    return IsBitmapKind() ? 0 : IsGreyKind() ? Width() : size_t{3} * Width();
  }

  // Bit 1 is black, as in the file, so the palette is white then black.
  BitmapPalette Palette() const {
    if (IsBitmapKind()) return {BitmapColor(255, 255, 255), BitmapColor(0, 0, 0)};
    if (IsGreyKind()) return GreyPalette();
    return {};
  }

  // The rows (of the bitmap, or of a streamed picture's window) and one row of raw samples.
  uint64_t MemoryNeeded(uint64_t rowsBytes) const {
    return MemoryNeed().Add(rowsBytes).Add(RawRowBufferSize()).Bytes();
  }
  bool IsBinaryKind() const { return kind_ >= 4; }
  bool IsWide() const { return maxval_ > 255; }
  // Binary rows whose bytes are the bitmap's, but for the order of a colour pixel's samples.
  bool IsRawBytes() const {
    return IsBinaryKind() && !IsWide() && (IsBitmapKind() || maxval_ == 255);
  }

  [[noreturn]] void Truncated() const { throw PictureError(ShortReadMessage(source_, "PNM")); }

  // The next byte that is not white space or in a comment; comments run to the end of the line.
  int NextSignificantByte() {
    for (;;) {
      int c = source_.GetByte();
      if (c == '#') {
        while (c != '\n' && c != '\r' && c != -1) c = source_.GetByte();
      }
      if (c == -1) Truncated();
      if (!IsSpace(c)) return c;
    }
  }

  uint64_t ReadNumber(const char* what) {
    int c = NextSignificantByte();
    if (c < '0' || c > '9') throw PictureError(std::string("PNM ") + what + " is not a number");
    uint64_t value = 0;
    while (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > Bitmap::kMaxDimension)
        throw PictureError(std::string("PNM ") + what + " is too large");
      c = source_.GetByte();
    }
    // The one byte after a number (white space, or a comment) is consumed with it: after the
    // last header number that is the single separator before binary samples.
    if (c == '#') {
      while (c != '\n' && c != '\r' && c != -1) c = source_.GetByte();
    } else if (c != -1 && !IsSpace(c)) {
      throw PictureError(std::string("PNM ") + what + " is not a number");
    }
    return value;
  }

  // One ASCII sample, checked against maxval.
  unsigned ReadTextSample() {
    const uint64_t value = ReadNumber("sample");
    if (value > maxval_) throw PictureError("PNM sample above maxval");
    return static_cast<unsigned>(value);
  }

  // Samples of P1 may follow each other without white space between them.
  unsigned ReadTextBit() {
    const int c = NextSignificantByte();
    if (c != '0' && c != '1') throw PictureError("PNM bit is neither 0 nor 1");
    return static_cast<unsigned>(c - '0');
  }

  uint8_t ScaleToByte(unsigned sample) const {
    return ScaleSampleToByte(sample, static_cast<uint32_t>(maxval_));
  }

  // A row of binary samples, each one or two bytes, as 8-bit values.
  void ReadBinaryRow(uint8_t* out, size_t samples) {
    const size_t bytesPerSample = IsWide() ? 2 : 1;
    if (source_.Read(raw_.data(), samples * bytesPerSample) != samples * bytesPerSample)
      Truncated();
    for (size_t i = 0; i < samples; ++i) {
      const unsigned sample =
          bytesPerSample == 2 ? (unsigned{raw_[2 * i]} << 8) | raw_[2 * i + 1] : raw_[i];
      if (sample > maxval_) throw PictureError("PNM sample above maxval");
      out[i] = ScaleToByte(sample);
    }
  }

  size_t RawRowBufferSize() const { return IsBinaryKind() && !IsRawBytes() ? Samples() * 2 : 0; }
  PixelVector<uint8_t> RawRowBuffer() const { return PixelVector<uint8_t>(RawRowBufferSize()); }

  // Rows of raw bytes come in one read for all of them when they follow one another in memory.
  // Each row is told as read once it is whole, also those before a row that the file cuts short.
  void DecodeRows(uint32_t first, uint32_t count, uint8_t* rows, size_t stride) override {
    const size_t rowBytes = Bitmap::ScanlineSizeOf(Width(), BitCount());
    if (IsRawBytes() && stride == rowBytes) {
      const size_t got = source_.Read(rows, rowBytes * count);
      const auto whole = static_cast<uint32_t>(got / rowBytes);
      for (uint32_t r = 0; r < whole; ++r) {
        FinishRawRow(rows + stride * r);
        ReportRowsRead(options_, first + r + 1, Height());
      }
      if (whole < count) Truncated();
      return;
    }
    for (uint32_t r = 0; r < count; ++r) {
      if (IsRawBytes() && source_.Read(rows + stride * r, rowBytes) != rowBytes) Truncated();
      DecodeRow(rows + stride * r);
      ReportRowsRead(options_, first + r + 1, Height());
    }
  }

  void DecodeRow(uint8_t* row) {
    if (IsRawBytes()) {
      FinishRawRow(row);
    } else if (IsBitmapKind()) {
      // Text rows set only the bits of black pixels.
      std::memset(row, 0, Bitmap::ScanlineSizeOf(Width(), 1));
      for (uint32_t x = 0; x < Width(); ++x)
        if (ReadTextBit()) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    } else {
      if (IsBinaryKind()) {
        ReadBinaryRow(row, Samples());
      } else {
        for (size_t i = 0; i < Samples(); ++i) row[i] = ScaleToByte(ReadTextSample());
      }
      if (!IsGreyKind()) SwapRedAndBlue(row, row, Width());
    }
  }

  // A row read as it is stored: the padding bits of P4 cleared, which are not pixels; the samples
  // of P6 from red, green, blue to the bitmap's blue, green, red.
  void FinishRawRow(uint8_t* row) const {
    if (IsBitmapKind()) {
      const size_t stride = Bitmap::ScanlineSizeOf(Width(), 1);
      const auto unusedBits = static_cast<unsigned>(stride * 8 - width_);
      row[stride - 1] &= static_cast<uint8_t>(0xFF << unusedBits);
    } else if (!IsGreyKind()) {
      SwapRedAndBlue(row, row, Width());
    }
  }

  uint32_t Width() const { return static_cast<uint32_t>(width_); }
  uint32_t Height() const { return static_cast<uint32_t>(height_); }

  PictureSource& source_;
  const ReadOptions options_;
  int kind_ = 0;
  uint64_t width_ = 0;
  uint64_t height_ = 0;
  uint64_t maxval_ = 0;
  PixelVector<uint8_t> raw_;
};

}  // namespace

Graphic ReadPnm(PictureSource& source, const ReadOptions& options) {
  return std::make_shared<PnmReader>(source, options)->Read();
}
