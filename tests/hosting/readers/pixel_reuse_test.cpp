// Pixel memory kept for the next bitmap of a thread (PixelMemoryReuse): the readers that take it
// uncleared write every byte of it, and no block outlives a reservation of another thread, nor a
// picture larger than it (ThreadSanitizer runs these).
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "readers/picture_reader.h"
#include "support/fixtures.h"
#include "support/picture_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Blocks of at least 4 MiB are kept.
constexpr size_t kKeptSize = size_t{4} << 20;

Bitmap BitmapOf(const Graphic& graphic) {
  return graphic.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false))
      .GetBitmap(nullptr);
}

// Every byte of the pixel memory, the bits past packed rows' last pixels included.
Bytes PixelBytes(const Bitmap& bitmap) {
  return Bytes(bitmap.GetScanline(0), bitmap.GetScanline(0) + bitmap.GetSizeBytes());
}

// A freed bitmap of `size` bytes of 0xFF on this thread, which keeps it: where it was.
const uint8_t* LeaveJunk(size_t size) {
  Bitmap junk(static_cast<uint32_t>(size), 1, 8, {}, Bitmap::Uncleared());
  uint8_t* bits = junk.GetScanlineForWrite(0);
  std::memset(bits, 0xFF, size);
  return bits;
}

Bytes Pnm(const std::string& header, size_t size) {
  Bytes bytes = BytesOf(header);
  const Bytes noise = NoiseBytes(size, 7);
  bytes.insert(bytes.end(), noise.begin(), noise.end());
  return bytes;
}

// Pictures whose first bitmap is a little over 4 MiB, of every kind of reader that takes
// uncleared memory, with rows that end inside a byte where the bit count packs pixels.
struct Case {
  const char* name;
  Bytes file;
};
std::vector<Case> Cases() {
  PngPicture interlaced = PalettePng(4097, 2048, 4, 16);
  interlaced.interlaced = true;
  PngPicture interlacedBits = GreyPng(8193, 4096, 1);
  interlacedBits.interlaced = true;
  return {
      {"4-bit palette PNG, 4097 wide", EncodePng(PalettePng(4097, 2048, 4, 16))},
      {"4-bit palette PNG, interlaced", EncodePng(interlaced)},
      {"1-bit grey PNG, 8193 wide", EncodePng(GreyPng(8193, 4096, 1))},
      {"1-bit grey PNG, interlaced", EncodePng(interlacedBits)},
      {"8-bit grey PNG", EncodePng(GreyPng(2049, 2048, 8))},
      {"grey and alpha PNG", EncodePng(ColourPng(2049, 2048, PNG_COLOR_TYPE_GRAY_ALPHA, 8))},
      {"colour PNG", EncodePng(ColourPng(1201, 1200, PNG_COLOR_TYPE_RGB, 8))},
      {"colour and alpha PNG", EncodePng(ColourPng(1025, 1025, PNG_COLOR_TYPE_RGB_ALPHA, 8))},
      {"P4, 8193 wide", Pnm("P4 8193 4096\n", size_t{1025} * 4096)},
      {"P5", Pnm("P5 2049 2048 255\n", size_t{2049} * 2048)},
      {"P6", Pnm("P6 1201 1200 255\n", size_t{3} * 1201 * 1200)},
      {"grey JPEG", EncodeJpeg(2049, 2048, 1, NoiseBytes(size_t{2049} * 2048, 3))},
      {"colour JPEG", EncodeJpeg(1201, 1200, 3, SmoothRgb(1201, 1200))},
  };
}

// A read into the memory of a bitmap of junk gives the bytes of a read into new memory.
TEST(PixelMemoryReuse, ReadersWriteEveryByteOfTheMemoryTheyReuse) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Bitmap fresh = BitmapOf(ReadPictureFromMemory(c.file));
    ASSERT_GE(fresh.GetSizeBytes(), kKeptSize);
    const PixelMemoryReuse reuse;
    const uint8_t* junk = LeaveJunk(fresh.GetSizeBytes());
    const Bitmap reused = BitmapOf(ReadPictureFromMemory(c.file));
    EXPECT_EQ(reused.GetScanline(0), junk);  // the junk's memory, so the check means something
    EXPECT_EQ(reused.GetPalette(), fresh.GetPalette());
    EXPECT_TRUE(PixelBytes(reused) == PixelBytes(fresh));
  }
}

TEST(PixelMemoryReuse, ABitmapMadeClearIsClearInReusedMemory) {
  const PixelMemoryReuse reuse;
  const uint8_t* junk = LeaveJunk(kKeptSize);
  const Bitmap bitmap(2048, 2048, 8);
  EXPECT_EQ(bitmap.GetScanline(0), junk);
  const Bytes bytes = PixelBytes(bitmap);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; }));
}

// Runs `between` on this thread while another thread keeps a block, and tells whether the block
// was still kept after it.
template <typename Between>
bool KeptAcross(Between between) {
  std::mutex mutex;
  std::condition_variable changed;
  int stage = 0;
  std::thread keeper([&] {
    const PixelMemoryReuse reuse;
    LeaveJunk(kKeptSize);
    std::unique_lock lock(mutex);
    stage = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return stage == 2; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stage == 1; });
  }
  between();
  const bool kept = KeptPixelMemoryBytes() >= kKeptSize;
  {
    const std::lock_guard lock(mutex);
    stage = 2;
    changed.notify_all();
  }
  keeper.join();
  return kept;
}

TEST(KeptBlocks, AreLetGoWhenAnotherThreadIsGrantedMemoryOrMakesANewBitmap) {
  EXPECT_TRUE(KeptAcross([] {}));
  EXPECT_FALSE(KeptAcross([] { ReleaseKeptPixelMemory(uint64_t{1} << 40); }));
  // A picture read on another thread reserves its memory first.
  const Bytes small = EncodePng(GreyPng(16, 16, 8));
  EXPECT_FALSE(KeptAcross([&] { ReadPictureFromMemory(small); }));
  EXPECT_FALSE(KeptAcross([] { Bitmap(kKeptSize, 1, 8); }));
  EXPECT_EQ(KeptPixelMemoryBytes(), 0u);  // nor does a thread's block outlive its reuse
}

TEST(KeptBlocks, AThreadsOwnBlockStaysOnlyWithinWhatItReserved) {
  const PixelMemoryReuse reuse;
  LeaveJunk(kKeptSize);
  ReleaseKeptPixelMemory(kKeptSize);
  EXPECT_GE(KeptPixelMemoryBytes(), kKeptSize);
  ReleaseKeptPixelMemory(kKeptSize / 2);
  EXPECT_EQ(KeptPixelMemoryBytes(), 0u);
  // A larger bitmap than the block holds is made anew, and the block let go first.
  LeaveJunk(kKeptSize);
  const Bitmap larger(2 * kKeptSize, 1, 8);
  EXPECT_EQ(KeptPixelMemoryBytes(), 0u);
}

TEST(KeptBlocks, NoneWithoutAReuseOnTheThreadNorSmallOnes) {
  LeaveJunk(kKeptSize);
  EXPECT_EQ(KeptPixelMemoryBytes(), 0u);
  const PixelMemoryReuse reuse;
  LeaveJunk(kKeptSize / 2);
  EXPECT_EQ(KeptPixelMemoryBytes(), 0u);
}

}  // namespace
