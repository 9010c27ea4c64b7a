// The run-length encoder, byte vector in, encoded bytes out.
#include <gtest/gtest.h>

#include <vector>

#include "filter/raster_writer.h"
#include "tests/support/raster_reader.h"

namespace {

// Feeds byte vectors to RasterWriter one byte at a time and checks what reaches a MemoryBackend.
// Encode is the shared path, and its result is compared with fixed bytes or decoded by
// DecodeRunLength and compared with the input.
std::vector<uint8_t> Repeat(size_t count, uint8_t value) {
  return std::vector<uint8_t>(count, value);
}

std::vector<uint8_t> Encode(const std::vector<uint8_t>& input) {
  MemoryBackend memory;
  {
    OzStream stream(memory);
    RasterWriter writer;
    writer.stream = &stream;
    for (uint8_t b : input) writer.PutByte(b);
    // A run stays open until a different byte or the end of the data closes it, so this comes
    // after the last PutByte and before Flush.
    writer.EndImageData();
    stream.Flush();
  }
  return memory.Bytes();
}

struct EncoderCase {
  const char* name;
  std::vector<uint8_t> input;
  std::vector<uint8_t> encoded;
};

// A run is 0x80, its length minus one, then the byte, so 0xFF stands for the longest, 256. 300
// zeros split into 256 and 44, and the second count is 43, or 0x2B. A count of 0 means one literal
// 0x80, with no third byte.
TEST(Encoder, GivesTheDocumentedItems) {
  const std::vector<EncoderCase> cases = {
      {"single literal", {0x41}, {0x41}},
      {"pair is a run", {0x41, 0x41}, {0x80, 0x01, 0x41}},
      {"alternating literals", {0x41, 0x42, 0x41}, {0x41, 0x42, 0x41}},
      {"marker escaped", {0x80}, {0x80, 0x00}},
      {"run of markers", {0x80, 0x80}, {0x80, 0x01, 0x80}},
      {"marker then literal", {0x80, 0x41}, {0x80, 0x00, 0x41}},
      {"longest run", Repeat(256, 0x07), {0x80, 0xFF, 0x07}},
      {"longest run plus one", Repeat(257, 0x07), {0x80, 0xFF, 0x07, 0x07}},
      {"longest run plus two", Repeat(258, 0x07), {0x80, 0xFF, 0x07, 0x80, 0x01, 0x07}},
      {"300 zeros", Repeat(300, 0x00), {0x80, 0xFF, 0x00, 0x80, 0x2B, 0x00}},
      {"ending byte wraps", {0xFF, 0xFF, 0xFF}, {0x80, 0x02, 0xFF}},
      {"lone 0xFF", {0xFF}, {0xFF}},
      {"markers across a run limit", Repeat(257, 0x80), {0x80, 0xFF, 0x80, 0x80, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.input), c.encoded) << c.name;
}

TEST(Encoder, NothingPutEmitsNothing) {
  MemoryBackend memory;
  OzStream stream(memory);
  RasterWriter writer;
  writer.stream = &stream;
  EXPECT_EQ(writer.runCount, -1);
  stream.Flush();
  EXPECT_TRUE(memory.Bytes().empty());
}

// Every input of a sweep decodes back to itself, so no item is ever cut or mis-counted.
TEST(Encoder, RoundTripsRunsOfEveryLengthAndByte) {
  for (size_t length = 1; length <= 600; length += (length < 260 ? 1 : 37)) {
    for (uint8_t value : {0x00, 0x7F, 0x80, 0x81, 0xFF}) {
      std::vector<uint8_t> input = Repeat(length, value);
      // Flipping the lowest bit gives a byte that ends the run. For 0x81 it gives 0x80, which
      // joins the markers added next.
      input.push_back(static_cast<uint8_t>(value ^ 1));
      input.insert(input.end(), length % 7, 0x80);
      const auto decoded = DecodeRunLength(Encode(input));
      ASSERT_TRUE(decoded.has_value()) << length << " " << int{value};
      EXPECT_EQ(*decoded, input) << length << " " << int{value};
    }
  }
}

TEST(Encoder, RoundTripsPseudoRandomBytes) {
  uint32_t state = 12345;
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<uint8_t> input(1 + trial * 37);
    for (auto& b : input) {
      // Unsigned arithmetic wraps by definition, so the fixed seed gives the same inputs each
      // time.
      state = state * 1664525 + 1013904223;
      // Few distinct values, so that runs and markers come up often.
      b = static_cast<uint8_t>((state >> 29) == 0 ? 0x80 : (state >> 30));
    }
    const auto decoded = DecodeRunLength(Encode(input));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, input);
  }
}

}  // namespace
