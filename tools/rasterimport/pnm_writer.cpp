// PNM by hand: a line of text and the samples. Each row becomes samples in the sink's own buffer:
// rows whose samples are their bytes (PBM of black on white, PGM of the 256 greys) and 24-bit rows,
// whose red and blue swap in place, are decoded straight into it; palette rows are expanded into
// it from a row of indices.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "command_line/program.h"
#include "pictures/pixel_rows.h"
#include "rasterimport/picture_writer.h"

namespace {

constexpr BitmapColor kBlack(0, 0, 0);
constexpr BitmapColor kWhite(255, 255, 255);

bool IsGrey(const BitmapColor& colour) {
  return colour.GetRed() == colour.GetGreen() && colour.GetGreen() == colour.GetBlue();
}

bool AllGrey(const PictureShape& shape) {
  if (shape.bitCount > 8) return false;
  const size_t entries = size_t{1} << shape.bitCount;
  for (size_t i = 0; i < entries; ++i)
    if (!IsGrey(shape.Entry(i))) return false;
  return true;
}

bool BlackAndWhite(const PictureShape& shape) {
  if (shape.bitCount != 1) return false;
  for (size_t i = 0; i < 2; ++i) {
    const BitmapColor colour = shape.Entry(i);
    if (colour != kBlack && colour != kWhite) return false;
  }
  return true;
}

PnmKind KindFor(const PictureShape& shape, PnmKind asked, const std::string& name) {
  if (shape.bitCount == 32)
    throw Error(Cause::Usage, "PNM has no opacity: write " + name + " as PNG");
  const PnmKind fits = BlackAndWhite(shape) ? PnmKind::Bitmap
                       : AllGrey(shape)     ? PnmKind::Grey
                                            : PnmKind::Colour;
  if (asked == PnmKind::Any) return fits;
  // A wider kind holds the picture as well; a narrower one would lose it.
  if (static_cast<int>(asked) < static_cast<int>(fits))
    throw Error(Cause::Usage, std::string(fits == PnmKind::Colour ? "a colour" : "a grey") +
                                  " picture cannot be written as " +
                                  (asked == PnmKind::Bitmap ? "PBM" : "PGM") + " to " + name +
                                  " without losing " +
                                  (fits == PnmKind::Colour ? "its colours" : "its greys") +
                                  " (name it .pnm or .ppm)");
  return asked;
}

// How a row of the picture becomes a row of samples.
enum class Conversion {
  Copy,             // the bytes are the samples
  RecolourBits,     // PBM from 1-bit rows whose black is not bit 1 alone
  BitsToLevels,     // PGM from 1-bit rows
  NibblesToLevels,  // PGM from 4-bit rows
  IndicesToLevels,  // PGM from 8-bit rows
  SwapRedAndBlue,   // PPM from 24-bit rows
  BitsToRgb,        // PPM from 1-bit rows
  NibblesToRgb,     // PPM from 4-bit rows
  IndicesToRgb,     // PPM from 8-bit rows
};

// Conversions whose samples take as many bytes as the row, and which may be done in place.
bool SameSize(Conversion conversion) {
  return conversion == Conversion::Copy || conversion == Conversion::RecolourBits ||
         conversion == Conversion::SwapRedAndBlue;
}

class PnmRows final : public RowWriter {
 public:
  PnmRows(const PictureShape& shape, const PictureOutput& output, FileSink& sink,
          const std::string& name)
      : shape_(shape), output_(output), sink_(sink), name_(name) {
    const PnmKind kind = KindFor(shape, output.pnmKind, name);
    kind_ = kind == PnmKind::Bitmap ? "PBM" : kind == PnmKind::Grey ? "PGM" : "PPM";
    const char* magic = kind == PnmKind::Bitmap ? "P4" : kind == PnmKind::Grey ? "P5" : "P6";
    std::string header = std::string(magic) + "\n" + std::to_string(shape.width) + " " +
                         std::to_string(shape.height) + "\n";
    if (kind != PnmKind::Bitmap) header += "255\n";
    Put(reinterpret_cast<const uint8_t*>(header.data()), header.size());

    const size_t width = shape.width;
    if (kind == PnmKind::Bitmap) {
      ChooseBits();
      sampleBytes_ = shape.RowBytes();
    } else if (kind == PnmKind::Grey) {
      ChooseLevels();
      sampleBytes_ = width;
    } else {
      conversion_ = shape.bitCount == 24  ? Conversion::SwapRedAndBlue
                    : shape.bitCount == 8 ? Conversion::IndicesToRgb
                    : shape.bitCount == 4 ? Conversion::NibblesToRgb
                                          : Conversion::BitsToRgb;
      for (size_t i = 0; i < 256; ++i) {
        const BitmapColor colour = shape.Entry(i);
        rgb_[i] = PackedRgb(colour.GetRed(), colour.GetGreen(), colour.GetBlue());
      }
      sampleBytes_ = 3 * width;
    }
    // A row of samples larger than the sink's buffer is made in a buffer of its own.
    if (sampleBytes_ > FileSink::kMostReserved) wide_.resize(sampleBytes_);
    if (!SameSize(conversion_) || !wide_.empty()) row_.resize(shape.RowBytes());
  }

  const std::string& Kind() const override { return kind_; }

  uint8_t* RowBuffer() override {
    if (!row_.empty()) return row_.data();
    // The row is decoded where its samples go, and converted there.
    reserved_ = sink_.Reserve(sampleBytes_);
    return reserved_;
  }

  void PutRow(const uint8_t* row) override {
    uint8_t* samples = !wide_.empty()         ? wide_.data()
                       : reserved_ != nullptr ? reserved_
                                              : sink_.Reserve(sampleBytes_);
    reserved_ = nullptr;
    Convert(row, samples);
    if (!wide_.empty())
      Put(samples, sampleBytes_);
    else
      sink_.Commit(sampleBytes_);
    if (sink_.Error() != 0) Fail();
    ++rowsDone_;
    if (output_.rowsWritten) output_.rowsWritten(rowsDone_, shape_.height);
  }

  void Finish() override {
    if (!sink_.Flush()) Fail();
  }

 private:
  void Put(const uint8_t* data, size_t size) {
    if (!sink_.Write(data, size)) Fail();
  }
  [[noreturn]] void Fail() const { raster_core::ThrowWriteError(name_, sink_.Error()); }

  // PBM: bit 1 is black. The rows' bits are palette indices, turned into black or white.
  void ChooseBits() {
    const bool zeroBlack = shape_.Entry(0) == kBlack;
    const bool oneBlack = shape_.Entry(1) == kBlack;
    conversion_ = !zeroBlack && oneBlack ? Conversion::Copy : Conversion::RecolourBits;
    ones_ = oneBlack ? 0xFF : 0;
    zeros_ = zeroBlack ? 0xFF : 0;
  }

  void ChooseLevels() {
    bool identity = shape_.bitCount == 8;
    for (size_t i = 0; i < 256; ++i) {
      level_[i] = shape_.Entry(i).GetRed();
      identity = identity && level_[i] == i;
    }
    conversion_ = identity               ? Conversion::Copy
                  : shape_.bitCount == 1 ? Conversion::BitsToLevels
                  : shape_.bitCount == 4 ? Conversion::NibblesToLevels
                                         : Conversion::IndicesToLevels;
  }

  uint32_t Bit(const uint8_t* row, size_t x) const { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
  uint32_t Nibble(const uint8_t* row, size_t x) const {
    return (row[x >> 1] >> (x & 1 ? 0 : 4)) & 15;
  }
  void PutRgb(uint32_t colour, uint8_t* out) const {
    out[0] = static_cast<uint8_t>(colour);
    out[1] = static_cast<uint8_t>(colour >> 8);
    out[2] = static_cast<uint8_t>(colour >> 16);
  }

  void Convert(const uint8_t* row, uint8_t* out) const {
    const size_t width = shape_.width;
    switch (conversion_) {
      case Conversion::Copy:
        if (row != out) std::memcpy(out, row, sampleBytes_);
        return;
      case Conversion::RecolourBits: {
        for (size_t i = 0; i < sampleBytes_; ++i)
          out[i] = static_cast<uint8_t>((row[i] & ones_) | (~row[i] & zeros_));
        const unsigned unused = static_cast<unsigned>(sampleBytes_ * 8 - width);
        out[sampleBytes_ - 1] &= static_cast<uint8_t>(0xFF << unused);
        return;
      }
      case Conversion::BitsToLevels:
        for (size_t x = 0; x < width; ++x) out[x] = level_[Bit(row, x)];
        return;
      case Conversion::NibblesToLevels:
        for (size_t x = 0; x < width; ++x) out[x] = level_[Nibble(row, x)];
        return;
      case Conversion::IndicesToLevels:
        for (size_t x = 0; x < width; ++x) out[x] = level_[row[x]];
        return;
      case Conversion::SwapRedAndBlue:
        PixelRoutinesInUse().swapRedAndBlue(row, out, width);
        return;
      case Conversion::BitsToRgb:
        for (size_t x = 0; x < width; ++x, out += 3) PutRgb(rgb_[Bit(row, x)], out);
        return;
      case Conversion::NibblesToRgb:
        for (size_t x = 0; x < width; ++x, out += 3) PutRgb(rgb_[Nibble(row, x)], out);
        return;
      case Conversion::IndicesToRgb:
        PixelRoutinesInUse().indicesToRgb(row, out, width, rgb_);
        return;
    }
  }

  const PictureShape shape_;
  const PictureOutput& output_;
  FileSink& sink_;
  const std::string& name_;
  std::string kind_;
  Conversion conversion_ = Conversion::Copy;
  size_t sampleBytes_ = 0;
  uint8_t ones_ = 0, zeros_ = 0;
  uint8_t level_[256] = {};
  uint32_t rgb_[256] = {};
  PixelVector<uint8_t> row_;   // the picture's row, where it is not converted in place
  PixelVector<uint8_t> wide_;  // samples larger than the sink's buffer
  uint8_t* reserved_ = nullptr;
  uint32_t rowsDone_ = 0;
};

}  // namespace

std::unique_ptr<RowWriter> StartPnm(const PictureShape& shape, const PictureOutput& output,
                                    FileSink& sink, const std::string& name) {
  return std::make_unique<PnmRows>(shape, output, sink, name);
}
