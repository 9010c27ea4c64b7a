// The host layer's promises that the filter and the exporter rely on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <stdexcept>

#include "host/imaging.h"
#include "host/progress.h"
#include "host/stream.h"
#include "tests/support/fixtures.h"

namespace {

// The integer comes out low byte first until the format is switched, so the same 0x01020304 gives
// 4, 3, 2, 1 and then 1, 2, 3, 4; the switch leaves bytes already inserted as they were. Tell is
// read before Flush and still gives 4 + 4 + 1 = 9, so the position counts what was inserted, not
// what was explicitly flushed.
TEST(Stream, WritesIntegersInTheChosenByteOrderAndChains) {
  MemoryBackend memory;
  {
    OzStream stream(memory, 3);  // smaller than one integer: insertions straddle flushes
    stream << uint32_t{0x01020304};
    stream.SetNumberFormatInt(kNumberFormatIntBigEndian);
    stream << uint32_t{0x01020304} << uint8_t{0xAA};
    EXPECT_EQ(stream.GetNumberFormatInt(), kNumberFormatIntBigEndian);
    EXPECT_EQ(stream.Tell(), 9u);
    EXPECT_TRUE(stream.Flush());
  }
  EXPECT_EQ(memory.Bytes(), (std::vector<uint8_t>{4, 3, 2, 1, 1, 2, 3, 4, 0xAA}));
}

// On Linux every write to /dev/full fails with ENOSPC. A hundred bytes overrun the 16-byte buffer,
// so the error already stands before the first Flush.
TEST(Stream, ErrorIsStickyAndLaterBytesAreDropped) {
  const int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  FileDescriptorBackend backend(fd);
  OzStream stream(backend, 16);
  for (int i = 0; i < 100; ++i) stream << uint8_t(i);
  EXPECT_EQ(stream.GetError(), ENOSPC);
  EXPECT_FALSE(stream.Flush());
  // Asked twice because reporting the failure must not clear it.
  EXPECT_FALSE(stream.Flush());
  close(fd);
}

// The descriptor stays the test's: it is closed here, after the stream and the backend are gone.
TEST(Stream, FileDescriptorBackendWritesEverything) {
  const std::string path = TempPath("stream.bin");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> expected;
  {
    FileDescriptorBackend backend(fd);
    OzStream stream(backend, 1000);
    for (int i = 0; i < 100000; ++i) {
      // The values repeat every 256 bytes and the buffer holds 1000, which is no multiple of 256,
      // so a buffer lost or written twice would shift the pattern as well as change the length.
      stream << uint8_t(i * 7);
      expected.push_back(uint8_t(i * 7));
    }
    EXPECT_TRUE(stream.Flush());
  }
  close(fd);
  EXPECT_EQ(ReadFile(path), expected);
  unlink(path.c_str());
}

// A row of 13 pixels takes 13, 26 or 52 bits at depths 1, 2 and 4, so it ends inside a byte and
// the packing of a partly filled byte is covered too.
TEST(Bitmap, StoresEveryBitCountAndReadsBackThroughAnAccess) {
  for (uint16_t bits : {1, 2, 4, 8}) {
    const unsigned colours = 1u << bits;
    const Bitmap bitmap = PaletteBitmap(
        13, 3, bits, colours, [&](uint32_t y, uint32_t x) { return (x * 5 + y) % colours; });
    // Acquiring needs a non-const bitmap, hence the cast; each access is paired with the
    // ReleaseAccess below.
    BitmapReadAccess* access = const_cast<Bitmap&>(bitmap).AcquireReadAccess();
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->GetPaletteEntryCount(), colours);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 13; ++x)
        EXPECT_EQ(access->GetPixel(y, x).GetIndex(), (x * 5 + y) % colours) << bits;
    const_cast<Bitmap&>(bitmap).ReleaseAccess(access);
  }
  for (uint16_t bits : {24, 32}) {
    const Bitmap bitmap = ColourBitmap(5, 2, bits, [](uint32_t y, uint32_t x) {
      return BitmapColor(uint8_t(x), uint8_t(y), uint8_t(x + y + 100));
    });
    EXPECT_EQ(bitmap.GetPixel(1, 4), BitmapColor(4, 1, 105));
  }
  // 16 bits hold 5:6:5; channels widen back by repeating their top bits.
  const Bitmap rgb565 =
      ColourBitmap(1, 1, 16, [](auto, auto) { return BitmapColor(255, 0x84, 8); });
  // Green 0x84 is 10000100; its top six bits, 100001, are kept, and repeating the leading 10 gives
  // 10000110, which is 0x86. Red 255 and blue 8 come back unchanged.
  EXPECT_EQ(rgb565.GetPixel(0, 0), BitmapColor(255, 0x86, 8));
}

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
    // The conversion starts on pixels shared with the original, so it has to detach first; the
    // original's bit count is checked again at the end of the loop.
    ASSERT_TRUE(converted.Convert(BmpConversion::N8BitColors));
    EXPECT_EQ(converted.GetBitCount(), 8);
    EXPECT_EQ(converted.GetPalette(), original.GetPalette());
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 9; ++x) EXPECT_EQ(converted.GetPixel(y, x), original.GetPixel(y, x));
    EXPECT_EQ(original.GetBitCount(), bits);
  }
  // Bitmaps without a palette to carry over, and empty ones, are refused by a false return, not by
  // an exception.
  Bitmap trueColour = AsymmetricPicture(24);
  EXPECT_FALSE(trueColour.Convert(BmpConversion::N8BitColors));
  Bitmap empty;
  EXPECT_FALSE(empty.Convert(BmpConversion::N8BitColors));
}

// In turn: a bit count that is not supported, three colours where 1 bit can index two, a palette
// on a true-colour bitmap, and a width one past the limit.
TEST(Bitmap, RefusesShapesItCannotHold) {
  EXPECT_THROW(Bitmap(1, 1, 3), std::invalid_argument);
  EXPECT_THROW(Bitmap(1, 1, 1, BitmapPalette(3)), std::invalid_argument);
  EXPECT_THROW(Bitmap(1, 1, 24, BitmapPalette(1)), std::invalid_argument);
  EXPECT_THROW(Bitmap(Bitmap::kMaxDimension + 1, 1, 8), std::invalid_argument);
}

TEST(Bitmap, EmptyBitmapGivesNoAccess) {
  Bitmap empty;
  EXPECT_EQ(empty.AcquireReadAccess(), nullptr);
  EXPECT_EQ(empty.GetBitCount(), 0);
  // Zero width is not the same as empty: the bitmap has a bit count and gives a real access, which
  // counts as open until it is released.
  Bitmap zeroWidth(0, 4, 24);
  BitmapReadAccess* access = zeroWidth.AcquireReadAccess();
  ASSERT_NE(access, nullptr);
  EXPECT_EQ(access->Width(), 0u);
  EXPECT_EQ(zeroWidth.GetOpenAccessCount(), 1u);
  zeroWidth.ReleaseAccess(access);
  EXPECT_EQ(zeroWidth.GetOpenAccessCount(), 0u);
}

// Size(0, 0) asks for the picture's own size and gets the very same pixels, not a copy; another
// size gives an empty result, which callers must check for.
TEST(Graphic, GivesItsBitmapAtItsOwnSizeOnly) {
  const Bitmap bitmap = AsymmetricPicture(8);
  const Graphic graphic(bitmap);
  const GraphicConversionParameters own(Size(0, 0), false, false, false);
  EXPECT_TRUE(graphic.GetBitmapEx(own).GetBitmap().SharesPixelsWith(bitmap));
  const GraphicConversionParameters scaled(Size(3, 3), false, false, false);
  EXPECT_TRUE(graphic.GetBitmapEx(scaled).IsEmpty());
}

// Alpha 255 keeps the pixel and 0 shows the background. Without a background the alpha is ignored
// and the bitmap is handed back with its pixels shared; an alpha of another size is refused at
// construction.
TEST(BitmapEx, BlendsOverABackgroundOnlyWhenAskedTo) {
  const Bitmap bitmap = ColourBitmap(2, 1, 32, [](auto, auto) { return BitmapColor(200, 100, 0); });
  Bitmap alpha(2, 1, 8);
  alpha.SetPixel(0, 0, BitmapColor(255));
  alpha.SetPixel(0, 1, BitmapColor(0));
  const BitmapEx bitmapEx(bitmap, alpha);
  EXPECT_TRUE(bitmapEx.GetBitmap(nullptr).SharesPixelsWith(bitmap));
  const Color white(255, 255, 255);
  const Bitmap blended = bitmapEx.GetBitmap(&white);
  EXPECT_EQ(blended.GetPixel(0, 0), BitmapColor(200, 100, 0));
  EXPECT_EQ(blended.GetPixel(0, 1), BitmapColor(255, 255, 255));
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
    // One object is still held by a and c, so dropping b must not destroy it.
    b.clear();
    EXPECT_EQ(alive, 1);
    // Moving empties a; c and moved then let go at the end of the scope, and only that brings
    // alive to 0.
    Reference<XStatusIndicator> moved = std::move(a);
    EXPECT_FALSE(a.is());
    EXPECT_TRUE(moved.is());
  }
  EXPECT_EQ(alive, 0);
}

TEST(HostString, EmptyStringNeedsNoAllocation) {
  // Both must start as null, since rtl_uString_new releases whatever the pointer already holds.
  rtl_uString* first = nullptr;
  rtl_uString* second = nullptr;
  rtl_uString_new(&first);
  rtl_uString_new(&second);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->length, 0);
  EXPECT_EQ(first, second);
  rtl_uString_new(&first);  // releases what it held
  rtl_uString_release(first);
  rtl_uString_release(second);
}

}  // namespace
