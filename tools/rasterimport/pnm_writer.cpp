// PNM by hand: a line of text and the samples. Rows that are the bitmap's own bytes (PBM of black
// on white, PGM of the 256 greys) go out in one write; the others are converted a buffer at a
// time.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/program.h"
#include "tools/rasterimport/picture_writer.h"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

namespace {

constexpr BitmapColor kBlack(0, 0, 0);

// Blue, green, red to red, green, blue, one pixel at a time.
void SwapRedAndBlue(const uint8_t* in, uint8_t* out, size_t pixels) {
  for (size_t x = 0; x < pixels; ++x, in += 3, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Five pixels a step, in sixteen bytes: the swap is most of the work of a PPM of a colour picture.
__attribute__((target("ssse3"))) void SwapRedAndBlueSsse3(const uint8_t* in, uint8_t* out,
                                                           size_t pixels) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  size_t x = 0;
  // Each step reads and writes one byte past its five pixels, which the next step rewrites; the
  // last steps are left to the plain loop.
  for (; x + 6 <= pixels; x += 5, in += 15, out += 15) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(bytes, order));
  }
  SwapRedAndBlue(in, out, pixels - x);
}
#endif

void SwapRows(const uint8_t* in, uint8_t* out, size_t pixels) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) return SwapRedAndBlueSsse3(in, out, pixels);
#endif
  SwapRedAndBlue(in, out, pixels);
}
constexpr BitmapColor kWhite(255, 255, 255);

// Entry `index` of the palette; an index past its end reads as black, as the import reads it.
BitmapColor Entry(const BitmapPalette& palette, size_t index) {
  return index < palette.size() ? palette[index] : kBlack;
}

bool IsGrey(const BitmapColor& colour) {
  return colour.GetRed() == colour.GetGreen() && colour.GetGreen() == colour.GetBlue();
}

bool AllGrey(const Bitmap& bitmap) {
  if (bitmap.GetBitCount() > 8) return false;
  const size_t entries = size_t{1} << bitmap.GetBitCount();
  for (size_t i = 0; i < entries; ++i)
    if (!IsGrey(Entry(bitmap.GetPalette(), i))) return false;
  return true;
}

bool BlackAndWhite(const Bitmap& bitmap) {
  if (bitmap.GetBitCount() != 1) return false;
  for (size_t i = 0; i < 2; ++i) {
    const BitmapColor colour = Entry(bitmap.GetPalette(), i);
    if (colour != kBlack && colour != kWhite) return false;
  }
  return true;
}

PnmKind KindFor(const Bitmap& bitmap, PnmKind asked, const std::string& name) {
  const PnmKind fits = BlackAndWhite(bitmap) ? PnmKind::Bitmap
                       : AllGrey(bitmap)     ? PnmKind::Grey
                                             : PnmKind::Colour;
  if (asked == PnmKind::Any) return fits;
  // A wider kind holds the picture as well; a narrower one would lose it.
  if (static_cast<int>(asked) < static_cast<int>(fits))
    throw ToolError(std::string(fits == PnmKind::Colour ? "a colour" : "a grey") +
                    " picture cannot be written as " + (asked == PnmKind::Bitmap ? "PBM" : "PGM") +
                    " to " + name + " without losing " +
                    (fits == PnmKind::Colour ? "its colours" : "its greys") +
                    " (name it .pnm or .ppm)");
  return asked;
}

class PnmOut {
 public:
  PnmOut(const OutputPicture& picture, const PictureOutput& output, FileSink& sink,
         const std::string& name)
      : bitmap_(picture.bitmap), output_(output), sink_(sink), name_(name) {}

  std::string Write() {
    const PnmKind kind = KindFor(bitmap_, output_.pnmKind, name_);
    const char* magic = kind == PnmKind::Bitmap ? "P4" : kind == PnmKind::Grey ? "P5" : "P6";
    std::string header = std::string(magic) + "\n" + std::to_string(bitmap_.GetWidth()) + " " +
                         std::to_string(bitmap_.GetHeight()) + "\n";
    if (kind != PnmKind::Bitmap) header += "255\n";
    Put(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    if (kind == PnmKind::Bitmap) {
      WriteBitmap();
      return "PBM";
    }
    if (kind == PnmKind::Grey) {
      WriteGrey();
      return "PGM";
    }
    WriteColour();
    return "PPM";
  }

 private:
  void Put(const uint8_t* data, size_t size) {
    if (!sink_.Write(data, size)) Fail();
  }
  [[noreturn]] void Fail() const {
    throw ToolError("cannot write " + name_ + ": " + std::strerror(sink_.Error()));
  }

  void RowsDone(uint32_t rows) const {
    if (output_.rowsWritten) output_.rowsWritten(rows, bitmap_.GetHeight());
  }

  // The bitmap's rows as they are, in one write.
  void PutWhole() {
    Put(bitmap_.GetScanline(0), bitmap_.GetSizeBytes());
    RowsDone(bitmap_.GetHeight());
  }

  // Rows converted by `convert(row, out)` into `outBytes` bytes each, a buffer at a time.
  template <class Convert>
  void PutConverted(size_t outBytes, Convert convert) {
    const uint32_t height = bitmap_.GetHeight();
    const size_t rowsPerBuffer =
        outBytes >= FileSink::kBufferSize ? 1 : FileSink::kBufferSize / outBytes;
    std::vector<uint8_t> wide;  // a row larger than the sink's buffer
    if (rowsPerBuffer == 1 && outBytes > FileSink::kBufferSize) wide.resize(outBytes);
    for (uint32_t y = 0; y < height;) {
      const auto rows = static_cast<uint32_t>(std::min<size_t>(rowsPerBuffer, height - y));
      uint8_t* out = wide.empty() ? sink_.Reserve(rows * outBytes) : wide.data();
      for (uint32_t i = 0; i < rows; ++i) convert(bitmap_.GetScanline(y + i), out + i * outBytes);
      if (wide.empty())
        sink_.Commit(rows * outBytes);
      else
        Put(wide.data(), outBytes);
      y += rows;
      RowsDone(y);
    }
    if (sink_.Error() != 0) Fail();
  }

  // PBM: bit 1 is black. The bitmap's bits are palette indices, turned into black or white.
  void WriteBitmap() {
    const bool zeroBlack = Entry(bitmap_.GetPalette(), 0) == kBlack;
    const bool oneBlack = Entry(bitmap_.GetPalette(), 1) == kBlack;
    if (!zeroBlack && oneBlack) return PutWhole();
    const uint8_t ones = oneBlack ? 0xFF : 0, zeros = zeroBlack ? 0xFF : 0;
    const size_t rowBytes = bitmap_.GetScanlineSize();
    const unsigned unused = static_cast<unsigned>(rowBytes * 8 - bitmap_.GetWidth());
    PutConverted(rowBytes, [&](const uint8_t* row, uint8_t* out) {
      for (size_t i = 0; i < rowBytes; ++i)
        out[i] = static_cast<uint8_t>((row[i] & ones) | (~row[i] & zeros));
      out[rowBytes - 1] &= static_cast<uint8_t>(0xFF << unused);
    });
  }

  void WriteGrey() {
    const size_t width = bitmap_.GetWidth();
    uint8_t level[256];
    bool identity = bitmap_.GetBitCount() == 8;
    for (size_t i = 0; i < 256; ++i) {
      level[i] = Entry(bitmap_.GetPalette(), i).GetRed();
      identity = identity && level[i] == i;
    }
    if (identity) return PutWhole();
    if (bitmap_.GetBitCount() == 1) {
      PutConverted(width, [&](const uint8_t* row, uint8_t* out) {
        for (size_t x = 0; x < width; ++x) out[x] = level[(row[x >> 3] >> (7 - (x & 7))) & 1];
      });
      return;
    }
    PutConverted(width, [&](const uint8_t* row, uint8_t* out) {
      for (size_t x = 0; x < width; ++x) out[x] = level[row[x]];
    });
  }

  void WriteColour() {
    const size_t width = bitmap_.GetWidth();
    if (bitmap_.GetBitCount() == 24) {
      // The bitmap keeps blue, green, red.
      PutConverted(3 * width,
                   [&](const uint8_t* row, uint8_t* out) { SwapRows(row, out, width); });
      return;
    }
    // Each entry as four bytes, red first: a pixel is one store of four, the fourth overwritten by
    // the next pixel's red, and the last pixel of a row takes three.
    uint8_t rgb[256][4] = {};
    for (size_t i = 0; i < 256; ++i) {
      const BitmapColor colour = Entry(bitmap_.GetPalette(), i);
      rgb[i][0] = colour.GetRed();
      rgb[i][1] = colour.GetGreen();
      rgb[i][2] = colour.GetBlue();
    }
    const auto indexAt = [packed = bitmap_.GetBitCount() == 1](const uint8_t* row, size_t x) {
      return packed ? (row[x >> 3] >> (7 - (x & 7))) & 1 : row[x];
    };
    PutConverted(3 * width, [&](const uint8_t* row, uint8_t* out) {
      for (size_t x = 0; x + 1 < width; ++x, out += 3) std::memcpy(out, rgb[indexAt(row, x)], 4);
      std::memcpy(out, rgb[indexAt(row, width - 1)], 3);
    });
  }

  const Bitmap& bitmap_;
  const PictureOutput& output_;
  FileSink& sink_;
  const std::string& name_;
};

}  // namespace

std::string WritePnm(const OutputPicture& picture, const PictureOutput& output, FileSink& sink,
                     const std::string& name) {
  PnmOut out(picture, output, sink, name);
  return out.Write();
}

std::string WritePicture(const OutputPicture& picture, const PictureOutput& output, FileSink& sink,
                         const std::string& name) {
  const std::string kind = output.format == OutputFormat::Png
                               ? WritePng(picture, output, sink, name)
                               : WritePnm(picture, output, sink, name);
  if (!sink.Flush()) throw ToolError("cannot write " + name + ": " + std::strerror(sink.Error()));
  return kind;
}
