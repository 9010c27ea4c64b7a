// rasterimport's output machinery on its own: the conversions of rows into PNM samples on every
// path this processor has, and the sink, writing behind on its thread or not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pictures/pixel_rows.h"
#include "rasterimport/file_sink.h"
#include "support/fixtures.h"

namespace {

std::vector<uint8_t> Noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// Every width up to several blocks of every path, so that whole blocks and the pixels after the
// last one are all checked; rows end at the end of their buffer, where an overrun would show.
TEST(PixelRoutines, EveryPathGivesThePortableResult) {
  const PixelRoutines& portable = AvailablePixelRoutines().front();
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i)
    table[i] = PackedRgb(static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7 + 1),
                         static_cast<uint8_t>(255 - i));
  for (const PixelRoutines& routines : AvailablePixelRoutines()) {
    for (size_t width = 0; width <= 70; ++width) {
      SCOPED_TRACE(std::string(routines.name) + ", width " + std::to_string(width));
      const std::vector<uint8_t> bgr = Noise(3 * width, static_cast<unsigned>(width));
      std::vector<uint8_t> expected(3 * width), got(3 * width), inPlace = bgr;
      portable.swapRedAndBlue(bgr.data(), expected.data(), width);
      routines.swapRedAndBlue(bgr.data(), got.data(), width);
      routines.swapRedAndBlue(inPlace.data(), inPlace.data(), width);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(inPlace, expected);
      for (size_t x = 0; x < width; ++x) {
        EXPECT_EQ(expected[3 * x], bgr[3 * x + 2]);
        EXPECT_EQ(expected[3 * x + 2], bgr[3 * x]);
      }

      const std::vector<uint8_t> indices = Noise(width, static_cast<unsigned>(width + 99));
      std::vector<uint8_t> rgb(3 * width);
      routines.indicesToRgb(indices.data(), rgb.data(), width, table);
      for (size_t x = 0; x < width; ++x) {
        const uint32_t entry = table[indices[x]];
        ASSERT_EQ(rgb[3 * x], static_cast<uint8_t>(entry)) << "pixel " << x;
        ASSERT_EQ(rgb[3 * x + 1], static_cast<uint8_t>(entry >> 8)) << "pixel " << x;
        ASSERT_EQ(rgb[3 * x + 2], static_cast<uint8_t>(entry >> 16)) << "pixel " << x;
      }
    }
  }
}

// Pieces of every kind (reserved and committed, small and larger than a buffer) make the file
// byte for byte, with a thread writing behind or without.
TEST(FileSink, WritesEveryPieceInOrder) {
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "writing behind" : "writing in turn");
    const std::string path = TempPath("sink");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> expected;
    {
      FileSink sink(fd, behind);
      std::mt19937 random(7);
      for (int piece = 0; piece < 300; ++piece) {
        const size_t size = piece % 50 == 49   ? FileSink::kBufferSize + 3
                            : piece % 50 == 24 ? FileSink::kMostReserved
                                               : random() % 40000;
        const std::vector<uint8_t> bytes = Noise(size, static_cast<unsigned>(piece));
        if (piece % 2 == 0 && size <= FileSink::kMostReserved) {
          std::memcpy(sink.Reserve(size), bytes.data(), size);
          sink.Commit(size);
        } else {
          ASSERT_TRUE(sink.Write(bytes.data(), size));
        }
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        ASSERT_EQ(sink.Bytes(), expected.size());
      }
      ASSERT_TRUE(sink.Flush());
    }
    close(fd);
    EXPECT_EQ(ReadFile(path), expected);
    unlink(path.c_str());
  }
}

// A write that fails is told, and stays told: by the writes after it, and for sure by Flush.
TEST(FileSink, AFailedWriteIsKept) {
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "writing behind" : "writing in turn");
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FileSink sink(fd, behind);
    const std::vector<uint8_t> bytes(100000, 1);
    for (int i = 0; i < 40; ++i) sink.Write(bytes.data(), bytes.size());
    EXPECT_FALSE(sink.Flush());
    EXPECT_EQ(sink.Error(), EBADF);
    EXPECT_FALSE(sink.Write(bytes.data(), 10));
    EXPECT_FALSE(sink.Flush());
    close(fd);
  }
}

}  // namespace
