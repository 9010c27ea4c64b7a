// PNG through libpng. libpng reports errors by calling back, and the only safe way out of its C
// frames is longjmp; so every libpng call is made from a small function that sets the jump
// point and holds no C++ objects, and the C++ work (allocating, throwing) happens between them.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "readers/png_reader.h"
#include "readers/reader_support.h"

namespace {

// Follows the chunk layout of the bytes handed to libpng, to see the length that the palette
// chunk declares (libpng drops the entries beyond what the bit depth can index without a word),
// and how much image data comes after the last row.
class ChunkWatch {
 public:
  void Saw(const uint8_t* data, size_t size) {
    while (size > 0) {
      if (skip_ > 0) {
        const size_t step = skip_ < size ? static_cast<size_t>(skip_) : size;
        skip_ -= step;
        data += step;
        size -= step;
        if (inImageData_ && countingSurplus_) surplus_ += step;
        continue;
      }
      header_[filled_++] = *data++;
      --size;
      if (filled_ < sizeof header_) continue;
      filled_ = 0;
      const png_uint_32 length = png_get_uint_32(header_);
      if (std::memcmp(header_ + 4, "PLTE", 4) == 0) paletteLength_ = length;
      inImageData_ = std::memcmp(header_ + 4, "IDAT", 4) == 0;
      skip_ = uint64_t{length} + 4;  // the data and its CRC
    }
  }
  // 0 until a palette chunk was seen.
  png_uint_32 PaletteLength() const { return paletteLength_; }

  // From now on, image data read beyond `allowance` bytes is surplus.
  void CountSurplus(uint64_t allowance) {
    countingSurplus_ = true;
    allowance_ = allowance;
  }
  // Whether more compressed image data was read since CountSurplus than it allowed.
  bool HasSurplus() const { return surplus_ > allowance_; }

 private:
  uint64_t skip_ = 8;  // the signature
  uint8_t header_[8] = {};
  size_t filled_ = 0;
  png_uint_32 paletteLength_ = 0;
  bool inImageData_ = false;
  bool countingSurplus_ = false;
  uint64_t surplus_ = 0;
  uint64_t allowance_ = 0;
};

// With the last row libpng inflates whatever image data is left, to check the stream's end; a few
// bytes of it are the stream's tail, but a small file can hold gigabytes of deflated surplus that
// would take seconds of CPU for nothing. Past this much compressed data beyond the last row's,
// which inflates to at most about 64 MiB, the picture is refused.
constexpr uint64_t kMostSurplusImageData = 64 * 1024;
// libpng reads image data in pieces of up to this many bytes.
constexpr uint64_t kReadAhead = 8 * 1024;

struct PngSession {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PictureSource* source = nullptr;
  const ReadOptions* options = nullptr;  // for the rows read
  ChunkWatch chunks;
  char message[200] = "corrupt PNG picture";
};

void RecordError(png_structp png, png_const_charp text) {
  auto* session = static_cast<PngSession*>(png_get_error_ptr(png));
  std::snprintf(session->message, sizeof session->message, "corrupt PNG picture: %s", text);
  png_longjmp(png, 1);
}

// Warnings are about ancillary data this reader does not use.
void IgnoreWarning(png_structp, png_const_charp) {}

void ReadFromSource(png_structp png, png_bytep data, size_t size) {
  auto* session = static_cast<PngSession*>(png_get_io_ptr(png));
  if (session->source->Read(data, size) == size) {
    session->chunks.Saw(data, size);
    if (!session->chunks.HasSurplus()) return;
    std::snprintf(session->message, sizeof session->message,
                  "corrupt PNG picture: image data goes on after the last row");
    png_longjmp(png, 1);
  }
  {
    // Gone before the jump, which runs no destructors.
    const std::string why = ShortReadMessage(*session->source, "PNG");
    std::snprintf(session->message, sizeof session->message, "%s", why.c_str());
  }
  png_longjmp(png, 1);
}

// What the rows look like after the transforms that ReadHeader sets up.
struct PngLayout {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;      // of the transformed rows
  int fileBitDepth = 0;  // as the file stores them
  int colorType = 0;
  int passes = 1;
  size_t rowBytes = 0;
  size_t fileRowBytes = 0;  // of the rows as the file stores them
};

bool ReadHeader(PngSession& session, PngLayout& layout) {
  if (setjmp(png_jmpbuf(session.png))) return false;
  // Our own pixel limit applies; libpng's default of a million per side would come first.
  png_set_user_limits(session.png, Bitmap::kMaxDimension, Bitmap::kMaxDimension);
  // Ancillary chunks are of no use here, and libpng would take memory for a text chunk's declared
  // length, up to 2 GiB from a file of a few bytes, before reading any of it: skip them unread.
  png_set_keep_unknown_chunks(session.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  // Each chunk's CRC guards its bytes already; the zlib stream's own checksum over the inflated
  // rows would cost one more pass over all of them.
  png_set_option(session.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  png_read_info(session.png, session.info);
  int interlace = 0;
  png_get_IHDR(session.png, session.info, &layout.width, &layout.height, &layout.bitDepth,
               &layout.colorType, &interlace, nullptr, nullptr);
  layout.fileRowBytes = png_get_rowbytes(session.png, session.info);
  layout.fileBitDepth = layout.bitDepth;
  return true;
}

// Palette rows stay packed as they are (1, 2 or 4 bits, most significant bit first, as Bitmap
// keeps them); everything else becomes 8 bits per channel, colour in blue-green-red order.
bool SetTransforms(PngSession& session, PngLayout& layout) {
  if (setjmp(png_jmpbuf(session.png))) return false;
  png_structp png = session.png;
  if (layout.bitDepth == 16) png_set_scale_16(png);
  // A transparent colour, or a transparent grey of 16 bits, becomes alpha, which goes to the
  // mask. A palette's transparency is kept per index, and so is a transparent grey of up to 8
  // bits per level (see TransparencyOfIndices), so that such pictures keep their depth.
  const bool keyed = png_get_valid(png, session.info, PNG_INFO_tRNS) != 0;
  const bool keyedGrey = layout.colorType == PNG_COLOR_TYPE_GRAY && layout.bitDepth <= 8;
  if (keyed && layout.colorType != PNG_COLOR_TYPE_PALETTE && !keyedGrey) png_set_tRNS_to_alpha(png);
  switch (layout.colorType) {
    case PNG_COLOR_TYPE_GRAY:
      if (layout.bitDepth == 2 || layout.bitDepth == 4) png_set_expand_gray_1_2_4_to_8(png);
      break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_RGB_ALPHA:
      png_set_bgr(png);
      break;
    default:
      break;
  }
  layout.passes = png_set_interlace_handling(png);
  png_read_update_info(png, session.info);
  layout.bitDepth = png_get_bit_depth(png, session.info);
  layout.colorType = png_get_color_type(png, session.info);
  layout.rowBytes = png_get_rowbytes(png, session.info);
  return true;
}

// Row y of pass `pass`: the last row's compressed data, at most the size of the file's row (of up
// to twice the bytes of a transformed one) plus libpng's read-ahead, is no surplus.
bool ReadRow(PngSession& session, const PngLayout& layout, int pass, png_uint_32 y, uint8_t* row) {
  if (setjmp(png_jmpbuf(session.png))) return false;
  if (pass == layout.passes - 1 && y == layout.height - 1)
    session.chunks.CountSurplus(2 * uint64_t{layout.rowBytes} + kReadAhead + kMostSurplusImageData);
  png_read_row(session.png, row, nullptr);
  return true;
}

// After the last row: the rest of the image data and the chunks up to the end.
bool ReadEnd(PngSession& session) {
  if (setjmp(png_jmpbuf(session.png))) return false;
  png_read_end(session.png, nullptr);
  return true;
}

bool ReadPalette(PngSession& session, png_colorp& entries, int& count) {
  if (setjmp(png_jmpbuf(session.png))) return false;
  count = 0;
  entries = nullptr;
  png_get_PLTE(session.png, session.info, &entries, &count);
  return true;
}

// The palette's opacities (none: null), or the transparent grey level (none: -1).
bool ReadTransparency(PngSession& session, png_bytep& alphas, int& count, int& grey) {
  if (setjmp(png_jmpbuf(session.png))) return false;
  count = 0;
  alphas = nullptr;
  grey = -1;
  png_color_16p key = nullptr;
  if (png_get_valid(session.png, session.info, PNG_INFO_tRNS))
    png_get_tRNS(session.png, session.info, &alphas, &count, &key);
  if (key != nullptr && png_get_color_type(session.png, session.info) == PNG_COLOR_TYPE_GRAY)
    grey = key->gray;
  return true;
}

// Rows are decoded one after another and finished one at a time (FinishRow): the bits past a
// packed row's last pixel cleared, the opacity of alpha or of transparent indices and levels
// moved to the mask, or counted for a streamed picture. An interlaced picture is decoded whole,
// each pass filling in more pixels of rows that hold the earlier ones, and its rows are finished
// after the last pass.
class PngReader final : public PictureRows {
 public:
  PngReader(PictureSource& source, const ReadOptions& options)
      : source_(source), options_(options) {
    session_.source = &source;
    session_.options = &options_;
    session_.png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &session_, RecordError, IgnoreWarning);
    if (session_.png == nullptr) throw PictureError("out of memory for the PNG reader");
    session_.info = png_create_info_struct(session_.png);
    if (session_.info == nullptr) {
      png_destroy_read_struct(&session_.png, nullptr, nullptr);
      throw PictureError("out of memory for the PNG reader");
    }
    png_set_read_fn(session_.png, &session_, ReadFromSource);
  }
  ~PngReader() override { png_destroy_read_struct(&session_.png, &session_.info, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  Graphic Read() {
    Check(ReadHeader(session_, layout_));
    CheckPictureSize(layout_.width, layout_.height, options_);
    Check(SetTransforms(session_, layout_));

    BitmapPalette palette = Palette();
    withMask_ = HasOpacity();
    const uint16_t bitCount = BitCount(layout_);
    if (layout_.rowBytes != (IsGreyAndAlpha() ? 2 * size_t{layout_.width}
                                              : Bitmap::ScanlineSizeOf(layout_.width, bitCount)))
      throw PictureError("PNG rows of an unexpected size");
    const uint64_t scanline = Bitmap::ScanlineSizeOf(layout_.width, bitCount);
    if (layout_.passes == 1 && StreamsAsAsked(options_, bitCount, palette.size())) {
      const uint32_t window = WindowRows(options_, scanline, layout_.height);
      ReserveMemory(options_, MemoryNeeded(WindowBytes(scanline, window), 1, 1));
      if (IsGreyAndAlpha()) pairs_.resize(layout_.rowBytes);
      return Streamed(source_, layout_.width, layout_.height, bitCount, std::move(palette), window);
    }
    ReserveMemory(options_, MemoryNeeded(scanline * layout_.height, layout_.height,
                                         layout_.passes == 1 ? 1 : layout_.height));
    // Every row is written whole, and then the bits past a packed row's last pixel, which libpng
    // leaves as they were, are cleared.
    Bitmap bitmap(layout_.width, layout_.height, bitCount, std::move(palette), Bitmap::Uncleared());
    const PagesInAdvance pages(bitmap);
    Bitmap alpha = withMask_ ? NewAlphaMask(layout_.width, layout_.height) : Bitmap();
    if (withMask_) WholeMask(alpha);
    if (layout_.passes == 1) {
      if (IsGreyAndAlpha()) pairs_.resize(layout_.rowBytes);
      DecodeWhole(bitmap, WindowRows(options_, scanline, layout_.height));
    } else {
      ReadInterlaced(bitmap);
    }
    if (layout_.colorType == PNG_COLOR_TYPE_PALETTE) CoverEveryIndex(bitmap);
    if (!withMask_) return Graphic(std::move(bitmap));
    // A mask of alpha is kept even where every pixel is opaque, as libpng's readers do.
    if (layout_.colorType == PNG_COLOR_TYPE_RGB_ALPHA)
      return Graphic(BitmapEx(std::move(bitmap), std::move(alpha)));
    return WithAlpha(std::move(bitmap), std::move(alpha));
  }

 private:
  void Check(bool ok) const {
    if (!ok) throw PictureError(session_.message);
  }

  bool IsGreyAndAlpha() const { return layout_.colorType == PNG_COLOR_TYPE_GRAY_ALPHA; }

  // The rows (of the bitmap, or of a streamed picture's window); the alpha mask of a picture with
  // alpha or a transparent index or level, of `maskRows` rows; the grey and alpha pairs of grey
  // with alpha, of `pairRows` rows; and libpng's own: two rows (of the wider of the file's and the
  // transformed layout, with room for libpng's rounding and alignment) and the inflater with its
  // window.
  uint64_t MemoryNeeded(uint64_t rowsBytes, uint32_t maskRows, uint32_t pairRows) const {
    constexpr uint64_t kRowSlack = 128;
    constexpr uint64_t kInflater = 64 * 1024;
    MemoryNeed need;
    need.Add(rowsBytes);
    if (withMask_) need.Add(Bitmap::ScanlineSizeOf(layout_.width, 8), maskRows);
    if (IsGreyAndAlpha()) need.Add(layout_.rowBytes, pairRows);
    need.Add(2, std::max(layout_.fileRowBytes, layout_.rowBytes) + kRowSlack);
    return need.Add(kInflater).Bytes();
  }

  void DecodeRows(uint32_t first, uint32_t count, uint8_t* rows, size_t stride) override {
    for (uint32_t y = first; y < first + count; ++y) {
      uint8_t* row = rows + stride * (y - first);
      uint8_t* decoded = IsGreyAndAlpha() ? pairs_.data() : row;
      Check(ReadRow(session_, layout_, 0, y, decoded));
      FinishRow(y, row, decoded);
      ReportRowsRead(options_, y + 1, layout_.height);
    }
    if (first + count == layout_.height) Check(ReadEnd(session_));
  }

  void ReadInterlaced(Bitmap& bitmap) {
    uint8_t* bits = bitmap.GetScanlineForWrite(0);
    const size_t stride = bitmap.GetScanlineSize();
    PixelVector<uint8_t> pairs(IsGreyAndAlpha() ? layout_.rowBytes * layout_.height : 0);
    uint8_t* decoded = IsGreyAndAlpha() ? pairs.data() : bits;
    const size_t decodedStride = IsGreyAndAlpha() ? layout_.rowBytes : stride;
    const uint64_t height = layout_.height;
    for (int pass = 0; pass < layout_.passes; ++pass)
      for (png_uint_32 y = 0; y < layout_.height; ++y) {
        Check(ReadRow(session_, layout_, pass, y, decoded + decodedStride * y));
        ReportRowsRead(options_, height * static_cast<uint64_t>(pass) + y + 1,
                       height * static_cast<uint64_t>(layout_.passes));
      }
    Check(ReadEnd(session_));
    for (png_uint_32 y = 0; y < layout_.height; ++y)
      FinishRow(y, bits + stride * y, decoded + decodedStride * y);
  }

  // Row y as libpng left it in `decoded` (the row itself, or grey and alpha pairs) made the
  // bitmap's `row`, its opacity taken.
  void FinishRow(uint32_t y, uint8_t* row, const uint8_t* decoded) {
    const uint32_t width = layout_.width;
    if (IsGreyAndAlpha()) {
      uint8_t* opacity = OpacityRow(y, width);
      for (uint32_t x = 0; x < width; ++x) {
        row[x] = decoded[2 * x];
        opacity[x] = decoded[2 * x + 1];
      }
      OpacityDone(width);
      return;
    }
    ClearBitsPastTheRow(row);
    if (layout_.colorType == PNG_COLOR_TYPE_RGB_ALPHA) {
      uint8_t* opacity = OpacityRow(y, width);
      for (uint32_t x = 0; x < width; ++x) {
        opacity[x] = row[4 * x + 3];
        row[4 * x + 3] = 0;
      }
      OpacityDone(width);
    } else if (withMask_) {
      uint8_t* opacity = OpacityRow(y, width);
      OpacityOfIndices(row, opacity);
      OpacityDone(width);
    }
  }

  void ClearBitsPastTheRow(uint8_t* row) const {
    const uint16_t bitCount = BitCount(layout_);
    const uint64_t bits = uint64_t{layout_.width} * bitCount;
    const size_t scanline = Bitmap::ScanlineSizeOf(layout_.width, bitCount);
    const auto unused = static_cast<unsigned>(8 * scanline - bits);
    if (unused != 0) row[scanline - 1] &= static_cast<uint8_t>(0xFF << unused);
  }

  void OpacityOfIndices(const uint8_t* row, uint8_t* opacity) const {
    const unsigned bits = BitCount(layout_);
    const unsigned mask = (1u << bits) - 1;
    for (uint32_t x = 0; x < layout_.width; ++x) {
      const size_t bit = size_t{x} * bits;
      opacity[x] = opacityOf_[(row[bit / 8] >> (8 - bits - bit % 8)) & mask];
    }
  }

  // Whether the picture has a mask: alpha, or a tRNS chunk that gives a palette's first entries an
  // opacity or names one transparent grey level (OpacityOfIndices then looks the indices up).
  bool HasOpacity() {
    if (layout_.colorType == PNG_COLOR_TYPE_RGB_ALPHA || IsGreyAndAlpha()) return true;
    if (png_get_valid(session_.png, session_.info, PNG_INFO_tRNS) == 0) return false;
    png_bytep alphas = nullptr;
    int count = 0, grey = -1;
    Check(ReadTransparency(session_, alphas, count, grey));
    std::memset(opacityOf_, 255, sizeof opacityOf_);
    if (alphas != nullptr && count > 0) {
      std::memcpy(opacityOf_, alphas, static_cast<size_t>(std::min(count, 256)));
      return true;
    }
    if (grey < 0) return false;
    // The level as the rows hold it: 1-bit greys stay bits, 2- and 4-bit ones were widened.
    const int bitDepth = layout_.fileBitDepth;
    const int maximum = (1 << bitDepth) - 1;
    if (grey > maximum) return false;
    opacityOf_[bitDepth == 1 ? grey : grey * 255 / maximum] = 0;
    return true;
  }

  static uint16_t BitCount(const PngLayout& layout) {
    switch (layout.colorType) {
      case PNG_COLOR_TYPE_PALETTE:
        return static_cast<uint16_t>(layout.bitDepth);
      case PNG_COLOR_TYPE_GRAY:
        return layout.bitDepth == 1 ? 1 : 8;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 8;
      case PNG_COLOR_TYPE_RGB:
        return 24;
      case PNG_COLOR_TYPE_RGB_ALPHA:
        return 32;
      default:
        throw PictureError("unsupported PNG colour type");
    }
  }

  BitmapPalette Palette() {
    const PngLayout& layout = layout_;
    if (layout.colorType == PNG_COLOR_TYPE_GRAY && layout.bitDepth == 1)
      return {BitmapColor(0, 0, 0), BitmapColor(255, 255, 255)};
    if (layout.colorType == PNG_COLOR_TYPE_GRAY || layout.colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
      return GreyPalette();
    if (layout.colorType != PNG_COLOR_TYPE_PALETTE) return {};
    png_colorp entries = nullptr;
    int count = 0;
    Check(ReadPalette(session_, entries, count));
    const png_uint_32 most = png_uint_32{1} << layout.bitDepth;
    const png_uint_32 declared = session_.chunks.PaletteLength() / 3;
    if (declared > most)
      throw PictureError("corrupt PNG picture: palette of " + std::to_string(declared) +
                         " entries for a bit depth of " + std::to_string(layout.bitDepth));
    if (count <= 0) throw PictureError("PNG palette picture without a palette");
    BitmapPalette palette;
    palette.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
      palette.emplace_back(entries[i].red, entries[i].green, entries[i].blue);
    return palette;
  }

  // An index past the palette's end has no colour in the file either; such pixels are shown
  // black, as PNG decoders commonly do, by growing the palette to cover them.
  static void CoverEveryIndex(Bitmap& bitmap) {
    const uint16_t bitCount = bitmap.GetBitCount();
    const size_t entries = bitmap.GetPalette().size();
    if (entries == (size_t{1} << bitCount)) return;
    unsigned highest = 0;
    const BitmapReadAccess* access = bitmap.AcquireReadAccess();
    if (access == nullptr) throw PictureError("out of memory");
    for (uint32_t y = 0; y < bitmap.GetHeight(); ++y)
      for (uint32_t x = 0; x < bitmap.GetWidth(); ++x) {
        const unsigned index =
            access->GetPixel(static_cast<int32_t>(y), static_cast<int32_t>(x)).GetIndex();
        if (index > highest) highest = index;
      }
    bitmap.ReleaseAccess(const_cast<BitmapReadAccess*>(access));
    CoverIndex(bitmap, highest);
  }

  PictureSource& source_;
  const ReadOptions options_;
  PngSession session_;
  PngLayout layout_;
  bool withMask_ = false;
  uint8_t opacityOf_[256] = {};
  // The grey and alpha pairs of one row.
  PixelVector<uint8_t> pairs_;
};

}  // namespace

Graphic ReadPng(PictureSource& source, const ReadOptions& options) {
  return std::make_shared<PngReader>(source, options)->Read();
}
