// The host's input stream: bytes and integers in both byte orders, in place from memory and
// buffered from a descriptor, and the end of the data told apart from a read error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "host/input_stream.h"
#include "support/fixtures.h"
#include "support/import_support.h"

namespace {

const std::vector<uint8_t> kBytes = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x42};

void ExpectIntegersAndBytes(IzStream& stream) {
  uint32_t big = 0, little = 0;
  uint8_t byte = 0;
  stream.SetNumberFormatInt(kNumberFormatIntBigEndian);
  stream >> big;
  stream.SetNumberFormatInt(kNumberFormatIntLittleEndian);
  stream >> little >> byte;
  EXPECT_EQ(big, 0x12345678u);
  EXPECT_EQ(little, 0xF0DEBC9Au);
  EXPECT_EQ(byte, 0x42);
  EXPECT_EQ(stream.Tell(), 9u);
  EXPECT_FALSE(stream.IsEof());
  // Past the end: a value of 0, the end of the data, and no error.
  stream >> byte;
  EXPECT_EQ(byte, 0);
  EXPECT_TRUE(stream.IsEof());
  EXPECT_FALSE(stream.HasError());
  EXPECT_EQ(stream.Tell(), 9u);
}

TEST(InputStream, ReadsIntegersInEitherByteOrderFromEverySource) {
  MemorySource memory(kBytes);
  IzStream inPlace(memory);
  // In memory, the window is the bytes themselves.
  EXPECT_EQ(inPlace.GetWindow().data(), kBytes.data());
  ExpectIntegersAndBytes(inPlace);

  for (const size_t step : {1, 2, 5}) {
    for (const size_t buffer : {1, 3, 64}) {
      TrickleSource trickle(kBytes, step);
      IzStream stream(trickle, buffer);
      ExpectIntegersAndBytes(stream);
    }
  }

  const std::string path = TempPath("input.bin");
  WriteFile(path, kBytes);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FileDescriptorSource file(fd);
  IzStream fromFile(file, 4);
  ExpectIntegersAndBytes(fromFile);
  close(fd);
  unlink(path.c_str());
}

TEST(InputStream, BulkReadsSkipsAndTheWindow) {
  TrickleSource trickle(kBytes, 2);
  IzStream stream(trickle, 4);
  uint8_t two[2];
  EXPECT_EQ(stream.ReadBytes(two, 2), 2u);
  EXPECT_EQ(stream.SkipBytes(3), 3u);
  ASSERT_TRUE(stream.FillWindow());
  ASSERT_FALSE(stream.GetWindow().empty());
  EXPECT_EQ(stream.GetWindow()[0], 0xBC);
  stream.Consume(1);
  uint8_t rest[8];
  EXPECT_EQ(stream.ReadBytes(rest, sizeof rest), 3u);
  EXPECT_EQ(rest[2], 0x42);
  EXPECT_TRUE(stream.IsEof());
  EXPECT_EQ(stream.SkipBytes(10), 0u);
  EXPECT_EQ(stream.Tell(), 9u);
}

TEST(InputStream, ReadErrorIsStickyAndToldApartFromTheEnd) {
  // A directory opens, but reading it fails.
  const int fd = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  FileDescriptorSource directory(fd);
  IzStream stream(directory);
  uint8_t byte = 1;
  stream >> byte;
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(stream.GetError(), EISDIR);
  EXPECT_FALSE(stream.IsEof());
  EXPECT_FALSE(stream.FillWindow());
  EXPECT_EQ(stream.GetError(), EISDIR);
  close(fd);
}

}  // namespace
