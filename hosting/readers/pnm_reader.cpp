// PNM (P1 to P6) by hand: the formats are a short text header and plain samples. Every row is
// written whole, so that the bitmaps need not be cleared first, but for P1's.
#include <string>
#include <vector>

#include "pictures/pixel_rows.h"
#include "readers/pnm_reader.h"
#include "readers/reader_support.h"

namespace {

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

class PnmReader {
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
    ReserveMemory(options_, MemoryNeeded());

    switch (kind_) {
      case 1:
      case 4:
        return Graphic(ReadBlackAndWhite());
      case 2:
      case 5:
        return Graphic(ReadGrey());
      default:
        return Graphic(ReadColour());
    }
  }

 private:
  bool IsBitmapKind() const { return kind_ == 1 || kind_ == 4; }
  bool IsGreyKind() const { return kind_ == 2 || kind_ == 5; }

  // The bitmap and one row of raw samples.
  uint64_t MemoryNeeded() const {
    const uint16_t bitCount = IsBitmapKind() ? 1 : IsGreyKind() ? 8 : 24;
    const size_t samples = IsBitmapKind() ? 0 : IsGreyKind() ? Width() : size_t{3} * Width();
    return MemoryNeed()
        .Add(Bitmap::ScanlineSizeOf(Width(), bitCount), Height())
        .Add(RawRowBufferSize(samples))
        .Bytes();
  }
  bool IsBinaryKind() const { return kind_ >= 4; }
  bool IsWide() const { return maxval_ > 255; }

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
  void ReadBinaryRow(PixelVector<uint8_t>& raw, uint8_t* out, size_t samples) {
    const size_t bytesPerSample = IsWide() ? 2 : 1;
    uint8_t* target = (bytesPerSample == 1 && maxval_ == 255) ? out : raw.data();
    if (source_.Read(target, samples * bytesPerSample) != samples * bytesPerSample) Truncated();
    if (target == out) return;
    for (size_t i = 0; i < samples; ++i) {
      const unsigned sample =
          bytesPerSample == 2 ? (unsigned{raw[2 * i]} << 8) | raw[2 * i + 1] : raw[i];
      if (sample > maxval_) throw PictureError("PNM sample above maxval");
      out[i] = ScaleToByte(sample);
    }
  }

  size_t RawRowBufferSize(size_t samples) const {
    return IsBinaryKind() && (IsWide() || maxval_ != 255) ? samples * 2 : 0;
  }
  PixelVector<uint8_t> RawRowBuffer(size_t samples) const {
    return PixelVector<uint8_t>(RawRowBufferSize(samples));
  }

  // Bit 1 is black, as in the file, so the palette is white then black.
  Bitmap ReadBlackAndWhite() {
    BitmapPalette palette{BitmapColor(255, 255, 255), BitmapColor(0, 0, 0)};
    // Text rows set only the bits of black pixels; binary ones are read whole.
    Bitmap bitmap = kind_ == 4
                        ? Bitmap(Width(), Height(), 1, std::move(palette), Bitmap::Uncleared())
                        : Bitmap(Width(), Height(), 1, std::move(palette));
    const PagesInAdvance pages(bitmap);
    uint8_t* bits = bitmap.GetScanlineForWrite(0);
    const size_t stride = bitmap.GetScanlineSize();
    const unsigned unusedBits = static_cast<unsigned>(stride * 8 - width_);
    for (uint32_t y = 0; y < Height(); ++y) {
      uint8_t* row = bits + stride * y;
      if (kind_ == 4) {
        if (source_.Read(row, stride) != stride) Truncated();
        // Padding bits are not pixels; keep them clear.
        row[stride - 1] &= static_cast<uint8_t>(0xFF << unusedBits);
      } else {
        for (uint32_t x = 0; x < Width(); ++x)
          if (ReadTextBit()) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
      ReportRowsRead(options_, y + 1, Height());
    }
    return bitmap;
  }

  Bitmap ReadGrey() {
    Bitmap bitmap(Width(), Height(), 8, GreyPalette(), Bitmap::Uncleared());
    const PagesInAdvance pages(bitmap);
    uint8_t* bits = bitmap.GetScanlineForWrite(0);
    const size_t stride = bitmap.GetScanlineSize();
    PixelVector<uint8_t> raw = RawRowBuffer(Width());
    for (uint32_t y = 0; y < Height(); ++y) {
      uint8_t* row = bits + stride * y;
      if (IsBinaryKind()) {
        ReadBinaryRow(raw, row, Width());
      } else {
        for (uint32_t x = 0; x < Width(); ++x) row[x] = ScaleToByte(ReadTextSample());
      }
      ReportRowsRead(options_, y + 1, Height());
    }
    return bitmap;
  }

  Bitmap ReadColour() {
    Bitmap bitmap(Width(), Height(), 24, {}, Bitmap::Uncleared());
    const PagesInAdvance pages(bitmap);
    uint8_t* bits = bitmap.GetScanlineForWrite(0);
    const size_t stride = bitmap.GetScanlineSize();
    const size_t samples = size_t{3} * Width();
    PixelVector<uint8_t> raw = RawRowBuffer(samples);
    for (uint32_t y = 0; y < Height(); ++y) {
      uint8_t* row = bits + stride * y;
      if (IsBinaryKind()) {
        ReadBinaryRow(raw, row, samples);
      } else {
        for (size_t i = 0; i < samples; ++i) row[i] = ScaleToByte(ReadTextSample());
      }
      // The file has red, green, blue; the bitmap keeps blue, green, red.
      SwapRedAndBlue(row, row, Width());
      ReportRowsRead(options_, y + 1, Height());
    }
    return bitmap;
  }

  uint32_t Width() const { return static_cast<uint32_t>(width_); }
  uint32_t Height() const { return static_cast<uint32_t>(height_); }

  PictureSource& source_;
  const ReadOptions& options_;
  int kind_ = 0;
  uint64_t width_ = 0;
  uint64_t height_ = 0;
  uint64_t maxval_ = 0;
};

}  // namespace

Graphic ReadPnm(PictureSource& source, const ReadOptions& options) {
  PnmReader reader(source, options);
  return reader.Read();
}
