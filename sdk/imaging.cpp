/*
 * Keeps bitmaps in buffers that copies share, and reads and changes their packed rows. A write
 * goes through MakeBufferUnique first, which copies a buffer that another bitmap or a read access
 * still holds. A streamed bitmap has no pixels of its own: its BitmapStream pulls bands of rows
 * from a BitmapRowSource, and they can be read once, from top to bottom. Constructors throw on a
 * bad shape, while the noexcept methods report failure as an empty bitmap, false or null. BitmapEx
 * pairs a bitmap with an 8-bit opacity mask and can blend the two over a background.
 */
#include "host/imaging.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "pixel_memory.h"

// The rows of a streamed bitmap, decoded a band ahead: while a read access reads the rows of one
// band, its window, a thread of the bitmap's own decodes the next into a second band, so that the
// decoder and the reader of the rows work at once (a copy of the file's bytes and the filter's
// encoding, an inflater and the filter). The thread starts with the first row asked for and ends
// with the last band, a failure or the bitmap. Where no thread can be had, the reader decodes each
// band itself. After the two bands comes a row of zeros for the readers that cannot see a
// streamed bitmap's rows (BitmapReadAccess::GetPixelReader).
struct BitmapStream {
  // Members are set up in the order they are declared, so source has to stay declared above
  // bandHeight, which asks it for its band height. The answer is held between 1 and the number of
  // rows: a source that wants 64 rows gets 10 for a bitmap of 10.
  BitmapStream(std::shared_ptr<BitmapRowSource> rowSource, uint32_t rows, size_t scanline)
      : source(std::move(rowSource)),
        height(rows),
        scanlineSize(scanline),
        bandHeight(std::clamp<uint32_t>(source->BandHeight(), 1, std::max<uint32_t>(rows, 1))) {
    // With rows of 100 bytes and bands of 16, the bands start at 0 and 1600, the row of zeros at
    // 3200, and the whole is 3300 bytes.
    memoryBytes = Bitmap::StreamedWindowBytes(scanlineSize, bandHeight);
    if (memoryBytes == 0) throw std::length_error("window of a streamed bitmap too large");
    memory = static_cast<uint8_t*>(AllocatePixelMemory(memoryBytes));
    // Only the last row is cleared; the bands hold nothing meaningful until a decode fills them.
    std::memset(memory + 2 * BandBytes(), 0, scanlineSize);
    window.rows = memory;
  }
  ~BitmapStream() {
    {
      // The flag is set under the lock so that the decoder cannot test it, miss the notification
      // and then sleep for good.
      const std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    // The memory may be freed only after the join, as a decode in progress still writes into it.
    // The join waits for that band to finish.
    if (decoder.joinable()) decoder.join();
    FreePixelMemory(memory, memoryBytes);
  }
  BitmapStream(const BitmapStream&) = delete;
  BitmapStream& operator=(const BitmapStream&) = delete;

  size_t BandBytes() const { return scanlineSize * bandHeight; }
  uint8_t* BandMemory(int band) const { return memory + BandBytes() * static_cast<size_t>(band); }
  const uint8_t* ZeroRow() const { return BandMemory(2); }

  // Decodes the band of rows from `first` into band memory `band`: false, the failure kept, when
  // the source throws.
  bool Decode(int band, uint32_t first) noexcept {
    // Runs without the lock, so the reader can use its window meanwhile. The last band may be
    // short: with 100 rows in bands of 32, the one from row 96 has 4.
    try {
      source->ReadRows(first, std::min(bandHeight, height - first), BandMemory(band), scanlineSize);
      return true;
    } catch (...) {
      // The mutex is not recursive, so Decode must be called without holding it.
      const std::lock_guard lock(mutex);
      pendingFailure = std::current_exception();
      return false;
    }
  }

  // The decoder's thread: each band into the band memory that the reader does not hold.
  void DecodeAhead() noexcept {
    for (;;) {
      int band = 0;
      uint32_t first = 0;
      {
        std::unique_lock lock(mutex);
        // FreeBand reads what the reader changes, so the condition is tested under the lock.
        changed.wait(lock, [&] { return stopping || (nextRow < height && FreeBand() >= 0); });
        if (stopping || nextRow >= height) return;
        // The choice outlasts the lock: the reader takes only a band whose decodedFirst is set,
        // and this one's is not set until its rows are complete.
        band = FreeBand();
        first = nextRow;
      }
      const bool decoded = Decode(band, first);
      const std::lock_guard lock(mutex);
      if (decoded) {
        // This is what hands the band over, as TakeBand looks for its first row here.
        decodedFirst[band] = first;
        nextRow = first + std::min(bandHeight, height - first);
      }
      // Also needed after a failure, because the reader may be waiting for a band that will not
      // come.
      changed.notify_all();
      if (!decoded) return;
    }
  }

  // A band memory that holds neither the window nor a band decoded for it; -1 when both do.
  int FreeBand() const {
    // The caller holds the mutex.
    for (int band = 0; band < 2; ++band)
      if (band != windowBand && decodedFirst[band] == kNone) return band;
    return -1;
  }

  // The band from row `first` into the window, decoded ahead or, without a thread, now.
  bool TakeBand(uint32_t first) noexcept {
    // One attempt is made for each stream. If the system refuses a thread, later calls take the
    // path without one.
    if (!threadTried) {
      threadTried = true;
      try {
        decoder = std::thread([this] { DecodeAhead(); });
      } catch (const std::system_error&) {
      }
    }
    if (!decoder.joinable()) {
      // The count stays 0 until the rows are there, so a failed decode leaves an empty window that
      // starts at the row not delivered. Without a thread only band memory 0 is used.
      window = {memory, first, 0};
      if (!Decode(0, first)) return Fail();
      window.count = std::min(bandHeight, height - first);
      return true;
    }
    std::unique_lock lock(mutex);
    // Row pointers handed out from the old window are dead from here on, even if this call then
    // fails.
    windowBand = -1;  // its rows go as the decoder overwrites them
    changed.notify_all();
    int band = -1;
    // A band found wins over a failure, so rows decoded before a later band failed are still
    // delivered.
    changed.wait(lock, [&] {
      for (int b = 0; b < 2; ++b)
        if (decodedFirst[b] == first) band = b;
      return band >= 0 || pendingFailure != nullptr;
    });
    if (band < 0) {
      // Fail joins the decoder, which takes this mutex once more before it ends; joining with the
      // lock held would block both for good.
      lock.unlock();
      return Fail();
    }
    // The mark is cleared and the window claimed under one lock. In between, FreeBand would see
    // the band as free and let the decoder overwrite it.
    decodedFirst[band] = kNone;
    windowBand = band;
    changed.notify_all();
    window = {BandMemory(band), first, std::min(bandHeight, height - first)};
    return true;
  }

  // The source's failure becomes the stream's, and the decoder's memory goes back.
  bool Fail() noexcept {
    // Once the thread has ended, pendingFailure can be read without the lock and the source
    // dropped without taking it from under a decode.
    if (decoder.joinable()) decoder.join();
    // An empty window after the last rows delivered: one of rows 64 to 95 becomes row 96 with
    // none, so GetRowsRead still answers 96.
    window = {memory, window.first + window.count, 0};
    failure = pendingFailure;
    source.reset();
    return false;
  }

  // Brings row y into the window; false when it cannot be had.
  bool ReachRow(uint32_t y) noexcept {
    // Rows are reached forwards only. After a failure even the rows of the last window are
    // refused.
    if (failure || y >= height || y < window.first) return false;
    // Skipped bands are still decoded and thrown away: with bands of 32, asking for row 70 first
    // takes those at 0, 32 and 64.
    while (y >= window.first + window.count)
      if (!TakeBand(window.first + window.count)) return false;
    return true;
  }

  // Cannot be mistaken for a row, since a bitmap has at most 2^31 - 1 of them.
  static constexpr uint32_t kNone = UINT32_MAX;

  std::shared_ptr<BitmapRowSource> source;
  const uint32_t height;
  const size_t scanlineSize;
  const uint32_t bandHeight;
  size_t memoryBytes = 0;
  uint8_t* memory = nullptr;
  // The reader's: the rows it has, and why no more came.
  BitmapRowWindow window;
  std::exception_ptr failure;
  bool threadTried = false;
  // Shared with the decoder's thread.
  std::mutex mutex;
  // Serves both directions, bands ready for the reader and band memory free for the decoder.
  std::condition_variable changed;
  int windowBand = -1;                        // the band memory of the window
  uint32_t decodedFirst[2] = {kNone, kNone};  // each band memory's decoded rows, not yet taken
  uint32_t nextRow = 0;                       // the first row not yet decoded
  bool stopping = false;
  std::exception_ptr pendingFailure;
  std::thread decoder;
};

// Answers 0 when the size does not fit in size_t. Rows of no bytes give 1 instead, so that 0 keeps
// that one meaning.
size_t Bitmap::StreamedWindowBytes(size_t scanlineSize, uint32_t bandHeight) noexcept {
  const uint64_t rows = 2 * uint64_t{bandHeight} + 1;
  if (scanlineSize != 0 && rows > SIZE_MAX / scanlineSize) return 0;
  return std::max<size_t>(scanlineSize * rows, 1);
}

BitmapRowSource::~BitmapRowSource() = default;

namespace {

bool IsSupportedBitCount(uint16_t bitCount) {
  switch (bitCount) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      return true;
    default:
      return false;
  }
}

// Bytes of one packed row, or 0 when that does not fit in size_t together with the height.
size_t CheckedScanlineSize(uint32_t width, uint32_t height, uint16_t bitCount) {
  const uint64_t bits = static_cast<uint64_t>(width) * bitCount;  // at most 2^31 * 32
  // Rows are rounded up to whole bytes and not padded further: 3 pixels of 4 bits are 12 bits, so
  // 2 bytes.
  const uint64_t rowBytes = (bits + 7) / 8;
  constexpr uint64_t kMax = std::numeric_limits<size_t>::max() / 2;
  // Divides because the product itself could overflow. A width of 0 also yields 0, which is why
  // MakeBuffer looks at the width before it calls the bitmap too large.
  if (height != 0 && rowBytes > kMax / height) return 0;
  return static_cast<size_t>(rowBytes);
}

}  // namespace

Bitmap::Bitmap(uint32_t width, uint32_t height, uint16_t bitCount, BitmapPalette palette) {
  Make(width, height, bitCount, std::move(palette), true);
}

// The pixels start out undefined, so the caller has to write every row before any is read, as
// ReadWhole does.
Bitmap::Bitmap(uint32_t width, uint32_t height, uint16_t bitCount, BitmapPalette palette,
               Uncleared) {
  Make(width, height, bitCount, std::move(palette), false);
}

// The buffer of a bitmap of this shape, without its pixels: the scanline size checked. Throws as
// the constructor does.
std::shared_ptr<BitmapBuffer> Bitmap::MakeBuffer(uint32_t width, uint32_t height, uint16_t bitCount,
                                                 BitmapPalette palette) {
  if (!IsSupportedBitCount(bitCount))
    throw std::invalid_argument("unsupported bit count " + std::to_string(bitCount));
  // Has to precede the scanline calculation, which counts on this limit for its 64-bit product.
  if (width > kMaxDimension || height > kMaxDimension)
    throw std::invalid_argument("bitmap dimensions above 2^31 - 1");
  if (bitCount > 8 && !palette.empty())
    throw std::invalid_argument("a true-colour bitmap has no palette");
  // The palette may be shorter than the depth allows but not longer: at most 2 entries for 1 bit,
  // 16 for 4 bits and 256 for 8.
  if (bitCount <= 8 && palette.size() > (size_t{1} << bitCount))
    throw std::invalid_argument("palette of " + std::to_string(palette.size()) + " entries for " +
                                std::to_string(bitCount) + " bits per pixel");
  const size_t scanlineSize = CheckedScanlineSize(width, height, bitCount);
  if (scanlineSize == 0 && width != 0) throw std::length_error("bitmap too large");

  auto buffer = std::make_shared<BitmapBuffer>();
  buffer->width = width;
  buffer->height = height;
  buffer->bitCount = bitCount;
  buffer->scanlineSize = scanlineSize;
  buffer->palette = std::move(palette);
  return buffer;
}

void Bitmap::Make(uint32_t width, uint32_t height, uint16_t bitCount, BitmapPalette palette,
                  bool cleared) {
  auto buffer = MakeBuffer(width, height, bitCount, std::move(palette));
  // The product cannot overflow, as MakeBuffer has checked it. The buffer is put in place last, so
  // an exception leaves the bitmap as it was.
  buffer->bits = AllocatePixels(buffer->scanlineSize * height, cleared);
  buffer_ = std::move(buffer);
}

// Allocates the two bands and the zero row but no pixels for the whole picture, and asks for no
// rows yet. The bits pointer stays unset, which is why the other methods test for a stream before
// they use it.
Bitmap Bitmap::Streamed(uint32_t width, uint32_t height, uint16_t bitCount, BitmapPalette palette,
                        std::shared_ptr<BitmapRowSource> source) {
  if (source == nullptr) throw std::invalid_argument("a streamed bitmap without a row source");
  Bitmap streamed;
  streamed.buffer_ = MakeBuffer(width, height, bitCount, std::move(palette));
  streamed.buffer_->stream =
      std::make_shared<BitmapStream>(std::move(source), height, streamed.buffer_->scanlineSize);
  return streamed;
}

size_t Bitmap::GetWindowBytes() const noexcept {
  return IsStreamed() ? buffer_->stream->memoryBytes : 0;
}

std::exception_ptr Bitmap::GetStreamFailure() const noexcept {
  return IsStreamed() ? buffer_->stream->failure : nullptr;
}

// Counts the rows brought into the window so far, whether or not a caller has looked at them; an
// ordinary bitmap counts as read in full.
uint32_t Bitmap::GetRowsRead() const noexcept {
  if (!IsStreamed()) return GetHeight();
  const BitmapRowWindow& window = buffer_->stream->window;
  return window.first + window.count;
}

// Null for an ordinary bitmap, and also after a failure, when the stream has given its source up.
const BitmapRowSource* Bitmap::GetRowSource() const noexcept {
  return IsStreamed() ? buffer_->stream->source.get() : nullptr;
}

// Uses the stream up: the window ends at the last row, so a second call on a bitmap with rows
// throws. An ordinary bitmap is answered as a copy that shares its buffer.
Bitmap Bitmap::ReadWhole() const {
  if (!IsStreamed()) return *this;
  BitmapStream& stream = *buffer_->stream;
  // Tested before the row count, so a stream that broke midway reports its own error and not that
  // its rows were read.
  if (stream.failure) std::rethrow_exception(stream.failure);
  if (GetRowsRead() != 0) throw std::logic_error("the rows of a streamed bitmap were read already");
  Bitmap whole(buffer_->width, buffer_->height, buffer_->bitCount, buffer_->palette, Uncleared());
  const size_t scanline = buffer_->scanlineSize;
  // The step is the height of the band just copied: 100 rows in bands of 32 go 0, 32, 64, 96. Row
  // y is thus the first of its window, and the whole window can be copied in one go.
  for (uint32_t y = 0; y < buffer_->height; y += stream.window.count) {
    if (!stream.ReachRow(y)) {
      if (stream.failure) std::rethrow_exception(stream.failure);
      throw std::logic_error("the rows of a streamed bitmap were read already");
    }
    std::memcpy(whole.buffer_->bits.get() + scanline * y, stream.window.rows,
                scanline * stream.window.count);
  }
  return whole;
}

Bitmap Bitmap::Create(uint32_t width, uint32_t height, uint16_t bitCount,
                      std::span<const BitmapColor> palette) noexcept {
  try {
    return Bitmap(width, height, bitCount, BitmapPalette(palette.begin(), palette.end()));
  } catch (const std::exception&) {
    return Bitmap();
  }
}

// Works on streamed bitmaps too, since the palette belongs to the buffer and not to the rows.
bool Bitmap::SetPalette(std::span<const BitmapColor> palette) noexcept {
  if (IsEmpty()) return false;
  const uint16_t bitCount = buffer_->bitCount;
  if (bitCount > 8 ? !palette.empty() : palette.size() > (size_t{1} << bitCount)) return false;
  try {
    // Built before the buffer is touched, so running out of memory leaves the old palette in
    // place.
    BitmapPalette replacement(palette.begin(), palette.end());
    MakeBufferUnique();
    buffer_->palette = std::move(replacement);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

const BitmapPalette& Bitmap::GetPalette() const noexcept {
  // Never freed, as exit-time destructors may run on one thread while another reads a palette.
  static const auto* kNoPalette = new BitmapPalette();
  return buffer_ ? buffer_->palette : *kNoPalette;
}

void Bitmap::MakeBufferUnique() {
  // Read accesses hold a share of the buffer and count here, so a write while one is open goes to
  // a copy and the access keeps seeing the old pixels.
  if (buffer_.use_count() == 1) return;
  auto copy = std::make_shared<BitmapBuffer>();
  copy->width = buffer_->width;
  copy->height = buffer_->height;
  copy->bitCount = buffer_->bitCount;
  copy->scanlineSize = buffer_->scanlineSize;
  copy->palette = buffer_->palette;
  if (buffer_->stream) {
    // The copy has a palette of its own, and the rows of the one stream.
    copy->stream = buffer_->stream;
    buffer_ = std::move(copy);
    return;
  }
  const size_t size = buffer_->scanlineSize * buffer_->height;
  copy->bits = AllocatePixels(size, false);  // every byte copied
  if (size != 0) std::memcpy(copy->bits.get(), buffer_->bits.get(), size);
  buffer_ = std::move(copy);
}

// The row has to be below the height, as it goes straight into the address. The pointer is for use
// at once: a copy of the bitmap made later shares the buffer it points into.
uint8_t* Bitmap::GetScanlineForWrite(uint32_t y) {
  if (IsStreamed()) throw std::logic_error("the rows of a streamed bitmap cannot be written");
  MakeBufferUnique();
  return buffer_->bits.get() + buffer_->scanlineSize * y;
}

void Bitmap::SetPixel(uint32_t y, uint32_t x, BitmapColor color) {
  uint8_t* row = GetScanlineForWrite(y);
  switch (buffer_->bitCount) {
    case 1:
    case 2:
    case 4: {
      const unsigned bits = buffer_->bitCount;
      const unsigned perByte = 8 / bits;
      // Pixels fill a byte from its high end. At 2 bits, x = 2 is the third of four: shift 8 - 2 *
      // 3 = 2 and mask 0x0C.
      const unsigned shift = 8 - bits * (x % perByte + 1);
      const unsigned mask = ((1u << bits) - 1) << shift;
      uint8_t& byte = row[x / perByte];
      // Keeps the neighbouring pixels, and the mask cuts off index bits beyond the depth.
      byte = static_cast<uint8_t>((byte & ~mask) | ((color.GetIndex() << shift) & mask));
      break;
    }
    case 8:
      row[x] = color.GetIndex();
      break;
    case 16: {
      // Packs 5 bits of red, 6 of green and 5 of blue, low byte first. Red 255, green 128, blue 0
      // give 0xFC00, stored as 00 FC.
      const unsigned word =
          ((color.GetRed() >> 3) << 11) | ((color.GetGreen() >> 2) << 5) | (color.GetBlue() >> 3);
      row[2 * size_t{x}] = static_cast<uint8_t>(word);
      row[2 * size_t{x} + 1] = static_cast<uint8_t>(word >> 8);
      break;
    }
    default: {
      // True colour is stored blue, green, red. At 32 bits the fourth byte is left as it was.
      uint8_t* pixel = row + (buffer_->bitCount / 8) * size_t{x};
      pixel[0] = color.GetBlue();
      pixel[1] = color.GetGreen();
      pixel[2] = color.GetRed();
      break;
    }
  }
}

BitmapColor Bitmap::GetPixel(uint32_t y, uint32_t x) const noexcept {
  // Opens an access for a single pixel; a loop does better to keep one open, as Convert does. On a
  // streamed bitmap this moves the window, so earlier rows can be lost.
  BitmapReadAccess access(buffer_);
  return access.GetPixel(static_cast<int32_t>(y), static_cast<int32_t>(x));
}

bool Bitmap::Convert(BmpConversion conversion) noexcept {
  if (IsEmpty() || IsStreamed()) return false;
  switch (conversion) {
    case BmpConversion::None:
      return true;
    case BmpConversion::N8BitColors: {
      const uint16_t bitCount = buffer_->bitCount;
      if (bitCount == 8) return true;
      if (bitCount > 8) return false;  // reducing colours is not offered here
      try {
        // The indices keep their values and only get wider, so the old palette still fits: a 4-bit
        // pixel of index 9 becomes a byte of 9.
        Bitmap converted(buffer_->width, buffer_->height, 8, buffer_->palette);
        // Holds its own share of the old buffer, which therefore outlives the assignment to *this
        // below.
        const BitmapReadAccess source(buffer_);
        for (uint32_t y = 0; y < buffer_->height; ++y) {
          uint8_t* row = converted.buffer_->bits.get() + converted.buffer_->scanlineSize * y;
          for (uint32_t x = 0; x < buffer_->width; ++x)
            row[x] = source.GetPixel(static_cast<int32_t>(y), static_cast<int32_t>(x)).GetIndex();
        }
        *this = std::move(converted);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }
  }
  return false;
}

// Null means an empty bitmap or no memory. The caller owns the access and gives it back through
// ReleaseAccess.
BitmapReadAccess* Bitmap::AcquireReadAccess() noexcept {
  if (IsEmpty()) return nullptr;
  return new (std::nothrow) BitmapReadAccess(buffer_);
}

void Bitmap::ReleaseAccess(BitmapReadAccess* access) noexcept {
  delete access;
}

// Needs a buffer that is not null. The raw pointers kept here stay good because the access shares
// the buffer, and a write to the bitmap then works on a copy. For a stream, bits_ is the row of
// zeros, and the real rows come through window_.
BitmapReadAccess::BitmapReadAccess(std::shared_ptr<const BitmapBuffer> buffer) noexcept
    : buffer_(std::move(buffer)),
      bits_(buffer_->stream ? buffer_->stream->ZeroRow() : buffer_->bits.get()),
      scanlineSize_(buffer_->scanlineSize),
      palette_(buffer_->palette.data()),
      width_(buffer_->width),
      height_(buffer_->height),
      bitCount_(buffer_->bitCount),
      paletteCount_(static_cast<uint16_t>(buffer_->palette.size())),
      window_(buffer_->stream ? &buffer_->stream->window : nullptr) {
  buffer_->openAccesses.fetch_add(1);
}

// Answers the bytes from row y to the end of the window, so several rows can be used at once: with
// rows 32 to 63 in the window, y = 40 gives 24 rows. They last until a later band is taken. An
// empty span means a row already passed, out of range or lost to a failure.
std::span<const uint8_t> BitmapReadAccess::StreamTo(int32_t y) const noexcept {
  BitmapStream& stream = *buffer_->stream;
  if (y < 0 || !stream.ReachRow(static_cast<uint32_t>(y))) return {};
  const uint32_t inWindow = static_cast<uint32_t>(y) - window_->first;
  return {window_->rows + scanlineSize_ * inWindow, scanlineSize_ * (window_->count - inWindow)};
}

BitmapColor BitmapReadAccess::GetStreamedPixel(int32_t y, int32_t x) const noexcept {
  // The pointer is already at row y, so the readers below are given a stride of 0 and asked for
  // row 0.
  const uint8_t* row = GetScanline(y);
  if (row == nullptr || x < 0 || static_cast<uint32_t>(x) >= width_) return BitmapColor();
  switch (bitCount_) {
    case 1:
      return BitmapPixelReader<1>(row, 0).GetPixel(0, x);
    case 2:
      return BitmapPixelReader<2>(row, 0).GetPixel(0, x);
    case 4:
      return BitmapPixelReader<4>(row, 0).GetPixel(0, x);
    case 8:
      return BitmapPixelReader<8>(row, 0).GetPixel(0, x);
    case 16:
      return BitmapPixelReader<16>(row, 0).GetPixel(0, x);
    case 24:
      return BitmapPixelReader<24>(row, 0).GetPixel(0, x);
    default:
      return BitmapPixelReader<32>(row, 0).GetPixel(0, x);
  }
}

BitmapReadAccess::~BitmapReadAccess() {
  buffer_->openAccesses.fetch_sub(1);
}

BitmapEx::BitmapEx(Bitmap bitmap, Bitmap alpha)
    : bitmap_(std::move(bitmap)), alpha_(std::move(alpha)) {
  // An empty mask means the bitmap has no opacity, and its size is then not compared.
  if (alpha_.IsEmpty()) return;
  if (alpha_.GetBitCount() != 8 || alpha_.GetWidth() != bitmap_.GetWidth() ||
      alpha_.GetHeight() != bitmap_.GetHeight())
    throw std::invalid_argument("alpha mask must be an 8-bit bitmap of the bitmap's size");
}

Bitmap BitmapEx::GetBitmap(const Color* background) const noexcept {
  // Bitmaps of 8 bits or fewer come back unblended even with a mask, because mixed colours would
  // not fit their palette.
  if (background == nullptr || !HasAlpha() || bitmap_.GetBitCount() <= 8) return bitmap_;
  try {
    Bitmap blended(bitmap_.GetWidth(), bitmap_.GetHeight(), 24);
    for (uint32_t y = 0; y < bitmap_.GetHeight(); ++y) {
      const uint8_t* opacity = alpha_.GetScanline(y);
      for (uint32_t x = 0; x < bitmap_.GetWidth(); ++x) {
        const BitmapColor pixel = bitmap_.GetPixel(y, x);
        const unsigned a = opacity[x];
        auto mix = [a](unsigned front, unsigned back) {
          // Adding 127 rounds to the nearest value. Front 200 over back 100 at opacity 128 is
          // (25600 + 12700 + 127) / 255 = 150; opacity 255 gives exactly the front and 0 exactly
          // the back.
          return static_cast<uint8_t>((front * a + back * (255 - a) + 127) / 255);
        };
        blended.SetPixel(y, x,
                         BitmapColor(mix(pixel.GetRed(), background->GetRed()),
                                     mix(pixel.GetGreen(), background->GetGreen()),
                                     mix(pixel.GetBlue(), background->GetBlue())));
      }
    }
    return blended;
  } catch (const std::exception&) {
    return Bitmap();
  }
}

// Does not scale: a size of 0 x 0 or the picture's own gets the picture, and any other an empty
// BitmapEx, which the caller has to check for.
BitmapEx Graphic::GetBitmapEx(const GraphicConversionParameters& parameters) const noexcept {
  const Size requested = parameters.GetSizePixel();
  if (requested == Size(0, 0) || requested == bitmapEx_.GetSizePixel()) return bitmapEx_;
  return BitmapEx();
}
