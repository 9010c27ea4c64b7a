// BMP by hand: a file header, one of the info headers (12, 40, 52, 56, 108 or 124 bytes), bit
// fields, a palette, and rows either plain or run-length encoded (RLE8, RLE4). Everything the
// header declares is checked before use: a hostile file gets a one-line refusal.
#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "readers/bmp_reader.h"
#include "readers/reader_support.h"

namespace {

// Turns a BMP byte stream into a Graphic in one forward pass over the PictureSource. ReadBmp
// builds a BmpReader, whose Read fills a BmpHeader, checks the size, reads the palette, skips to
// the pixels and decodes the rows. The order is fixed: each step consumes the bytes after the last
// one and relies on fields already checked. Pictures of up to 8 bits keep their indices and
// palette; deeper ones go through the Channel objects or are copied as they are. Both paths place
// rows with TargetRow, and refusals leave as PictureError.
enum Compression : uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6 };

constexpr uint32_t kFileHeaderSize = 14;

[[noreturn]] void Corrupt(const std::string& why) {
  throw PictureError("corrupt BMP picture: " + why);
}

// Puts the bytes together lowest first, whatever the host's byte order or the alignment of `at`:
// 28 00 00 00 (hex) gives 40. Each byte is widened before its shift, so a high last byte never
// lands in the sign bit of an int.
uint32_t Little32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

uint16_t Little16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}

// One channel of a bit-field pixel: where it sits and how to widen it to 8 bits.
class Channel {
 public:
  Channel() = default;
  // Mask 0x7C00 gives shift 10 and top 31. A zero mask gets shift 0, because countr_zero would
  // return 32 and shifting a 32-bit value that far is undefined. The fields must stay declared in
  // this order: each initialiser uses the ones before it.
  explicit Channel(uint32_t mask)
      : mask_(mask), shift_(mask == 0 ? 0 : std::countr_zero(mask)), top_(mask >> shift_) {}

  bool IsEmpty() const { return mask_ == 0; }
  uint32_t Mask() const { return mask_; }
  // The bits of a mask must be one run, or the channel has no meaning.
  bool IsContiguous() const { return (top_ & (top_ + 1)) == 0; }
  // Widens a value between 0 and top_: with mask 0x7C00, pixel 0x4000 holds 16 out of 31. An
  // absent channel returns early, so no scaling is done against a top of 0.
  uint8_t Of(uint32_t pixel) const {
    if (mask_ == 0) return 0;
    const uint32_t value = (pixel & mask_) >> shift_;
    return ScaleSampleToByte(value, top_);
  }

 private:
  uint32_t mask_ = 0;
  int shift_ = 0;
  uint32_t top_ = 0;
};

struct BmpHeader {
  uint32_t dataOffset = 0;
  uint32_t headerSize = 0;
  // Width and height are 64 bits wide so that the lowest 32-bit height, -2147483648, can be
  // negated without overflow.
  int64_t width = 0;
  int64_t height = 0;  // negative: rows top to bottom
  uint16_t bitCount = 0;
  uint32_t compression = kRgb;
  // 0 stands for a full table, 2 to the bit count; a 12-byte header has no such field and leaves
  // it so.
  uint32_t paletteEntries = 0;
  bool hasMasks = false;
  Channel red, green, blue, alpha;
};

// Good for one Read, since the source only moves forward. It holds references to the source and
// the options, which must outlive it.
class BmpReader {
 public:
  BmpReader(PictureSource& source, const ReadOptions& options)
      : source_(source), options_(options) {}

  Graphic Read() {
    ReadHeaders();
    // Comes before any allocation that grows with the declared width and height.
    CheckPictureSize(Width(), Height(), options_);
    const BitmapPalette palette = ReadPalette();
    SkipToPixels();
    if (header_.bitCount <= 8) return Graphic(ReadIndexed(palette));
    return ReadTrueColour();
  }

 private:
  uint32_t Width() const { return static_cast<uint32_t>(header_.width); }
  uint32_t Height() const {
    return static_cast<uint32_t>(header_.height < 0 ? -header_.height : header_.height);
  }
  bool TopDown() const { return header_.height < 0; }
  // Bytes of one stored row: whole 32-bit words.
  size_t StoredRowBytes() const { return (size_t{Width()} * header_.bitCount + 31) / 32 * 4; }

  [[noreturn]] void Truncated() const { throw PictureError(ShortReadMessage(source_, "BMP")); }

  // A short read is an error, never a partial result. consumed_ grows by whole blocks and so stays
  // the position in the file that the palette and offset checks compare with.
  void ReadExactly(uint8_t* data, size_t size) {
    if (source_.Read(data, size) != size) Truncated();
    consumed_ += size;
  }

  void ReadHeaders() {
    // Takes the file header and the first four bytes of the info header, its own size, which
    // decides how much to read next.
    uint8_t file[kFileHeaderSize + 4];
    ReadExactly(file, sizeof file);
    header_.dataOffset = Little32(file + 10);
    header_.headerSize = Little32(file + 14);
    const uint32_t size = header_.headerSize;
    // Must come before the buffer is sized: a smaller value would wrap in size - 4, and a huge one
    // would ask for gigabytes.
    if (size != 12 && size != 40 && size != 52 && size != 56 && size != 108 && size != 124)
      throw PictureError("unsupported BMP header of " + std::to_string(size) + " bytes");
    std::vector<uint8_t> info(size - 4);
    ReadExactly(info.data(), info.size());
    const uint8_t* at = info.data() - 4;  // offsets below count from the info header's start
    uint16_t planes = 0;
    // The short header has unsigned 16-bit dimensions, so its rows always run bottom to top, and
    // it leaves compression at kRgb.
    if (size == 12) {
      header_.width = Little16(at + 4);
      header_.height = Little16(at + 6);
      planes = Little16(at + 8);
      header_.bitCount = Little16(at + 10);
    } else {
      // The cast through int32_t brings back the sign: a stored FFFFFFFF becomes -1, not
      // 4294967295.
      header_.width = static_cast<int32_t>(Little32(at + 4));
      header_.height = static_cast<int32_t>(Little32(at + 8));
      planes = Little16(at + 12);
      header_.bitCount = Little16(at + 14);
      header_.compression = Little32(at + 16);
      header_.paletteEntries = Little32(at + 32);
    }
    if (planes != 1) Corrupt(std::to_string(planes) + " planes");
    if (header_.width <= 0) Corrupt("width " + std::to_string(header_.width));
    if (header_.height == 0) throw PictureError("picture has no pixels");
    CheckBitCountAndCompression();
    // Headers from 52 bytes on hold three masks at offset 40; the fourth, for alpha, fits only
    // from 56 bytes on.
    if (size >= 52) ReadMasks(at + 40, size >= 56);
    if ((header_.compression == kBitFields || header_.compression == kAlphaBitFields) &&
        size == 40) {
      // Masks of a 40-byte header follow it.
      uint8_t masks[16];
      // These bytes lie between the header and whatever comes next, so they must be read here for
      // the palette to start at the right place.
      const size_t count = header_.compression == kAlphaBitFields ? 16 : 12;
      ReadExactly(masks, count);
      ReadMasks(masks, count == 16);
    }
    SetMasks();
  }

  void CheckBitCountAndCompression() {
    const uint16_t bits = header_.bitCount;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
      throw PictureError("unsupported BMP bit count " + std::to_string(bits));
    const uint32_t compression = header_.compression;
    const bool fits = compression == kRgb || (compression == kRle8 && bits == 8) ||
                      (compression == kRle4 && bits == 4) ||
                      ((compression == kBitFields || compression == kAlphaBitFields) &&
                       (bits == 16 || bits == 32));
    // Tested before `fits`, so an unknown compression is reported as unsupported and only a known
    // one with the wrong bit count as corrupt.
    if (compression != kRgb && compression != kRle8 && compression != kRle4 &&
        compression != kBitFields && compression != kAlphaBitFields)
      throw PictureError("unsupported BMP compression " + std::to_string(compression));
    if (!fits)
      Corrupt("compression " + std::to_string(compression) + " with " + std::to_string(bits) +
              " bits per pixel");
    if ((compression == kRle8 || compression == kRle4) && header_.height < 0)
      Corrupt("run-length encoded rows top to bottom");
  }

  void ReadMasks(const uint8_t* masks, bool withAlpha) {
    header_.hasMasks = true;
    header_.red = Channel(Little32(masks));
    header_.green = Channel(Little32(masks + 4));
    header_.blue = Channel(Little32(masks + 8));
    if (withAlpha) header_.alpha = Channel(Little32(masks + 12));
  }

  // Plain 16- and 32-bit rows have fixed channels and no alpha: the masks a long header holds
  // count only for bit-field rows, whose channels must then make sense.
  void SetMasks() {
    const bool bitFields =
        header_.compression == kBitFields || header_.compression == kAlphaBitFields;
    if (!bitFields) {
      if (header_.bitCount == 16) {
        header_.red = Channel(0x7C00), header_.green = Channel(0x03E0),
        header_.blue = Channel(0x001F);
      } else {
        // Indexed and 24-bit pictures get these channels too, but their pixels are never taken
        // apart with them.
        header_.red = Channel(0x00FF0000), header_.green = Channel(0x0000FF00),
        header_.blue = Channel(0x000000FF);
      }
      // Drops an alpha mask that a long header may have set; the fourth byte of a plain 32-bit
      // pixel is then ignored and the result has 24 bits.
      header_.alpha = Channel();
    }
    if (header_.bitCount != 16 && header_.bitCount != 32) return;
    const Channel channels[] = {header_.red, header_.green, header_.blue, header_.alpha};
    uint32_t seen = 0;
    for (const Channel& channel : channels) {
      // Mask 0x5000 has top 5, and 5 & 6 is not 0, so it is refused; 0x7C00 has top 31, and 31 &
      // 32 is 0. An empty mask passes.
      if (!channel.IsContiguous()) Corrupt("bit field mask of separate runs of bits");
      if ((channel.Mask() & seen) != 0) Corrupt("overlapping bit field masks");
      if (header_.bitCount == 16 && channel.Mask() > 0xFFFF)
        Corrupt("bit field mask wider than the pixel");
      seen |= channel.Mask();
    }
  }

  BitmapPalette ReadPalette() {
    // A deeper picture may still carry a colour table; SkipToPixels passes over it as part of the
    // gap.
    if (header_.bitCount > 8) return {};
    const uint32_t most = uint32_t{1} << header_.bitCount;
    const uint32_t entries = header_.paletteEntries == 0 ? most : header_.paletteEntries;
    // Limits the allocation below to 256 entries.
    if (entries > most)
      Corrupt("palette of " + std::to_string(entries) + " entries for " +
              std::to_string(header_.bitCount) + " bits per pixel");
    const size_t entrySize = header_.headerSize == 12 ? 3 : 4;
    // Summed in 64 bits, so it can't wrap. With a 40-byte header and 256 entries of 4 bytes, the
    // pixels can't start before 14 + 40 + 1024 = 1078.
    if (consumed_ + uint64_t{entries} * entrySize > header_.dataOffset)
      Corrupt("palette runs into the pixels");
    std::vector<uint8_t> bytes(entries * entrySize);
    ReadExactly(bytes.data(), bytes.size());
    BitmapPalette palette;
    palette.reserve(entries);
    for (uint32_t i = 0; i < entries; ++i) {
      const uint8_t* entry = bytes.data() + i * entrySize;
      // Entries are stored blue, green, red, while the colour takes red first; a fourth byte is
      // ignored.
      palette.emplace_back(entry[2], entry[1], entry[0]);
    }
    return palette;
  }

  void SkipToPixels() {
    // Guards the unsigned subtraction below, which would otherwise wrap to an enormous gap.
    if (header_.dataOffset < consumed_) Corrupt("pixel data offset inside the headers");
    const uint64_t gap = header_.dataOffset - consumed_;
    if (source_.Skip(gap) != gap) Truncated();
    consumed_ += gap;
  }

  // In a bottom-up picture of 3 rows, stored row 0 goes to row 2. storedRow must be below
  // Height(), or the subtraction wraps.
  uint32_t TargetRow(uint32_t storedRow) const {
    return TopDown() ? storedRow : Height() - 1 - storedRow;
  }

  Bitmap ReadIndexed(const BitmapPalette& palette) {
    const bool rle = header_.compression == kRle8 || header_.compression == kRle4;
    // Run-length data is read byte by byte and needs no row buffer, so none is counted for it.
    ReserveMemory(options_, Bitmap::SizeBytesFor(Width(), Height(), header_.bitCount) +
                                (rle ? 0 : StoredRowBytes()));
    Bitmap bitmap(Width(), Height(), header_.bitCount, palette);
    const unsigned highest = rle ? ReadRunLengthRows(bitmap) : ReadPlainIndexedRows(bitmap);
    // The palette may be shorter than the bit count allows: a 4-bit picture with 10 entries can
    // still store index 15. Hence the decoders track the highest index they meet.
    CoverIndex(bitmap, highest);
    return bitmap;
  }

  // Returns the highest index of any pixel.
  unsigned ReadPlainIndexedRows(Bitmap& bitmap) {
    const size_t stored = StoredRowBytes();
    const size_t used = bitmap.GetScanlineSize();
    std::vector<uint8_t> row(stored);
    uint8_t* bits = bitmap.GetScanlineForWrite(0);
    const unsigned bitCount = header_.bitCount;
    const unsigned unusedBits = static_cast<unsigned>(used * 8 - size_t{Width()} * bitCount);
    unsigned highest = 0;
    for (uint32_t y = 0; y < Height(); ++y) {
      // The whole padded row is read, though only its first `used` bytes are kept. Ten 1-bit
      // pixels fill 2 bytes with 6 bits unused, so the last byte is masked with 0xC0; otherwise
      // stray padding would also count towards `highest`.
      ReadExactly(row.data(), stored);
      // Padding bits are not pixels; keep them clear.
      row[used - 1] &= static_cast<uint8_t>(0xFF << unusedBits);
      uint8_t* target = bits + used * TargetRow(y);
      std::copy_n(row.data(), used, target);
      for (size_t i = 0; i < used; ++i) {
        const unsigned byte = target[i];
        highest = std::max(highest, bitCount == 8   ? byte
                                    : bitCount == 4 ? std::max(byte >> 4, byte & 15)
                                                    : (byte != 0 ? 1u : 0u));
      }
      ReportRowsRead(options_, y + 1, Height());
    }
    return highest;
  }

  // Data that stops before the end-of-picture escape is therefore refused as truncated.
  int NextRunByte() {
    const int c = source_.GetByte();
    if (c < 0) Truncated();
    ++consumed_;
    return c;
  }

  // RLE8 and RLE4: pairs of (count, index) runs, and escapes after a zero count: end of row, end
  // of picture, a jump ahead, or a stretch of indices stored as they are (padded to 16 bits).
  // Pixels that no command reaches keep index 0. Returns the highest index set.
  unsigned ReadRunLengthRows(Bitmap& bitmap) {
    const bool four = header_.compression == kRle4;
    uint32_t x = 0, y = 0;  // y counts stored rows, from the bottom
    unsigned highest = 0;
    // Writers encode the padding of a stored row as pixels too: those past the width are
    // dropped.
    auto put = [&](unsigned index) {
      // Tested before the column, so a pixel below the last row is refused even where it would be
      // dropped for lying past the width.
      if (y >= Height()) Corrupt("run past the last row");
      if (x >= Width()) return;
      highest = std::max(highest, index);
      bitmap.SetPixel(TargetRow(y), x++, BitmapColor(static_cast<uint8_t>(index)));
    };
    for (;;) {
      const int count = NextRunByte();
      const int value = NextRunByte();
      if (count > 0) {
        // An RLE4 run alternates the two halves of its byte: count 5 with value 0x12 gives 1, 2,
        // 1, 2, 1.
        for (int i = 0; i < count; ++i)
          put(four ? (i % 2 == 0 ? value >> 4 : value & 15) : static_cast<unsigned>(value));
        continue;
      }
      if (value == 0) {  // end of row
        x = 0;
        ++y;
        // Surplus end-of-row escapes can take y past the last row; the report is held at the
        // height.
        ReportRowsRead(options_, std::min(y, Height()), Height());
        continue;
      }
      if (value == 1) break;  // end of picture
      if (value == 2) {       // jump right and up
        const int dx = NextRunByte();
        const int dy = NextRunByte();
        x += static_cast<uint32_t>(dx);
        y += static_cast<uint32_t>(dy);
        // Landing exactly on the right or bottom edge is allowed, as no pixel is set by the jump
        // itself.
        if (x > Width() || y > Height()) Corrupt("jump past the picture");
        continue;
      }
      // Here value is 3 to 255 and counts indices, not bytes. In RLE4, 5 indices take 3 bytes: the
      // low half of the third is left out, since 2 * 2 + 1 is not below 5, and a padding byte
      // follows because 3 is odd.
      const int stored = four ? (value + 1) / 2 : value;
      for (int i = 0; i < stored; ++i) {
        const int byte = NextRunByte();
        if (!four) {
          put(static_cast<unsigned>(byte));
          continue;
        }
        put(static_cast<unsigned>(byte >> 4));
        if (2 * i + 1 < value) put(static_cast<unsigned>(byte & 15));
      }
      if (stored % 2 != 0) NextRunByte();
    }
    // The end-of-picture escape may come before the last row, so completion is reported here.
    ReportRowsRead(options_, Height(), Height());
    return highest;
  }

  Graphic ReadTrueColour() {
    // After SetMasks, only bit-field pictures of 16 or 32 bits can still have an alpha channel.
    const bool withAlpha = !header_.alpha.IsEmpty();
    const uint64_t bitmapBytes = Bitmap::SizeBytesFor(Width(), Height(), withAlpha ? 32 : 24);
    ReserveMemory(options_,
                  bitmapBytes + (withAlpha ? uint64_t{Width()} * Height() : 0) + StoredRowBytes());
    Bitmap bitmap(Width(), Height(), withAlpha ? 32 : 24);
    Bitmap alpha = withAlpha ? NewAlphaMask(Width(), Height()) : Bitmap();
    std::vector<uint8_t> row(StoredRowBytes());
    uint8_t* bits = bitmap.GetScanlineForWrite(0);
    uint8_t* opacity = withAlpha ? alpha.GetScanlineForWrite(0) : nullptr;
    const size_t stride = bitmap.GetScanlineSize();
    const size_t pixelBytes = withAlpha ? 4 : 3;
    for (uint32_t y = 0; y < Height(); ++y) {
      ReadExactly(row.data(), row.size());
      const uint32_t target = TargetRow(y);
      uint8_t* out = bits + stride * target;
      // The mask has one byte per pixel and follows the same row order as the colours, so both use
      // `target`.
      uint8_t* mask = withAlpha ? opacity + size_t{Width()} * target : nullptr;
      for (uint32_t x = 0; x < Width(); ++x, out += pixelBytes) {
        if (header_.bitCount == 24) {
          // Stored pixels already have the bitmap's order of blue, green, red. A 24-bit picture
          // never has alpha, so `out` moves by 3 bytes here.
          std::copy_n(row.data() + 3 * size_t{x}, 3, out);
          continue;
        }
        const uint32_t pixel = header_.bitCount == 16 ? Little16(row.data() + 2 * size_t{x})
                                                      : Little32(row.data() + 4 * size_t{x});
        out[0] = header_.blue.Of(pixel);
        out[1] = header_.green.Of(pixel);
        out[2] = header_.red.Of(pixel);
        if (mask != nullptr) mask[x] = header_.alpha.Of(pixel);
      }
      ReportRowsRead(options_, y + 1, Height());
    }
    if (!withAlpha) return Graphic(std::move(bitmap));
    return WithAlpha(std::move(bitmap), std::move(alpha));
  }

  PictureSource& source_;
  const ReadOptions& options_;
  BmpHeader header_;
  uint64_t consumed_ = 0;  // bytes of the file read so far
};

}  // namespace

Graphic ReadBmp(PictureSource& source, const ReadOptions& options) {
  BmpReader reader(source, options);
  return reader.Read();
}
