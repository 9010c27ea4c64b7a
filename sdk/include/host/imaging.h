// The host's imaging library: pictures, bitmaps and read access to their pixels.
//
// Pixel storage, rows top to bottom, each row `GetScanlineSize()` bytes with no padding:
//
//   bit count | one row holds                         | GetPixel gives
//   ----------+---------------------------------------+-------------------------------------
//   1, 2, 4   | palette indices packed MSB first       | BitmapColor(index)
//   8         | one palette index per byte             | BitmapColor(index)
//   16        | RGB 5:6:5, little-endian 16-bit words  | the colour, each channel widened to 8 bits
//   24        | blue, green, red                       | the colour
//   32        | blue, green, red, one unused byte      | the colour (alpha lives in the BitmapEx)
//
// Bitmaps share their pixel buffer on copy; a write to one copy first makes its buffer its own,
// so handing bitmaps around by value costs no pixel copies.
//
// A streamed bitmap (Bitmap::Streamed) has its shape and palette but not its rows: a read access
// gets them from the bitmap's row source as it asks for them, top to bottom, holding a window of
// a few rows at a time. It is for pictures that are read once, in order (an export), in the
// memory of their window rather than their size; hosts that never make one see nothing else
// change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "host/api.h"

struct Size {
  int64_t width = 0;
  int64_t height = 0;

  constexpr Size() = default;
  constexpr Size(int64_t w, int64_t h) : width(w), height(h) {}
  friend constexpr bool operator==(const Size&, const Size&) = default;
};

// An opaque colour as the host's drawing code passes it around.
class Color {
 public:
  constexpr Color() = default;
  constexpr Color(uint8_t red, uint8_t green, uint8_t blue)
      : red_(red), green_(green), blue_(blue) {}

  constexpr uint8_t GetRed() const { return red_; }
  constexpr uint8_t GetGreen() const { return green_; }
  constexpr uint8_t GetBlue() const { return blue_; }
  friend constexpr bool operator==(const Color&, const Color&) = default;

 private:
  uint8_t red_ = 0;
  uint8_t green_ = 0;
  uint8_t blue_ = 0;
};

// A pixel value or a palette entry. Its first three bytes are, in order: blue (or the palette
// index, for a pixel of a palette bitmap), green, red.
class BitmapColor {
 public:
  constexpr BitmapColor() = default;
  constexpr explicit BitmapColor(uint8_t index) : blue_(index) {}
  constexpr BitmapColor(uint8_t red, uint8_t green, uint8_t blue)
      : blue_(blue), green_(green), red_(red) {}

  constexpr uint8_t GetBlue() const { return blue_; }
  constexpr uint8_t GetGreen() const { return green_; }
  constexpr uint8_t GetRed() const { return red_; }
  constexpr uint8_t GetIndex() const { return blue_; }
  friend constexpr bool operator==(const BitmapColor&, const BitmapColor&) = default;

 private:
  uint8_t blue_ = 0;
  uint8_t green_ = 0;
  uint8_t red_ = 0;
  uint8_t unused_ = 0;
};

using BitmapPalette = std::vector<BitmapColor>;

// Conversions that Bitmap::Convert knows. The numbers are the host's codes.
enum class BmpConversion : uint16_t {
  None = 0,
  N8BitColors = 6,  // 1, 2 or 4 bits per pixel to 8, keeping palette and indices
};

// Pixel memory comes in blocks of its own mapping from this size on, unmapped when they are freed,
// so that what a host frees leaves the process whatever its allocator would keep of it (glibc's
// arenas keep freed blocks below a threshold that grows with the blocks freed, up to 32 MiB): a
// budget of memory then bounds the process as the system measures it. Smaller blocks come from
// malloc; glibc's own threshold starts at this size.
inline constexpr size_t kSmallestMappedPixelBlock = size_t{128} << 10;

// Pixel memory for the buffers that go with a picture besides its bitmaps (a reader's bands, a
// writer's rows and output buffers), never kept for reuse. Throws std::bad_alloc when there is
// none.
HOST_API void* AllocatePixelMemory(size_t bytes);
// `bytes` as given to AllocatePixelMemory.
HOST_API void FreePixelMemory(void* block, size_t bytes) noexcept;

// An allocator over AllocatePixelMemory, for containers of such buffers (PixelVector).
template <class T>
struct PixelAllocator {
  static_assert(alignof(T) <= 16, "pixel memory is aligned as malloc aligns");
  using value_type = T;
  PixelAllocator() = default;
  template <class U>
  constexpr PixelAllocator(const PixelAllocator<U>&) noexcept {}
  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocatePixelMemory(count * sizeof(T)));
  }
  void deallocate(T* block, size_t count) noexcept { FreePixelMemory(block, count * sizeof(T)); }
  friend constexpr bool operator==(const PixelAllocator&, const PixelAllocator&) { return true; }
};
template <class T>
using PixelVector = std::vector<T, PixelAllocator<T>>;

// A bitmap's pixel memory goes back as above, or is kept for reuse (see PixelMemoryReuse). Large
// blocks are new zero pages that cost nothing until used.
struct HOST_API FreeDeleter {
  void operator()(uint8_t* bits) const noexcept;
};

// While one lives on a thread, the pixel memory of a large bitmap (4 MiB or more) freed on that
// thread is kept for the next bitmap made there, so that a batch of pictures has its pages
// faulted in and cleared by the kernel once rather than for every picture. The thread keeps one
// block, the largest it freed; it is let go when the object goes, when the thread makes a bitmap
// that the block cannot hold, or through ReleaseKeptPixelMemory. One at a time on a thread.
class HOST_API PixelMemoryReuse {
 public:
  PixelMemoryReuse() noexcept;
  ~PixelMemoryReuse();
  PixelMemoryReuse(const PixelMemoryReuse&) = delete;
  PixelMemoryReuse& operator=(const PixelMemoryReuse&) = delete;

 private:
  const PixelMemoryReuse* outer_;
};

// Frees the pixel memory that other threads keep, and this thread's when it is larger than
// `reserved` bytes. For hosts that reserve memory from a budget before they make a picture's
// bitmaps: called once the reservation is had, it leaves no memory held that the budget has lent
// since, while the block this thread will make its bitmap of stays. A bitmap made anew (not from
// the kept block) frees every kept block first as well.
HOST_API void ReleaseKeptPixelMemory(uint64_t reserved) noexcept;
// Bytes of pixel memory kept for reuse now, by every thread.
HOST_API uint64_t KeptPixelMemoryBytes() noexcept;

// The rows of a streamed bitmap, decoded as its read accesses ask for them: a picture's reader
// implements it over its decoder. Rows are asked for in order, from the first, a band at a time.
class HOST_API BitmapRowSource {
 public:
  virtual ~BitmapRowSource();

  // The most rows asked for at once, at least 1: the streamed bitmap's window holds that many.
  virtual uint32_t BandHeight() const noexcept = 0;
  // Decodes rows first to first + count - 1 into `rows`, one every `stride` bytes, laid out as a
  // bitmap's rows are (every byte written: the bits past a packed row's last pixel clear, the
  // fourth byte of 32-bit pixels 0). `first` is the row after those decoded before, `count` at
  // most BandHeight(). Throws, with one line in what(), when they cannot be had; the bitmap then
  // asks no more.
  virtual void ReadRows(uint32_t first, uint32_t count, uint8_t* rows, size_t stride) = 0;
  // A streamed bitmap has no alpha mask beside it, whose rows would be gone as they are read: a
  // source of a picture with opacity counts here the pixels below full opacity in the rows it has
  // decoded so far. Asked on the reader's thread while rows may be decoded on another.
  virtual uint64_t NotOpaquePixels() const noexcept { return 0; }
};

// The rows of a streamed bitmap that are at hand: rows first to first + count - 1 at `rows`, one
// scanline after another.
struct BitmapRowWindow {
  const uint8_t* rows = nullptr;
  uint32_t first = 0;
  uint32_t count = 0;
};

// The row source of a streamed bitmap, its window and what became of it (imaging.cpp).
struct BitmapStream;

// The pixel store behind one or more Bitmap copies. Immutable while shared.
struct BitmapBuffer {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bitCount = 0;
  size_t scanlineSize = 0;
  BitmapPalette palette;
  std::unique_ptr<uint8_t[], FreeDeleter> bits;
  // Read accesses handed out on this buffer and not yet given back.
  mutable std::atomic<uint32_t> openAccesses{0};
  // Set for a streamed bitmap, whose `bits` are null: where its rows come from.
  std::shared_ptr<BitmapStream> stream;
};

class BitmapReadAccess;

// Reads the pixels of a bitmap whose bit count the caller settled once, for walks over many pixels:
// no per-pixel switch, and as a small value in the caller's hands its row start and row size stay
// in registers. It reads the buffer of the read access it came from, so it is valid only while
// that access is held. Pixel values as BitmapReadAccess::GetPixel gives them.
template <uint16_t BitCount>
class BitmapPixelReader {
 public:
  static_assert(BitCount == 1 || BitCount == 2 || BitCount == 4 || BitCount == 8 ||
                    BitCount == 16 || BitCount == 24 || BitCount == 32,
                "bit counts are 1, 2, 4, 8, 16, 24 and 32");

  // sizeBytes: the pixel buffer's size, all rows; GetPixelBytes reads ahead no further, and not
  // at all with 0.
  constexpr BitmapPixelReader(const uint8_t* bits, size_t scanlineSize,
                              size_t sizeBytes = 0) noexcept
      : bits_(bits), scanlineSize_(scanlineSize), sizeBytes_(sizeBytes) {}

  BitmapColor GetPixel(int32_t y, int32_t x) const noexcept {
    // Coordinates are never negative. Taken as 32-bit unsigned, the byte of a packed pixel is
    // found before widening: the compiler then sees consecutive columns share one byte and reads
    // it once for all its pixels.
    const uint8_t* row = bits_ + scanlineSize_ * static_cast<uint32_t>(y);
    const auto column = static_cast<uint32_t>(x);
    if constexpr (BitCount == 1) {
      return BitmapColor(static_cast<uint8_t>((row[column >> 3] >> (7 - (column & 7))) & 1));
    } else if constexpr (BitCount == 2) {
      return BitmapColor(static_cast<uint8_t>((row[column >> 2] >> (6 - 2 * (column & 3))) & 3));
    } else if constexpr (BitCount == 4) {
      return BitmapColor(static_cast<uint8_t>((row[column >> 1] >> (4 - 4 * (column & 1))) & 15));
    } else if constexpr (BitCount == 8) {
      return BitmapColor(row[column]);
    } else if constexpr (BitCount == 16) {
      const uint8_t* pixel = row + 2 * size_t{column};
      const unsigned word = pixel[0] | (pixel[1] << 8);
      const unsigned red = word >> 11, green = (word >> 5) & 63, blue = word & 31;
      return BitmapColor(static_cast<uint8_t>((red << 3) | (red >> 2)),
                         static_cast<uint8_t>((green << 2) | (green >> 4)),
                         static_cast<uint8_t>((blue << 3) | (blue >> 2)));
    } else {
      const uint8_t* pixel = row + (BitCount / 8) * size_t{column};
      return BitmapColor(pixel[2], pixel[1], pixel[0]);
    }
  }

  // Pixels x to x + count - 1 of row y, in order, as the bytes of the values GetPixel gives: the
  // palette index, one byte a pixel, for 8 bits or fewer; blue, green and red, three bytes a
  // pixel, for more. For walks that take a row's pixels a block at a time: where the bitmap
  // stores the bytes so, they are copied at once.
  void GetPixelBytes(int32_t y, int32_t x, uint32_t count, uint8_t* bytes) const noexcept {
    const uint8_t* row = bits_ + scanlineSize_ * static_cast<uint32_t>(y);
    const auto first = static_cast<uint32_t>(x);
    if constexpr (BitCount == 8 || BitCount == 24 || BitCount == 32) {
      const size_t offset = static_cast<size_t>(row - bits_) + (BitCount / 8) * size_t{first};
      const size_t size = (BitCount / 8) * size_t{count};
      if constexpr (BitCount == 32) {
        // Four bytes a pixel, each store's fourth byte overwritten by the next pixel's.
        const uint8_t* pixel = bits_ + offset;
        for (uint32_t i = 1; i < count; ++i, pixel += 4, bytes += 3) std::memcpy(bytes, pixel, 4);
        if (count != 0) std::memcpy(bytes, pixel, 3);
      } else {
        std::memcpy(bytes, bits_ + offset, size);
      }
      PrefetchAfter(offset + size, size);
    } else if constexpr (BitCount == 16) {
      for (uint32_t i = 0; i < count; ++i, bytes += 3) {
        const BitmapColor color = GetPixel(y, static_cast<int32_t>(first + i));
        bytes[0] = color.GetBlue();
        bytes[1] = color.GetGreen();
        bytes[2] = color.GetRed();
      }
    } else {
      for (uint32_t i = 0; i < count; ++i)
        bytes[i] = GetPixel(y, static_cast<int32_t>(first + i)).GetIndex();
    }
  }

 private:
  // The walk goes on with the next pixels: asking for them now has them in the cache when it
  // comes to them, rather than stalling on each block's first lines.
  void PrefetchAfter(size_t offset, size_t size) const noexcept {
    constexpr size_t kCacheLine = 64;
    if (offset >= sizeBytes_) return;
    const size_t end = sizeBytes_ - offset < size ? sizeBytes_ : offset + size;
    for (size_t at = offset; at < end; at += kCacheLine) __builtin_prefetch(bits_ + at, 0, 2);
  }

  const uint8_t* bits_;
  size_t scanlineSize_;
  size_t sizeBytes_;
};

class HOST_API Bitmap {
 public:
  // The largest width or height: pixel coordinates are 32-bit signed.
  static constexpr uint32_t kMaxDimension = 0x7FFFFFFF;

  Bitmap() noexcept = default;
  // A bitmap with all pixels 0. Bit count 1, 2, 4, 8, 16, 24 or 32; a palette only for 8 or
  // fewer bits, with at most 2^bitCount entries. Throws std::invalid_argument for other shapes,
  // std::length_error when the pixels would not fit in memory's address range, and
  // std::bad_alloc when they do not fit in memory.
  Bitmap(uint32_t width, uint32_t height, uint16_t bitCount, BitmapPalette palette = {});
  // Tag of the constructor below.
  struct Uncleared {
    explicit Uncleared() = default;
  };
  // The same, with pixels that are not cleared first and may hold anything: for makers that
  // write every byte of every row themselves, the unused bits at the end of packed rows as 0.
  Bitmap(uint32_t width, uint32_t height, uint16_t bitCount, BitmapPalette palette, Uncleared);
  // The same, for callers that take results rather than exceptions: an empty bitmap when the
  // shape is refused or memory runs out.
  static Bitmap Create(uint32_t width, uint32_t height, uint16_t bitCount,
                       std::span<const BitmapColor> palette = {}) noexcept;
  // A streamed bitmap of this shape and palette, whose rows come from `source` as a read access
  // asks for them (see BitmapReadAccess::GetRows), a band of source->BandHeight() rows at a time
  // into a window that the bitmap holds from now on. Once the first row is asked for, a thread of
  // the bitmap's own decodes the next band while the rows of one are read: the source is called
  // from that thread, one call at a time. Rows come once, in order: a row already passed cannot be
  // had again. Throws as the constructor does, and std::invalid_argument for a null source.
  static Bitmap Streamed(uint32_t width, uint32_t height, uint16_t bitCount, BitmapPalette palette,
                         std::shared_ptr<BitmapRowSource> source);
  // Bytes of pixel storage that a bitmap of this shape holds; 64 bits hold it for every shape of
  // at most 24 bits per pixel.
  static constexpr uint64_t SizeBytesFor(uint32_t width, uint32_t height,
                                         uint16_t bitCount) noexcept {
    return (uint64_t{width} * bitCount + 7) / 8 * height;
  }

  // Bytes of one row of a bitmap of this width and bit count: what GetScanlineSize gives.
  static constexpr uint64_t ScanlineSizeOf(uint32_t width, uint16_t bitCount) noexcept {
    return (uint64_t{width} * bitCount + 7) / 8;
  }

  bool IsEmpty() const noexcept { return buffer_ == nullptr; }
  // Whether the rows come from a row source (Streamed): such a bitmap has no scanlines of its own
  // (GetScanline gives null, GetScanlineForWrite throws, Convert fails), and its rows are read
  // through a read access, in order, once. ReadWhole makes a whole bitmap of it.
  bool IsStreamed() const noexcept { return buffer_ != nullptr && buffer_->stream != nullptr; }
  // Bytes that a streamed bitmap holds for its rows: its window and the band decoded ahead of it.
  // 0 for other bitmaps.
  size_t GetWindowBytes() const noexcept;
  // What GetWindowBytes is for a streamed bitmap of this scanline size whose source's bands have
  // `bandHeight` rows: for a host's memory budget. 0 when it does not fit in memory's address
  // range.
  static size_t StreamedWindowBytes(size_t scanlineSize, uint32_t bandHeight) noexcept;
  // Why a streamed bitmap's rows stopped: what its source threw, as it threw it. Null while its
  // source has not failed, and for other bitmaps.
  std::exception_ptr GetStreamFailure() const noexcept;
  // Rows of a streamed bitmap that its source has given so far; the height for other bitmaps.
  uint32_t GetRowsRead() const noexcept;
  // A streamed bitmap's source; null for other bitmaps and once the source has failed.
  const BitmapRowSource* GetRowSource() const noexcept;
  // A whole bitmap of a streamed one's rows, read from its source now; a whole bitmap gives itself.
  // Throws what the source threw, std::logic_error when some of the rows were read already, and
  // std::bad_alloc when memory runs out.
  Bitmap ReadWhole() const;
  // 0 for an empty bitmap.
  uint16_t GetBitCount() const noexcept { return buffer_ ? buffer_->bitCount : 0; }
  uint32_t GetWidth() const noexcept { return buffer_ ? buffer_->width : 0; }
  uint32_t GetHeight() const noexcept { return buffer_ ? buffer_->height : 0; }
  size_t GetScanlineSize() const noexcept { return buffer_ ? buffer_->scanlineSize : 0; }
  // Bytes of pixel storage: the scanline size times the height (for a streamed bitmap, what a
  // whole one would hold).
  size_t GetSizeBytes() const noexcept { return GetScanlineSize() * GetHeight(); }
  const BitmapPalette& GetPalette() const noexcept;
  // Replaces the palette, keeping the pixels; false when the palette does not fit the bit count
  // (at most 2^bitCount entries, none above 8 bits) or memory runs out.
  bool SetPalette(std::span<const BitmapColor> palette) noexcept;

  // Null for a streamed bitmap.
  const uint8_t* GetScanline(uint32_t y) const noexcept {
    const uint8_t* bits = buffer_->bits.get();
    return bits == nullptr ? nullptr : bits + buffer_->scanlineSize * y;
  }
  // Makes the pixel buffer this bitmap's own first, so that copies keep their pixels. Throws
  // std::logic_error for a streamed bitmap, whose rows cannot be written.
  uint8_t* GetScanlineForWrite(uint32_t y);

  // Slow per-pixel helpers for building pictures; `color` is an index for palette bitmaps. A
  // streamed bitmap's pixels are read as a read access reads them, in order.
  void SetPixel(uint32_t y, uint32_t x, BitmapColor color);
  BitmapColor GetPixel(uint32_t y, uint32_t x) const noexcept;

  // Converts in place; false when the conversion does not apply to this bitmap (nor to any
  // streamed one, whose rows it would have to read) or memory ran out.
  bool Convert(BmpConversion conversion) noexcept;

  // Null for an empty bitmap or when memory runs out. Every access acquired must be given back to
  // the bitmap it came from with ReleaseAccess.
  BitmapReadAccess* AcquireReadAccess() noexcept;
  void ReleaseAccess(BitmapReadAccess* access) noexcept;
  // Read accesses on this bitmap's pixel buffer that have not been given back.
  uint32_t GetOpenAccessCount() const noexcept {
    return buffer_ ? buffer_->openAccesses.load() : 0;
  }

  // True when both share one pixel buffer.
  bool SharesPixelsWith(const Bitmap& other) const noexcept { return buffer_ == other.buffer_; }

 private:
  static std::shared_ptr<BitmapBuffer> MakeBuffer(uint32_t width, uint32_t height,
                                                  uint16_t bitCount, BitmapPalette palette);
  void MakeBufferUnique();
  void Make(uint32_t width, uint32_t height, uint16_t bitCount, BitmapPalette palette,
            bool cleared);

  std::shared_ptr<BitmapBuffer> buffer_;
};

// Read access to one bitmap's size, palette and pixels. Reading pixels is the hot path of every
// export, so GetPixel is inline and branches only on the bit count, which stays the same for
// every pixel of one access; a BitmapPixelReader leaves out even that branch.
//
// On a streamed bitmap (IsStreamed) rows are had in order: GetRows, GetScanline and GetPixel of a
// row past the window decode the rows up to it first, and give no row (null, an empty span, or
// pixel value 0) for one already passed or one the source failed to give; the bitmap's
// GetStreamFailure then tells why. A row's bytes stay valid until a row past the window is asked
// for. The accesses of one streamed bitmap share its window and are for one thread at a time.
class HOST_API BitmapReadAccess {
 public:
  BitmapReadAccess(const BitmapReadAccess&) = delete;
  BitmapReadAccess& operator=(const BitmapReadAccess&) = delete;

  uint32_t Width() const noexcept { return width_; }
  uint32_t Height() const noexcept { return height_; }
  uint16_t GetBitCount() const noexcept { return bitCount_; }
  uint16_t GetPaletteEntryCount() const noexcept { return paletteCount_; }
  const BitmapColor& GetPaletteColor(uint16_t index) const noexcept { return palette_[index]; }
  size_t GetScanlineSize() const noexcept { return scanlineSize_; }
  bool IsStreamed() const noexcept { return window_ != nullptr; }

  const uint8_t* GetScanline(int32_t y) const noexcept {
    if (window_ == nullptr) return bits_ + scanlineSize_ * static_cast<size_t>(y);
    return GetRows(y).data();
  }

  // Row y and the rows after it that are at hand, as one run of whole scanlines: for a whole
  // bitmap every row from y to the last, for a streamed one those of its window. For walks row by
  // row that take streamed bitmaps too; a span without data (null) when row y cannot be had.
  std::span<const uint8_t> GetRows(int32_t y) const noexcept {
    if (window_ == nullptr) {
      const size_t offset = scanlineSize_ * static_cast<size_t>(y);
      return {bits_ + offset, scanlineSize_ * height_ - offset};
    }
    const uint32_t inWindow = static_cast<uint32_t>(y) - window_->first;
    if (inWindow < window_->count)
      return {window_->rows + scanlineSize_ * inWindow,
              scanlineSize_ * (window_->count - inWindow)};
    return StreamTo(y);
  }

  BitmapColor GetPixel(int32_t y, int32_t x) const noexcept {
    if (window_ != nullptr) return GetStreamedPixel(y, x);
    switch (bitCount_) {
      case 1:
        return GetPixelReader<1>().GetPixel(y, x);
      case 2:
        return GetPixelReader<2>().GetPixel(y, x);
      case 4:
        return GetPixelReader<4>().GetPixel(y, x);
      case 8:
        return GetPixelReader<8>().GetPixel(y, x);
      case 16:
        return GetPixelReader<16>().GetPixel(y, x);
      case 24:
        return GetPixelReader<24>().GetPixel(y, x);
      default:
        return GetPixelReader<32>().GetPixel(y, x);
    }
  }

  // BitCount must be GetBitCount(). A reader of every row of a whole bitmap; of a streamed one,
  // whose rows are not all there, a reader that sees every pixel as 0 (read its rows with
  // GetRows, and a reader made of each).
  template <uint16_t BitCount>
  BitmapPixelReader<BitCount> GetPixelReader() const noexcept {
    if (window_ != nullptr) return BitmapPixelReader<BitCount>(bits_, 0, 0);
    return BitmapPixelReader<BitCount>(bits_, scanlineSize_, scanlineSize_ * height_);
  }

 private:
  friend class Bitmap;
  explicit BitmapReadAccess(std::shared_ptr<const BitmapBuffer> buffer) noexcept;
  ~BitmapReadAccess();

  // A streamed bitmap's row y, its rows decoded up to it.
  std::span<const uint8_t> StreamTo(int32_t y) const noexcept;
  BitmapColor GetStreamedPixel(int32_t y, int32_t x) const noexcept;

  std::shared_ptr<const BitmapBuffer> buffer_;
  // A streamed bitmap's: one row of zeros.
  const uint8_t* bits_;
  size_t scanlineSize_;
  const BitmapColor* palette_;
  uint32_t width_;
  uint32_t height_;
  uint16_t bitCount_;
  uint16_t paletteCount_;
  // Null for a whole bitmap.
  const BitmapRowWindow* window_;
};

// A bitmap with an optional alpha mask: an 8-bit bitmap of the same size whose index is the
// opacity, 255 opaque.
class HOST_API BitmapEx {
 public:
  BitmapEx() noexcept = default;
  explicit BitmapEx(Bitmap bitmap) noexcept : bitmap_(std::move(bitmap)) {}
  // Throws std::invalid_argument when the mask is not an 8-bit bitmap of the bitmap's size.
  BitmapEx(Bitmap bitmap, Bitmap alpha);

  bool IsEmpty() const noexcept { return bitmap_.IsEmpty(); }
  bool HasAlpha() const noexcept { return !alpha_.IsEmpty(); }
  const Bitmap& GetAlpha() const noexcept { return alpha_; }
  Size GetSizePixel() const noexcept { return Size(bitmap_.GetWidth(), bitmap_.GetHeight()); }

  // The bitmap alone. With a colour, a true-colour bitmap that has an alpha mask comes back
  // blended over that colour; otherwise, and with null, the bitmap is given as it is.
  Bitmap GetBitmap(const Color* background = nullptr) const noexcept;

 private:
  Bitmap bitmap_;
  Bitmap alpha_;
};

// What a picture is to be turned into: a size of 0 by 0 asks for the picture's own size.
class GraphicConversionParameters {
 public:
  GraphicConversionParameters(const Size& sizePixel, bool unlimitedSize, bool antiAlias,
                              bool snapLines) noexcept
      : sizePixel_(sizePixel),
        unlimitedSize_(unlimitedSize),
        antiAlias_(antiAlias),
        snapLines_(snapLines) {}

  const Size& GetSizePixel() const noexcept { return sizePixel_; }
  bool GetUnlimitedSize() const noexcept { return unlimitedSize_; }
  bool GetAntiAlias() const noexcept { return antiAlias_; }
  bool GetSnapLines() const noexcept { return snapLines_; }

 private:
  Size sizePixel_;
  bool unlimitedSize_;
  bool antiAlias_;
  bool snapLines_;
};

// A picture. This host holds pictures as bitmaps only.
class HOST_API Graphic {
 public:
  Graphic() noexcept = default;
  explicit Graphic(BitmapEx bitmapEx) noexcept : bitmapEx_(std::move(bitmapEx)) {}
  explicit Graphic(Bitmap bitmap) noexcept : bitmapEx_(std::move(bitmap)) {}

  bool IsEmpty() const noexcept { return bitmapEx_.IsEmpty(); }
  // The picture at its own size. This host does not scale: asking for another size than the
  // picture's own gives an empty BitmapEx.
  BitmapEx GetBitmapEx(const GraphicConversionParameters& parameters) const noexcept;

 private:
  BitmapEx bitmapEx_;
};
