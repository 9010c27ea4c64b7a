// TIFF through libtiff. libtiff seeks all over a file, so it reads the input file itself from
// where the picture starts; a pipe is first copied to an unnamed temporary file. That keeps the
// memory a picture takes to its bitmap and a band of decoded rows, whatever the file's size (a
// copy in memory would double it for an uncompressed scan). Errors and warnings go to handlers
// of this read alone (libtiff's per-file handlers), so reads on several threads stay apart, and
// libtiff refuses any single allocation above a bound drawn from the pixel limit.
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pictures/pixel_rows.h"
#include "readers/reader_support.h"
#include "readers/tiff_reader.h"

namespace {

// A pipe is copied to a temporary file up to this size, the most a classic TIFF can address.
constexpr uint64_t kMaxPipedBytes = uint64_t{4} << 30;

// The file libtiff reads: `size` bytes from offset `base` of `file`.
struct TiffInput {
  PictureSource* file = nullptr;
  uint64_t base = 0;
  uint64_t size = 0;
  uint64_t position = 0;
  // Set when libtiff asked for bytes past the end: an error after that is the file's end.
  bool readPastEnd = false;
};

tmsize_t ReadInput(thandle_t handle, void* data, tmsize_t size) {
  auto* input = static_cast<TiffInput*>(handle);
  if (size <= 0) return 0;
  const uint64_t left = input->position < input->size ? input->size - input->position : 0;
  const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(size), left);
  if (count < static_cast<uint64_t>(size)) input->readPastEnd = true;
  if (count == 0) return 0;
  const size_t got = input->file->ReadAt(input->base + input->position, static_cast<uint8_t*>(data),
                                         static_cast<size_t>(count));
  input->position += got;
  return static_cast<tmsize_t>(got);
}

tmsize_t WriteInput(thandle_t, void*, tmsize_t) {
  return -1;
}

toff_t SeekInput(thandle_t handle, toff_t offset, int whence) {
  auto* input = static_cast<TiffInput*>(handle);
  uint64_t from = 0;
  if (whence == SEEK_CUR) from = input->position;
  if (whence == SEEK_END) from = input->size;
  // Offsets are unsigned; a seek before the start wraps around and fails.
  if (offset > UINT64_MAX - from) return static_cast<toff_t>(-1);
  input->position = from + offset;
  return input->position;
}

int CloseInput(thandle_t) {
  return 0;
}

toff_t SizeOfInput(thandle_t handle) {
  return static_cast<TiffInput*>(handle)->size;
}

int MapNothing(thandle_t, void**, toff_t*) {
  return 0;
}

void UnmapNothing(thandle_t, void*, toff_t) {}

// What one read keeps of libtiff's complaints: the first error, as one line.
struct TiffErrors {
  std::string first;
};

int OnError(TIFF*, void* user, const char*, const char* format, va_list arguments) {
  auto* errors = static_cast<TiffErrors*>(user);
  if (!errors->first.empty()) return 1;
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  errors->first = text;
  std::replace(errors->first.begin(), errors->first.end(), '\n', ' ');
  return 1;
}

// Warnings are about tags this reader does not use, or damage that an error reports as well.
int OnWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// How the samples of a page are laid out and what they mean.
enum class Kind { BlackAndWhite, Grey, Palette, Rgb, Cmyk };

struct TiffLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bitsPerSample = 1;
  uint16_t samplesPerPixel = 1;
  uint16_t photometric = 0;
  bool separatePlanes = false;
  bool tiled = false;
  uint32_t tileWidth = 0;   // tiles; for strips, the picture's width
  uint32_t bandHeight = 0;  // rows of a strip or of a tile
  Kind kind = Kind::Grey;
  uint16_t colourSamples = 1;  // samples before any extra ones
  bool alpha = false;
  bool associatedAlpha = false;
  bool whiteIsZero = false;
};

// The most bytes that libtiff may take at once for a page, and that a band or a piece of one may
// hold: what the largest allowed picture needs at 16 bits in each of four samples, whatever sizes
// a hostile file declares, and at least 64 MiB. A limit near the top of its range saturates
// rather than wrapping round to a small bound, and stays within what libtiff's signed sizes hold.
uint64_t AllocationBound(uint64_t maxPixels) {
  constexpr uint64_t kLeast = uint64_t{64} << 20;
  constexpr uint64_t kMost = static_cast<uint64_t>(std::numeric_limits<tmsize_t>::max());
  return std::max(maxPixels > kMost / 8 ? kMost : maxPixels * 8, kLeast);
}

// Every sample of a pixel is decoded, also those the picture does not keep, and a compressed
// file of a few hundred bytes can declare thousands a pixel: the samples are held to the pixel
// limit too, as many a pixel as the largest pixels kept (colour, opacity and extra samples).
constexpr uint64_t kSamplesPerPixelAllowed = 8;

// The most pages read: the directories before a page are walked to reach it.
constexpr uint32_t kMostPages = 65536;

uint32_t DivideRoundingUp(uint32_t a, uint32_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

class TiffReader final : public PictureRows {
 public:
  TiffReader(PictureSource& source, const ReadOptions& options)
      : source_(source), options_(options) {}

  Graphic Read() {
    Open();
    SelectPage();
    const bool ownLayout = ReadLayout();
    CheckSampleCount();
    if (!ownLayout) return ReadThroughRgba();
    CheckPictureSize(layout_.width, layout_.height, options_);
    return ReadBands();
  }

 private:
  [[noreturn]] void Fail(const char* fallback) const {
    if (input_.readPastEnd) throw PictureError(ShortReadMessage(source_, "TIFF"));
    throw PictureError(std::string("corrupt TIFF picture: ") +
                       (errors_.first.empty() ? fallback : errors_.first));
  }

  // Sets up the input at the source's position: the file itself when it can seek, else a copy.
  void SetUpInput() {
    if (const std::optional<uint64_t> position = source_.SeekablePosition()) {
      const std::optional<uint64_t> end = source_.FileSize();
      if (!end) throw PictureError(ShortReadMessage(source_, "TIFF"));
      if (*end < *position) throw PictureError("truncated TIFF picture");
      input_.file = &source_;
      input_.base = *position;
      input_.size = *end - *position;
      return;
    }
    spool_.reset(std::tmpfile());
    if (!spool_)
      throw PictureError(std::string("cannot keep a piped TIFF picture: ") + std::strerror(errno));
    std::vector<uint8_t> chunk(64 * 1024);
    uint64_t total = 0;
    for (;;) {
      const size_t got = source_.ReadSome(chunk.data(), chunk.size());
      if (got == 0) break;
      total += got;
      if (total > kMaxPipedBytes) throw PictureError("piped TIFF picture larger than 4 GiB");
      if (std::fwrite(chunk.data(), 1, got, spool_.get()) != got)
        throw PictureError(std::string("cannot keep a piped TIFF picture: ") +
                           std::strerror(errno));
    }
    if (source_.ReadError() != 0) throw PictureError(ShortReadMessage(source_, "TIFF"));
    if (std::fflush(spool_.get()) != 0)
      throw PictureError(std::string("cannot keep a piped TIFF picture: ") + std::strerror(errno));
    spoolSource_.emplace(spool_.get());
    input_.file = &*spoolSource_;
    input_.size = total;
  }

  void Open() {
    SetUpInput();
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> openOptions(TIFFOpenOptionsAlloc(),
                                                                             TIFFOpenOptionsFree);
    if (!openOptions) throw PictureError("out of memory for the TIFF reader");
    TIFFOpenOptionsSetMaxSingleMemAlloc(openOptions.get(),
                                        static_cast<tmsize_t>(AllocationBound(options_.maxPixels)));
    TIFFOpenOptionsSetErrorHandlerExtR(openOptions.get(), OnError, &errors_);
    TIFFOpenOptionsSetWarningHandlerExtR(openOptions.get(), OnWarning, nullptr);
    // "m": no memory mapping, the input has none to give.
    tiff_.reset(TIFFClientOpenExt("TIFF", "rm", &input_, ReadInput, WriteInput, SeekInput,
                                  CloseInput, SizeOfInput, MapNothing, UnmapNothing,
                                  openOptions.get()));
    if (!tiff_) Fail("no directory");
  }

  // Page 1 is the directory libtiff opened; others are counted only when asked for, and no
  // further than the page asked for, nor past kMostPages: a file of a million tiny directories
  // took seconds and much memory to count whole.
  void SelectPage() {
    if (options_.page == 1) return;
    const uint32_t pages = CountPages(std::min(options_.page, kMostPages + 1));
    if (options_.page > pages || options_.page > kMostPages) {
      if (input_.readPastEnd) throw PictureError(ShortReadMessage(source_, "TIFF"));
      if (pages > kMostPages)
        throw PictureError("no page " + std::to_string(options_.page) + ": pages past " +
                           std::to_string(kMostPages) + " of a TIFF picture are not read");
      throw PictureError("no page " + std::to_string(options_.page) + ": the TIFF picture has " +
                         std::to_string(pages) + (pages == 1 ? " page" : " pages"));
    }
    if (!TIFFSetDirectory(tiff_.get(), options_.page - 1)) Fail("page directory");
  }

  // The directories of the chain from the header's on, up to `most`, told by their entry counts
  // and links alone. A directory of no entries has no picture, and libtiff's refusal of one
  // speaks of an allocation.
  uint32_t CountPages(uint32_t most) {
    const bool big = TIFFIsBigTIFF(tiff_.get()) != 0;
    const unsigned countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, linkBytes = big ? 8 : 4;
    std::optional<uint64_t> offset = NumberAt(big ? 8 : 4, linkBytes);
    uint32_t pages = 0;
    while (offset && *offset != 0) {
      const std::optional<uint64_t> entries = NumberAt(*offset, countBytes);
      if (!entries) break;
      if (*entries == 0)
        throw PictureError("corrupt TIFF picture: the directory of page " +
                           std::to_string(pages + 1) + " has no entries");
      if (++pages == most) break;
      if (*entries > (input_.size - *offset) / entryBytes) {  // the link lies past the end
        input_.readPastEnd = true;
        break;
      }
      offset = NumberAt(*offset + countBytes + *entries * entryBytes, linkBytes);
    }
    return pages;
  }

  // The unsigned number of `bytes` bytes at `offset` of the TIFF data, in its byte order; nothing
  // where the data ends before it.
  std::optional<uint64_t> NumberAt(uint64_t offset, unsigned bytes) {
    uint8_t data[8];
    if (offset > input_.size || input_.size - offset < bytes) {
      input_.readPastEnd = true;
      return std::nullopt;
    }
    if (input_.file->ReadAt(input_.base + offset, data, bytes) != bytes) {
      input_.readPastEnd = true;  // a failed read, which the source's error tells
      return std::nullopt;
    }
    const bool bigEndian = TIFFIsBigEndian(tiff_.get()) != 0;
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value = value << 8 | data[bigEndian ? i : bytes - 1 - i];
    return value;
  }

  template <class T>
  T Field(ttag_t tag) {
    T value{};
    TIFFGetFieldDefaulted(tiff_.get(), tag, &value);
    return value;
  }

  void CheckSampleCount() const {
    const uint64_t pixels = uint64_t{layout_.width} * layout_.height;  // below 2^64
    if (pixels > options_.maxPixels || layout_.samplesPerPixel <= kSamplesPerPixelAllowed) return;
    const uint64_t allowed = options_.maxPixels > UINT64_MAX / kSamplesPerPixelAllowed
                                 ? UINT64_MAX
                                 : options_.maxPixels * kSamplesPerPixelAllowed;
    if (pixels > allowed / layout_.samplesPerPixel)
      throw PictureError(std::to_string(layout_.width) + " x " + std::to_string(layout_.height) +
                         " pixels of " + std::to_string(layout_.samplesPerPixel) +
                         " samples each is above the limit of " +
                         std::to_string(options_.maxPixels) + " pixels of " +
                         std::to_string(kSamplesPerPixelAllowed) + " samples");
  }

  // Fills in the layout of a page this reader decodes by itself; false for one that libtiff's
  // RGBA interface must turn into colour (YCbCr, CIELab and other photometrics).
  bool ReadLayout() {
    TIFF* tiff = tiff_.get();
    TiffLayout& l = layout_;
    l.width = Field<uint32_t>(TIFFTAG_IMAGEWIDTH);
    l.height = Field<uint32_t>(TIFFTAG_IMAGELENGTH);
    l.bitsPerSample = Field<uint16_t>(TIFFTAG_BITSPERSAMPLE);
    l.samplesPerPixel = Field<uint16_t>(TIFFTAG_SAMPLESPERPIXEL);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &l.photometric))
      throw PictureError("corrupt TIFF picture: no photometric interpretation");
    const uint16_t sampleFormat = Field<uint16_t>(TIFFTAG_SAMPLEFORMAT);
    if (sampleFormat != SAMPLEFORMAT_UINT && sampleFormat != SAMPLEFORMAT_VOID)
      throw PictureError("unsupported TIFF sample format " + std::to_string(sampleFormat));
    // JPEG-compressed colour is stored as YCbCr; the codec gives it back as RGB when asked.
    if (Field<uint16_t>(TIFFTAG_COMPRESSION) == COMPRESSION_JPEG &&
        l.photometric == PHOTOMETRIC_YCBCR) {
      TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      l.photometric = PHOTOMETRIC_RGB;
    }
    const uint16_t bits = l.bitsPerSample;
    switch (l.photometric) {
      case PHOTOMETRIC_MINISWHITE:
      case PHOTOMETRIC_MINISBLACK:
        l.kind = bits == 1 ? Kind::BlackAndWhite : Kind::Grey;
        l.colourSamples = 1;
        l.whiteIsZero = l.photometric == PHOTOMETRIC_MINISWHITE;
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return false;
        break;
      case PHOTOMETRIC_PALETTE:
        l.kind = Kind::Palette;
        l.colourSamples = 1;
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8) return false;
        break;
      case PHOTOMETRIC_RGB:
        l.kind = Kind::Rgb;
        l.colourSamples = 3;
        if (bits != 8 && bits != 16) return false;
        break;
      case PHOTOMETRIC_SEPARATED:
        if (Field<uint16_t>(TIFFTAG_INKSET) != INKSET_CMYK) return false;
        l.kind = Kind::Cmyk;
        l.colourSamples = 4;
        if (bits != 8 && bits != 16) return false;
        break;
      default:
        return false;
    }
    if (l.samplesPerPixel < l.colourSamples)
      throw PictureError("corrupt TIFF picture: " + std::to_string(l.samplesPerPixel) +
                         " samples per pixel");
    ReadExtraSamples();
    l.separatePlanes =
        Field<uint16_t>(TIFFTAG_PLANARCONFIG) == PLANARCONFIG_SEPARATE && l.samplesPerPixel > 1;
    if (l.separatePlanes && bits < 8) return false;
    // Bits are copied as they are only when they are the only sample.
    if (l.samplesPerPixel > 1 && l.kind == Kind::BlackAndWhite) l.kind = Kind::Grey;
    l.tiled = TIFFIsTiled(tiff) != 0;
    if (l.tiled) {
      l.tileWidth = Field<uint32_t>(TIFFTAG_TILEWIDTH);
      l.bandHeight = Field<uint32_t>(TIFFTAG_TILELENGTH);
      if (l.tileWidth == 0 || l.bandHeight == 0)
        throw PictureError("corrupt TIFF picture: tiles of no size");
      // Tiles are laid side by side in a band a byte at a time: each tile row must end on a
      // byte, as it does for the widths the format allows (multiples of 16).
      if (uint64_t{l.tileWidth} * l.samplesPerPixel * bits % 8 != 0)
        throw PictureError("corrupt TIFF picture: tiles of width " + std::to_string(l.tileWidth));
    } else {
      l.tileWidth = l.width;
      l.bandHeight = std::min(Field<uint32_t>(TIFFTAG_ROWSPERSTRIP), l.height);
      if (l.bandHeight == 0) l.bandHeight = l.height;
    }
    return true;
  }

  // The first extra sample may be the opacity, associated (colours multiplied by it) or not.
  void ReadExtraSamples() {
    uint16_t count = 0;
    uint16_t* types = nullptr;
    if (!TIFFGetField(tiff_.get(), TIFFTAG_EXTRASAMPLES, &count, &types) || count == 0) return;
    if (layout_.samplesPerPixel <= layout_.colourSamples) return;
    layout_.alpha = types[0] == EXTRASAMPLE_ASSOCALPHA || types[0] == EXTRASAMPLE_UNASSALPHA;
    layout_.associatedAlpha = types[0] == EXTRASAMPLE_ASSOCALPHA;
  }

  uint16_t BitCount() const {
    switch (layout_.kind) {
      case Kind::BlackAndWhite:
        return 1;
      case Kind::Grey:
      case Kind::Palette:
        return 8;
      default:
        return layout_.alpha ? 32 : 24;
    }
  }

  BitmapPalette Palette() {
    switch (layout_.kind) {
      case Kind::BlackAndWhite:
        if (layout_.whiteIsZero) return {BitmapColor(255, 255, 255), BitmapColor(0, 0, 0)};
        return {BitmapColor(0, 0, 0), BitmapColor(255, 255, 255)};
      case Kind::Grey:
        return GreyPalette();
      case Kind::Palette:
        return ColourMap();
      default:
        return {};
    }
  }

  // The colour map holds 16-bit values; some old writers put 8-bit ones there, which shows when
  // none is above 255.
  BitmapPalette ColourMap() {
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(tiff_.get(), TIFFTAG_COLORMAP, &red, &green, &blue))
      throw PictureError("corrupt TIFF picture: palette picture without a colour map");
    const size_t entries = size_t{1} << layout_.bitsPerSample;
    bool eightBit = true;
    for (size_t i = 0; i < entries; ++i)
      if (red[i] > 255 || green[i] > 255 || blue[i] > 255) eightBit = false;
    auto level = [eightBit](uint16_t value) {
      return eightBit ? static_cast<uint8_t>(value) : ScaleSampleToByte(value, 65535);
    };
    BitmapPalette palette;
    for (size_t i = 0; i < entries; ++i)
      palette.emplace_back(level(red[i]), level(green[i]), level(blue[i]));
    return palette;
  }

  // Bytes of one row of a band: all the tiles across, or the strip's width, samples together.
  uint64_t BandRowBytes() const {
    const uint64_t across =
        layout_.tiled
            ? uint64_t{DivideRoundingUp(layout_.width, layout_.tileWidth)} * layout_.tileWidth
            : layout_.width;
    return (across * layout_.samplesPerPixel * layout_.bitsPerSample + 7) / 8;
  }

  // Strips or tiles are decoded a band at a time: a strip, or a row of tiles, into `band_`, from
  // which its rows are stored in the bitmap's, or in a streamed picture's window.
  Graphic ReadBands() {
    const TiffLayout& l = layout_;
    const uint64_t bandRowBytes = BandRowBytes();
    const uint64_t bandBytes = bandRowBytes * l.bandHeight;
    const uint64_t pieceBytes = l.tiled ? static_cast<uint64_t>(TIFFTileSize64(tiff_.get()))
                                        : static_cast<uint64_t>(TIFFStripSize64(tiff_.get()));
    const uint64_t bound = AllocationBound(options_.maxPixels);
    if (bandBytes > bound || pieceBytes > bound || pieceBytes == 0)
      throw PictureError("corrupt TIFF picture: strips or tiles of " + std::to_string(bandBytes) +
                         " bytes");
    BitmapPalette palette = Palette();
    const uint64_t scanline = Bitmap::ScanlineSizeOf(l.width, BitCount());
    const bool streamed = StreamsAsAsked(options_, BitCount(), palette.size(), l.bitsPerSample);
    const uint32_t window = WindowRows(options_, scanline, l.height);
    // The bitmap (or a streamed picture's window), the mask (or a row of it), the band, the piece
    // being decoded, libtiff's compressed copy of it (at most as large, for any codec worth
    // using), and a row of samples.
    ReserveMemory(options_, MemoryNeed()
                                .Add(streamed ? WindowBytes(scanline, window) : scanline * l.height)
                                .Add(l.alpha ? l.width : 0, streamed ? 1 : l.height)
                                .Add(bandBytes)
                                .Add(2, pieceBytes)
                                .Add(uint64_t{l.width} * l.samplesPerPixel * 2)
                                .Bytes());
    band_.resize(bandBytes);
    piece_.resize(pieceBytes);
    samples_.resize(size_t{l.width} * l.samplesPerPixel);
    cmyk_.resize(l.kind == Kind::Cmyk ? size_t{l.width} * 4 : 0);
    if (streamed)
      return Streamed(source_, l.width, l.height, BitCount(), std::move(palette), window);
    Bitmap bitmap(l.width, l.height, BitCount(), std::move(palette));
    Bitmap alpha = l.alpha ? NewAlphaMask(l.width, l.height) : Bitmap();
    if (l.alpha) WholeMask(alpha);
    DecodeWhole(bitmap, window);
    if (l.kind == Kind::Palette) CoverIndex(bitmap, highest_);
    if (!l.alpha) return Graphic(std::move(bitmap));
    return WithAlpha(std::move(bitmap), std::move(alpha));
  }

  void DecodeRows(uint32_t first, uint32_t count, uint8_t* rows, size_t stride) override {
    const TiffLayout& l = layout_;
    const uint64_t bandRowBytes = BandRowBytes();
    const size_t scanline = Bitmap::ScanlineSizeOf(l.width, BitCount());
    for (uint32_t y = first; y < first + count; ++y) {
      if (y >= bandTop_ + bandRows_) {
        bandTop_ = y;
        bandRows_ = std::min(l.bandHeight, l.height - y);
        ReadBand(bandTop_, bandRows_, band_, piece_, bandRowBytes);
      }
      const uint8_t* raw = band_.data() + bandRowBytes * (y - bandTop_);
      uint8_t* row = rows + stride * (y - first);
      if (l.kind == Kind::BlackAndWhite) {
        std::memcpy(row, raw, scanline);
        // Padding bits are not pixels; keep them clear.
        const auto unused = static_cast<unsigned>(scanline * 8 - l.width);
        row[scanline - 1] &= static_cast<uint8_t>(0xFF << unused);
      } else if (StoresBytesAsTheyCome()) {
        highest_ = std::max(highest_, StoreByteRow(raw, row));
      } else {
        Unpack(raw, samples_);
        highest_ = std::max(highest_, StoreRow(samples_, row, cmyk_));
        if (l.alpha) {
          StoreAlpha(samples_, row, OpacityRow(y, l.width));
          OpacityDone(l.width);
        }
      }
      ReportRowsRead(options_, y + 1, l.height);
    }
  }

  // Decodes rows top .. top + rows of every tile across, or the strip that holds them, into the
  // band, samples of a pixel together.
  void ReadBand(uint32_t top, uint32_t rows, PixelVector<uint8_t>& band,
                PixelVector<uint8_t>& piece, uint64_t bandRowBytes) {
    const TiffLayout& l = layout_;
    TIFF* tiff = tiff_.get();
    const uint16_t planes = l.separatePlanes ? l.samplesPerPixel : 1;
    const uint32_t across = l.tiled ? DivideRoundingUp(l.width, l.tileWidth) : 1;
    const uint64_t pieceRowBytes =
        (uint64_t{l.tileWidth} * (l.separatePlanes ? 1 : l.samplesPerPixel) * l.bitsPerSample + 7) /
        8;
    for (uint16_t plane = 0; plane < planes; ++plane)
      for (uint32_t column = 0; column < across; ++column) {
        tmsize_t got = 0;
        if (l.tiled) {
          got = TIFFReadTile(tiff, piece.data(), column * l.tileWidth, top, 0, plane);
        } else {
          const uint32_t strip = TIFFComputeStrip(tiff, top, plane);
          got =
              TIFFReadEncodedStrip(tiff, strip, piece.data(), static_cast<tmsize_t>(piece.size()));
        }
        const uint64_t needed = pieceRowBytes * (l.tiled ? l.bandHeight : rows);
        if (got < 0 || static_cast<uint64_t>(got) < needed) Fail("strip or tile cut short");
        for (uint32_t r = 0; r < rows; ++r) {
          const uint8_t* from = piece.data() + pieceRowBytes * r;
          uint8_t* to = band.data() + bandRowBytes * r;
          if (!l.separatePlanes) {
            std::memcpy(to + pieceRowBytes * column, from, pieceRowBytes);
            continue;
          }
          Interleave(from, to, column * l.tileWidth, plane);
        }
      }
  }

  // One plane's samples of a tile row into the band row, at every samplesPerPixel-th place.
  void Interleave(const uint8_t* from, uint8_t* to, uint32_t firstPixel, uint16_t plane) const {
    const size_t bytes = layout_.bitsPerSample / 8;
    const size_t pixelBytes = bytes * layout_.samplesPerPixel;
    for (uint32_t x = 0; x < layout_.tileWidth; ++x)
      std::memcpy(to + pixelBytes * (firstPixel + size_t{x}) + bytes * plane, from + bytes * x,
                  bytes);
  }

  // The first width x samplesPerPixel samples of a band row, each as a number.
  // Rows of 8-bit RGB, grey or palette samples without others beside them: what most files
  // hold, stored from the strip or tile at once, with the bytes StoreRow would give them.
  bool StoresBytesAsTheyCome() const {
    const TiffLayout& l = layout_;
    if (l.bitsPerSample != 8 || l.alpha) return false;
    if (l.kind == Kind::Rgb) return l.samplesPerPixel == 3;
    return (l.kind == Kind::Grey || l.kind == Kind::Palette) && l.samplesPerPixel == 1;
  }

  // Returns the highest palette index in the row.
  unsigned StoreByteRow(const uint8_t* raw, uint8_t* row) const {
    const TiffLayout& l = layout_;
    if (l.kind == Kind::Rgb) {
      SwapRedAndBlue(raw, row, l.width);
      return 0;
    }
    if (l.kind == Kind::Grey && l.whiteIsZero) {
      for (uint32_t x = 0; x < l.width; ++x) row[x] = static_cast<uint8_t>(255 - raw[x]);
      return 0;
    }
    std::memcpy(row, raw, l.width);
    return l.kind == Kind::Palette ? *std::max_element(row, row + l.width) : 0;
  }

  void Unpack(const uint8_t* raw, std::vector<uint16_t>& samples) const {
    const unsigned bits = layout_.bitsPerSample;
    if (bits == 16) {
      std::memcpy(samples.data(), raw, samples.size() * 2);  // libtiff gives native order
      return;
    }
    if (bits == 8) {
      std::copy_n(raw, samples.size(), samples.begin());
      return;
    }
    const unsigned mask = (1u << bits) - 1;
    for (size_t i = 0; i < samples.size(); ++i) {
      const size_t bit = i * bits;
      samples[i] = static_cast<uint16_t>((raw[bit / 8] >> (8 - bits - bit % 8)) & mask);
    }
  }

  uint8_t Level(uint16_t sample) const {
    return ScaleSampleToByte(sample, (1u << layout_.bitsPerSample) - 1);
  }

  // Writes one row's colours, every byte of the row; returns the highest palette index in it.
  unsigned StoreRow(const std::vector<uint16_t>& samples, uint8_t* row,
                    std::vector<uint8_t>& cmyk) const {
    const TiffLayout& l = layout_;
    const size_t step = l.samplesPerPixel;
    unsigned highest = 0;
    switch (l.kind) {
      case Kind::Grey:
        for (uint32_t x = 0; x < l.width; ++x) {
          const uint8_t level = Level(samples[step * x]);
          row[x] = l.whiteIsZero ? static_cast<uint8_t>(255 - level) : level;
        }
        break;
      case Kind::Palette:
        for (uint32_t x = 0; x < l.width; ++x) {
          row[x] = static_cast<uint8_t>(samples[step * x]);
          highest = std::max<unsigned>(highest, row[x]);
        }
        break;
      case Kind::Rgb: {
        const size_t pixelBytes = l.alpha ? 4 : 3;
        for (uint32_t x = 0; x < l.width; ++x) {
          uint8_t* pixel = row + pixelBytes * x;
          pixel[0] = Level(samples[step * x + 2]);
          pixel[1] = Level(samples[step * x + 1]);
          pixel[2] = Level(samples[step * x]);
          if (l.alpha) pixel[3] = 0;
        }
        break;
      }
      case Kind::Cmyk:
        for (uint32_t x = 0; x < l.width; ++x)
          for (size_t c = 0; c < 4; ++c) cmyk[4 * size_t{x} + c] = Level(samples[step * x + c]);
        if (!l.alpha) {
          ConvertCmykRow(cmyk.data(), row, l.width, false);
          break;
        }
        // Rows of 32-bit pixels: convert in place from the end, each pixel widened by a byte.
        ConvertCmykRow(cmyk.data(), row, l.width, false);
        for (uint32_t x = l.width; x-- > 0;) {
          std::memmove(row + 4 * size_t{x}, row + 3 * size_t{x}, 3);
          row[4 * size_t{x} + 3] = 0;
        }
        break;
      case Kind::BlackAndWhite:
        break;
    }
    return highest;
  }

  // The opacity into the mask; associated alpha is divided back out of the colours.
  void StoreAlpha(const std::vector<uint16_t>& samples, uint8_t* row, uint8_t* mask) const {
    const TiffLayout& l = layout_;
    const size_t step = l.samplesPerPixel;
    const bool colour = l.kind == Kind::Rgb || l.kind == Kind::Cmyk;
    // Palette indices are no colours to divide.
    const bool divide = l.associatedAlpha && l.kind != Kind::Palette;
    for (uint32_t x = 0; x < l.width; ++x) {
      const uint8_t a = Level(samples[step * x + l.colourSamples]);
      mask[x] = a;
      if (!divide || a == 255) continue;
      uint8_t* pixel = colour ? row + 4 * size_t{x} : row + x;
      for (int c = 0; c < (colour ? 3 : 1); ++c)
        pixel[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255, (pixel[c] * 255 + a / 2) / a));
    }
  }

  // Other photometrics, through libtiff's conversion to 8-bit RGBA (whose colours come out
  // multiplied by their alpha, and are divided back).
  Graphic ReadThroughRgba() {
    const uint32_t width = Field<uint32_t>(TIFFTAG_IMAGEWIDTH);
    const uint32_t height = Field<uint32_t>(TIFFTAG_IMAGELENGTH);
    char why[1024] = "";
    if (!TIFFRGBAImageOK(tiff_.get(), why)) {
      std::replace(why, why + std::strlen(why), '\n', ' ');
      throw PictureError(std::string("unsupported TIFF picture: ") + why);
    }
    CheckPictureSize(width, height, options_);
    const uint64_t pixels = uint64_t{width} * height;
    ReserveMemory(options_, pixels * 4 + pixels * 5);
    PixelVector<uint32_t> raster(pixels);
    if (!TIFFReadRGBAImageOriented(tiff_.get(), width, height, raster.data(), ORIENTATION_TOPLEFT,
                                   0))
      Fail("pixels");
    ReportRowsRead(options_, height, height);
    Bitmap bitmap(width, height, 32);
    Bitmap alpha = NewAlphaMask(width, height);
    uint8_t* bits = bitmap.GetScanlineForWrite(0);
    uint8_t* opacity = alpha.GetScanlineForWrite(0);
    for (size_t i = 0; i < pixels; ++i) {
      const uint32_t abgr = raster[i];
      const unsigned a = TIFFGetA(abgr);
      auto divided = [a](unsigned value) {
        return a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (value * 255 + a / 2) / a));
      };
      bits[4 * i] = divided(TIFFGetB(abgr));
      bits[4 * i + 1] = divided(TIFFGetG(abgr));
      bits[4 * i + 2] = divided(TIFFGetR(abgr));
      opacity[i] = static_cast<uint8_t>(a);
    }
    return WithAlpha(std::move(bitmap), std::move(alpha));
  }

  PictureSource& source_;
  const ReadOptions options_;
  std::unique_ptr<std::FILE, FileCloser> spool_;
  std::optional<PictureSource> spoolSource_;
  TiffInput input_;
  TiffErrors errors_;
  std::unique_ptr<TIFF, TiffCloser> tiff_;
  TiffLayout layout_;
  // The band decoded last: rows bandTop_ to bandTop_ + bandRows_ - 1.
  PixelVector<uint8_t> band_;
  PixelVector<uint8_t> piece_;
  uint32_t bandTop_ = 0;
  uint32_t bandRows_ = 0;
  std::vector<uint16_t> samples_;
  std::vector<uint8_t> cmyk_;
  unsigned highest_ = 0;
};

}  // namespace

Graphic ReadTiff(PictureSource& source, const ReadOptions& options) {
  return std::make_shared<TiffReader>(source, options)->Read();
}
