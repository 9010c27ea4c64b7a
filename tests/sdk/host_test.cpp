// The host layer's promises that the filter and the exporter rely on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "host/component.h"
#include "host/imaging.h"
#include "host/status_indicator.h"
#include "host/stream.h"
#include "support/fixtures.h"

namespace {

// The expected bytes show both orders: the first integer goes out low byte first, the stream's
// order before one is chosen, and the second goes out high byte first. The order takes effect for
// later insertions only and leaves bytes already inserted alone.
TEST(Stream, WritesIntegersInTheChosenByteOrderAndChains) {
  MemoryBackend memory;
  {
    OzStream stream(memory, 3);  // smaller than one integer: insertions straddle flushes
    stream << uint32_t{0x01020304};
    stream.SetNumberFormatInt(kNumberFormatIntBigEndian);
    stream << uint32_t{0x01020304} << uint8_t{0xAA};
    EXPECT_EQ(stream.GetNumberFormatInt(), kNumberFormatIntBigEndian);
    // Asked before Flush, so Tell has to count the bytes inserted, 4 + 4 + 1, wherever they are by
    // then.
    EXPECT_EQ(stream.Tell(), 9u);
    EXPECT_TRUE(stream.Flush());
  }
  EXPECT_EQ(memory.Bytes(), (std::vector<uint8_t>{4, 3, 2, 1, 1, 2, 3, 4, 0xAA}));
}

// On Linux, opening /dev/full succeeds and each write to it fails with ENOSPC. A hundred bytes
// overrun the 16-byte buffer several times, so the error has to show up during the insertions,
// before Flush is called.
TEST(Stream, ErrorIsStickyAndLaterBytesAreDropped) {
  const int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  FileDescriptorBackend backend(fd);
  OzStream stream(backend, 16);
  for (int i = 0; i < 100; ++i) stream << uint8_t(i);
  EXPECT_EQ(stream.GetError(), ENOSPC);
  EXPECT_FALSE(stream.Flush());
  // Asked twice because a failed Flush must not clear the error and let the next one report
  // success.
  EXPECT_FALSE(stream.Flush());
  close(fd);
}

TEST(Stream, FileDescriptorBackendWritesEverything) {
  const std::string path = TempPath("stream.bin");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> expected;
  {
    FileDescriptorBackend backend(fd);
    OzStream stream(backend, 1000);
    // The values i * 7 mod 256 repeat every 256 bytes, and 1000 is not a multiple of 256, so
    // neighbouring buffers start at different points of the pattern. A buffer lost, doubled or
    // swapped with its neighbour would make the file differ.
    for (int i = 0; i < 100000; ++i) {
      stream << uint8_t(i * 7);
      expected.push_back(uint8_t(i * 7));
    }
    EXPECT_TRUE(stream.Flush());
  }
  // The test opened the descriptor and closes it itself, after the block above has ended the
  // stream and the backend that use it.
  close(fd);
  EXPECT_EQ(ReadFile(path), expected);
  unlink(path.c_str());
}

// Takes `capacity` bytes, then fails every write as a full disk does; counts its calls.
class FullDiskBackend final : public StreamBackend {
 public:
  explicit FullDiskBackend(size_t capacity) : capacity_(capacity) {}
  int Write(const uint8_t* data, size_t size) noexcept override {
    // Counted before the size check, so refused writes count too; the sticky-error test needs this
    // to see whether a failed stream tries the backend again.
    ++calls;
    // A write is taken whole or refused whole. Since Write only appends what fits, bytes.size()
    // stays at or below capacity_ and the unsigned subtraction cannot wrap.
    if (size > capacity_ - bytes.size()) return ENOSPC;
    bytes.insert(bytes.end(), data, data + size);
    return 0;
  }
  std::vector<uint8_t> bytes;
  int calls = 0;

 private:
  size_t capacity_;
};

// Values count up from `first` and wrap after 255. The bulk-write test uses 0 to at most 15 for
// its head and 100 to at most 199 for its bulk, so misplaced bytes can be told apart.
std::vector<uint8_t> Numbered(size_t count, uint8_t first) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// A bulk write is the same bytes and the same Tell as single insertions, wherever it starts in
// the buffer and however far past its end it reaches.
TEST(Stream, BulkWriteMatchesSingleInsertionsAtBufferEdges) {
  constexpr size_t kBuffer = 16;
  // The buffer starts empty, with one byte, with one byte of room, and exactly full; the room left
  // is 16, 15, 1 and 0.
  for (size_t before : {size_t{0}, size_t{1}, kBuffer - 1, kBuffer}) {
    const size_t room = kBuffer - before;
    // Sizes fall just below, at and just above the room left, then around one buffer and past two.
    // Subtracting (room > 0) instead of 1 keeps the size at 0 when there is no room, where size_t
    // would wrap to a huge count.
    for (size_t size : {size_t{0}, size_t{1}, room - (room > 0), room, room + 1, kBuffer,
                        kBuffer + 1, 2 * kBuffer + 3, size_t{100}}) {
      const std::vector<uint8_t> head = Numbered(before, 0), bulk = Numbered(size, 100);
      MemoryBackend single, bulkBackend;
      OzStream one(single, kBuffer), many(bulkBackend, kBuffer);
      for (uint8_t b : head) {
        one << b;
        many << b;
      }
      for (uint8_t b : bulk) one << b;
      many.Write(bulk.data(), bulk.size());
      // One more byte after the bulk write shows that it left the buffer position right, which
      // comparing the bulk bytes alone could miss.
      one << uint8_t{7};
      many << uint8_t{7};
      EXPECT_EQ(many.Tell(), one.Tell()) << before << " then " << size;
      EXPECT_TRUE(one.Flush());
      EXPECT_TRUE(many.Flush());
      EXPECT_EQ(bulkBackend.Bytes(), single.Bytes()) << before << " then " << size;
    }
  }
}

TEST(Stream, ErrorStaysStickyThroughBulkWrites) {
  // Capacity 20 with a 16-byte buffer: the first 16 bytes are taken and leave room for 4, so the
  // next handover is refused whole and the backend ends with 16 bytes, not 20.
  FullDiskBackend backend(20);
  OzStream stream(backend, 16);
  const std::vector<uint8_t> bytes = Numbered(100, 0);
  stream.Write(bytes.data(), bytes.size());  // a buffer's worth is taken, the rest is not
  EXPECT_EQ(stream.GetError(), ENOSPC);
  const int callsAtTheError = backend.calls;
  stream.Write(bytes.data(), 5);
  stream.Write(bytes.data(), bytes.size());
  stream << uint8_t{1};
  EXPECT_FALSE(stream.Flush());
  EXPECT_EQ(stream.GetError(), ENOSPC);
  EXPECT_EQ(backend.calls, callsAtTheError);  // nothing more reaches the backend
  EXPECT_EQ(backend.bytes, Numbered(16, 0));
  // The sum is 100 + 5 + 100 + 1.
  EXPECT_EQ(stream.Tell(), 206u);  // every byte counts, dropped or not
}

TEST(Stream, ReserveHandsOutBufferSpaceThatCommitInserts) {
  MemoryBackend memory;
  OzStream stream(memory, 16);
  EXPECT_EQ(stream.BufferSize(), 16u);
  EXPECT_EQ(stream.Reserve(17), nullptr);  // more than the buffer holds: nothing happens
  uint8_t* space = stream.Reserve(16);
  ASSERT_NE(space, nullptr);
  std::memset(space, 0xAA, 16);
  // Committing less than was reserved is allowed: only the first 10 of the 16 bytes filled count,
  // and the next Reserve hands out the other six again.
  stream.Commit(10);
  EXPECT_TRUE(memory.Bytes().empty());
  space = stream.Reserve(6);  // fits after the ten: nothing is handed on yet
  ASSERT_NE(space, nullptr);
  std::memset(space, 0xBB, 6);
  stream.Commit(2);
  EXPECT_TRUE(memory.Bytes().empty());
  // 12 bytes held and 5 wanted make 17, one more than the buffer, whereas the 10 + 6 before filled
  // it exactly.
  space = stream.Reserve(5);  // does not fit: the twelve bytes go first
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(memory.Bytes().size(), 12u);
  std::memset(space, 0xCC, 5);
  stream.Commit(5);
  stream.Commit(0);
  stream << uint8_t{0xDD};
  EXPECT_EQ(stream.Tell(), 18u);
  EXPECT_TRUE(stream.Flush());
  std::vector<uint8_t> expected(10, 0xAA);
  expected.insert(expected.end(), {0xBB, 0xBB, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xDD});
  EXPECT_EQ(memory.Bytes(), expected);
}

TEST(Bitmap, StoresEveryBitCountAndReadsBackThroughAnAccess) {
  for (uint16_t bits : {1, 2, 4, 8}) {
    const unsigned colours = 1u << bits;
    const Bitmap bitmap = PaletteBitmap(
        13, 3, bits, colours, [&](uint32_t y, uint32_t x) { return (x * 5 + y) % colours; });
    BitmapReadAccess* access = const_cast<Bitmap&>(bitmap).AcquireReadAccess();
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->GetPaletteEntryCount(), colours);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 13; ++x)
        EXPECT_EQ(access->GetPixel(y, x).GetIndex(), (x * 5 + y) % colours) << bits;
    const_cast<Bitmap&>(bitmap).ReleaseAccess(access);
  }
  // 16 bits are checked apart below, because that format drops low bits and cannot give back
  // arbitrary colours.
  for (uint16_t bits : {24, 32}) {
    const Bitmap bitmap = ColourBitmap(5, 2, bits, [](uint32_t y, uint32_t x) {
      return BitmapColor(uint8_t(x), uint8_t(y), uint8_t(x + y + 100));
    });
    EXPECT_EQ(bitmap.GetPixel(1, 4), BitmapColor(4, 1, 105));
  }
  // 16 bits hold 5:6:5; channels widen back by repeating their top bits.
  const Bitmap rgb565 =
      ColourBitmap(1, 1, 16, [](auto, auto) { return BitmapColor(255, 0x84, 8); });
  EXPECT_EQ(rgb565.GetPixel(0, 0), BitmapColor(255, 0x86, 8));
}

// The reader's bytes for a stretch of a row are the bytes of GetPixel's values, at any start and
// length, on the last row as on the others.
template <uint16_t BitCount>
void CheckPixelBytes(const Bitmap& bitmap) {
  // The access is taken on a copy because AcquireReadAccess needs a bitmap that is not const.
  Bitmap reading = bitmap;
  BitmapReadAccess* access = reading.AcquireReadAccess();
  ASSERT_NE(access, nullptr);
  const BitmapPixelReader<BitCount> reader = access->GetPixelReader<BitCount>();
  const uint32_t width = bitmap.GetWidth();
  for (int32_t y = 0; y < static_cast<int32_t>(bitmap.GetHeight()); ++y) {
    for (uint32_t x : {0u, 1u, 7u, 8u, 9u, 20u}) {
      // The last count runs to the end of the row. The subtraction is unsigned and the starts go
      // up to 20, so the bitmap must be at least 22 pixels wide for each stretch to stay in the
      // row; the callers pass 37, giving counts from 37 down to 17.
      for (uint32_t count : {0u, 1u, 2u, width - x}) {
        std::vector<uint8_t> expected;
        for (uint32_t i = 0; i < count; ++i) {
          const BitmapColor pixel = access->GetPixel(y, static_cast<int32_t>(x + i));
          // Palette depths give one index byte per pixel, the others three bytes in the order
          // blue, green, red.
          if (BitCount <= 8) {
            expected.push_back(pixel.GetIndex());
          } else {
            expected.insert(expected.end(), {pixel.GetBlue(), pixel.GetGreen(), pixel.GetRed()});
          }
        }
        // Eight guard bytes of 0x5A follow the expected length and must survive the call; with a
        // count of 0 they are the whole buffer.
        std::vector<uint8_t> bytes(expected.size() + 8, 0x5A);
        reader.GetPixelBytes(y, static_cast<int32_t>(x), count, bytes.data());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()))
            << BitCount << " bits, row " << y << ", " << count << " from " << x;
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + expected.size(), bytes.end()),
                  std::vector<uint8_t>(8, 0x5A))
            << BitCount << " bits: written past the stretch";
      }
    }
  }
  reading.ReleaseAccess(access);
}

TEST(Bitmap, PixelBytesAreTheBytesOfGetPixel) {
  // The x >> 2 term breaks the short period. At 1 bit, row 0 starts 0 1 0 1 1 0 1 0 instead of
  // alternating throughout, so a stretch read from a wrong even offset does not match by chance.
  auto index = [](uint32_t y, uint32_t x) { return x * 7 + y * 3 + (x >> 2); };
  auto colour = [](uint32_t y, uint32_t x) {
    return BitmapColor(uint8_t(x * 9 + y), uint8_t(x ^ 0x5A), uint8_t(200 - x - y));
  };
  CheckPixelBytes<1>(PaletteBitmap(37, 3, 1, 2, [&](auto y, auto x) { return index(y, x) % 2; }));
  CheckPixelBytes<2>(PaletteBitmap(37, 3, 2, 4, [&](auto y, auto x) { return index(y, x) % 4; }));
  CheckPixelBytes<4>(PaletteBitmap(37, 3, 4, 16, [&](auto y, auto x) { return index(y, x) % 16; }));
  CheckPixelBytes<8>(PaletteBitmap(37, 3, 8, 256, index));
  CheckPixelBytes<16>(ColourBitmap(37, 3, 16, colour));
  CheckPixelBytes<24>(ColourBitmap(37, 3, 24, colour));
  CheckPixelBytes<32>(ColourBitmap(37, 3, 32, colour));
}

// Copying is copy-on-write: SetPixel must give the copy its own pixels first, or the write would
// show in the original.
TEST(Bitmap, CopiesSharePixelsUntilOneIsWritten) {
  Bitmap original = AsymmetricPicture(24);
  Bitmap copy = original;
  EXPECT_TRUE(copy.SharesPixelsWith(original));
  copy.SetPixel(0, 0, BitmapColor(1, 2, 3));
  EXPECT_FALSE(copy.SharesPixelsWith(original));
  EXPECT_EQ(original.GetPixel(0, 0), BitmapColor(200, 150, 100));
}

TEST(Bitmap, ConvertTurnsPaletteBitmapsInto8BitsWithTheSameIndices) {
  for (uint16_t bits : {1, 2, 4}) {
    const unsigned colours = 1u << bits;
    const Bitmap original = PaletteBitmap(
        9, 2, bits, colours, [&](uint32_t y, uint32_t x) { return (x + y) % colours; });
    Bitmap converted = original;
    ASSERT_TRUE(converted.Convert(BmpConversion::N8BitColors));
    EXPECT_EQ(converted.GetBitCount(), 8);
    EXPECT_EQ(converted.GetPalette(), original.GetPalette());
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 9; ++x) EXPECT_EQ(converted.GetPixel(y, x), original.GetPixel(y, x));
    // The converted bitmap began as a copy sharing these pixels, so this checks that Convert left
    // the original alone.
    EXPECT_EQ(original.GetBitCount(), bits);
  }
  // Convert answers false, without throwing, for a bitmap with no palette to keep and for an empty
  // one.
  Bitmap trueColour = AsymmetricPicture(24);
  EXPECT_FALSE(trueColour.Convert(BmpConversion::N8BitColors));
  Bitmap empty;
  EXPECT_FALSE(empty.Convert(BmpConversion::N8BitColors));
}

TEST(Bitmap, RefusesShapesItCannotHold) {
  // The four refusals are a bit count of 3, three palette entries where 1 bit can index two, a
  // palette on a 24-bit bitmap, and a width one past the limit.
  EXPECT_THROW(Bitmap(1, 1, 3), std::invalid_argument);
  EXPECT_THROW(Bitmap(1, 1, 1, BitmapPalette(3)), std::invalid_argument);
  EXPECT_THROW(Bitmap(1, 1, 24, BitmapPalette(1)), std::invalid_argument);
  EXPECT_THROW(Bitmap(Bitmap::kMaxDimension + 1, 1, 8), std::invalid_argument);
}

TEST(Bitmap, EmptyBitmapGivesNoAccess) {
  Bitmap empty;
  EXPECT_EQ(empty.AcquireReadAccess(), nullptr);
  EXPECT_EQ(empty.GetBitCount(), 0);
  // A bitmap without pixels but with a bit count still gives an access, unlike a
  // default-constructed one. It counts as open until it is released.
  Bitmap zeroWidth(0, 4, 24);
  BitmapReadAccess* access = zeroWidth.AcquireReadAccess();
  ASSERT_NE(access, nullptr);
  EXPECT_EQ(access->Width(), 0u);
  EXPECT_EQ(zeroWidth.GetOpenAccessCount(), 1u);
  zeroWidth.ReleaseAccess(access);
  EXPECT_EQ(zeroWidth.GetOpenAccessCount(), 0u);
}

TEST(Graphic, GivesItsBitmapAtItsOwnSizeOnly) {
  const Bitmap bitmap = AsymmetricPicture(8);
  const Graphic graphic(bitmap);
  // Size(0, 0) asks for the picture's own size and must be answered with the same shared pixels; a
  // request for 3 x 3 is answered with an empty result, not a scaled one.
  const GraphicConversionParameters own(Size(0, 0), false, false, false);
  EXPECT_TRUE(graphic.GetBitmapEx(own).GetBitmap().SharesPixelsWith(bitmap));
  const GraphicConversionParameters scaled(Size(3, 3), false, false, false);
  EXPECT_TRUE(graphic.GetBitmapEx(scaled).IsEmpty());
}

TEST(BitmapEx, BlendsOverABackgroundOnlyWhenAskedTo) {
  const Bitmap bitmap = ColourBitmap(2, 1, 32, [](auto, auto) { return BitmapColor(200, 100, 0); });
  Bitmap alpha(2, 1, 8);
  // SetPixel takes the row first, so these are the two pixels of one row: alpha 255 keeps the
  // bitmap's colour and alpha 0 gives way to the background.
  alpha.SetPixel(0, 0, BitmapColor(255));
  alpha.SetPixel(0, 1, BitmapColor(0));
  const BitmapEx bitmapEx(bitmap, alpha);
  EXPECT_TRUE(bitmapEx.GetBitmap(nullptr).SharesPixelsWith(bitmap));
  const Color white(255, 255, 255);
  const Bitmap blended = bitmapEx.GetBitmap(&white);
  EXPECT_EQ(blended.GetPixel(0, 0), BitmapColor(200, 100, 0));
  EXPECT_EQ(blended.GetPixel(0, 1), BitmapColor(255, 255, 255));
  // The alpha bitmap must match the picture's size; here it is 3 wide against 2.
  EXPECT_THROW(BitmapEx(bitmap, Bitmap(3, 1, 8)), std::invalid_argument);
}

TEST(Reference, CountsAcquireAndRelease) {
  int alive = 0;
  {
    Reference<XStatusIndicator> a(new LifetimeIndicator(alive));
    Reference<XStatusIndicator> b = a;
    Reference<XStatusIndicator> c;
    c = b;
    const Reference<XStatusIndicator>& self = c;
    c = self;  // self-assignment keeps the reference
    b.clear();
    // After b lets go, a and c still hold the object. The move then hands a's reference to `moved`
    // and leaves a empty, so the object dies when c and `moved` go out of scope.
    EXPECT_EQ(alive, 1);
    Reference<XStatusIndicator> moved = std::move(a);
    EXPECT_FALSE(a.is());
    EXPECT_TRUE(moved.is());
  }
  EXPECT_EQ(alive, 0);
}

TEST(HostString, EmptyStringNeedsNoAllocation) {
  // Both pointers start null because rtl_uString_new releases the string its argument already
  // holds.
  rtl_uString* first = nullptr;
  rtl_uString* second = nullptr;
  rtl_uString_new(&first);
  rtl_uString_new(&second);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->length, 0);
  EXPECT_EQ(first, second);
  rtl_uString_new(&first);  // releases what it held
  // After the third call each pointer still holds one reference, so one release for each balances
  // them, though both may point at the same string.
  rtl_uString_release(first);
  rtl_uString_release(second);
}

}  // namespace
