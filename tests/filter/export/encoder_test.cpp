// The run-length encoder, byte vector in, encoded bytes out: one byte at a time, through the
// writer's PutByte, and a block at a time on every path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/raster_writer.h"
#include "export/run_length_encoder.h"
#include "support/fixtures.h"
#include "support/raster_reader.h"

namespace {

std::vector<uint8_t> Repeat(size_t count, uint8_t value) {
  return std::vector<uint8_t>(count, value);
}

// The reference: every byte through the one-byte step, then the end of the data.
std::vector<uint8_t> Encode(const std::vector<uint8_t>& input) {
  MemoryBackend memory;
  {
    OzStream stream(memory);
    RunLengthEncoder encoder;
    for (uint8_t b : input) encoder.Put(stream, b);
    encoder.Finish(stream);
    stream.Flush();
  }
  return memory.Bytes();
}

// The same bytes in blocks of `blockSize` (the last may be shorter) on one path, into a stream
// with a buffer of `bufferSize` bytes.
std::vector<uint8_t> EncodeInBlocks(const std::vector<uint8_t>& input, EncoderPath path,
                                    size_t blockSize, size_t bufferSize) {
  MemoryBackend memory;
  {
    OzStream stream(memory, bufferSize);
    RunLengthEncoder encoder;
    for (size_t at = 0; at < input.size(); at += blockSize) {
      // A block of its own, so that reading past its end shows under the address sanitizer.
      const std::vector<uint8_t> block(input.begin() + at,
                                       input.begin() + std::min(input.size(), at + blockSize));
      encoder.Put(stream, block.data(), block.size(), path);
    }
    encoder.Finish(stream);
    stream.Flush();
  }
  return memory.Bytes();
}

struct EncoderCase {
  const char* name;
  std::vector<uint8_t> input;
  std::vector<uint8_t> encoded;
};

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
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.input), c.encoded) << c.name;
    EXPECT_EQ(EncodedOneByOne(c.input), c.encoded) << c.name << ", writer";
    for (EncoderPath path : kEncoderPaths) {
      if (!EncoderPathAvailable(path)) continue;
      EXPECT_EQ(EncodeInBlocks(c.input, path, c.input.size(), OzStream::kDefaultBufferSize),
                c.encoded)
          << c.name << ", " << EncoderPathName(path);
    }
  }
}

TEST(Encoder, NothingPutEmitsNothing) {
  MemoryBackend memory;
  OzStream stream(memory);
  RunLengthEncoder encoder;
  EXPECT_FALSE(encoder.HasPendingRun());
  encoder.Finish(stream);
  RasterWriter writer;
  writer.Prepare(stream, nullptr, 8);
  writer.EndImageData();
  stream.Flush();
  EXPECT_TRUE(memory.Bytes().empty());
}

// Every input of a sweep decodes back to itself, so no item is ever cut or mis-counted.
TEST(Encoder, RoundTripsRunsOfEveryLengthAndByte) {
  for (size_t length = 1; length <= 600; length += (length < 260 ? 1 : 37)) {
    for (uint8_t value : {0x00, 0x7F, 0x80, 0x81, 0xFF}) {
      std::vector<uint8_t> input = Repeat(length, value);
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
      state = state * 1664525 + 1013904223;
      // Few distinct values, so that runs and markers come up often.
      b = static_cast<uint8_t>((state >> 29) == 0 ? 0x80 : (state >> 30));
    }
    const auto decoded = DecodeRunLength(Encode(input));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, input);
  }
}

// Inputs whose runs and literal stretches start and end on every side of the block scan's
// 64-byte windows, of the longest run and of the blocks they come in.
std::vector<std::pair<std::string, std::vector<uint8_t>>> BlockInputs() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;
  uint32_t state = 2024;
  auto random = [&state] {
    state = state * 1664525 + 1013904223;
    return state >> 8;
  };
  for (unsigned alphabet : {2u, 3u, 16u, 256u}) {
    std::vector<uint8_t> bytes(3000);
    for (auto& b : bytes) {
      const uint32_t r = random();
      b = static_cast<uint8_t>(r % 11 == 0 ? 0x80 : 0x7E + r % alphabet);
    }
    inputs.emplace_back("random over " + std::to_string(alphabet) + " values", bytes);
  }
  std::vector<uint8_t> runs;
  for (size_t length : {1, 2, 63, 64, 65, 127, 128, 129, 255, 256, 257, 511, 512, 513, 1, 3}) {
    for (uint8_t value : {0x80, 0x00, 0x80, 0xFF, 0x81}) runs.insert(runs.end(), length, value);
  }
  inputs.emplace_back("runs of the lengths around the limits", runs);
  std::vector<uint8_t> stretches;
  for (size_t length = 1; length < 140; length += 3) {
    for (size_t i = 0; i < length; ++i) stretches.push_back(static_cast<uint8_t>(0x70 + i % 32));
    stretches.insert(stretches.end(), length % 5 + 1, 0x80);
  }
  inputs.emplace_back("literal stretches between markers", stretches);
  inputs.emplace_back("one long run", Repeat(5000, 0x80));
  return inputs;
}

// A block at a time gives the bytes of one byte at a time: on every path, for blocks of every
// size around the window, in stream buffers too small for a block's items (which cut it) or for
// even one byte's (which take the bytes one by one).
TEST(Encoder, BlocksGiveTheBytesOfSingleBytesOnEveryPath) {
  for (const auto& [name, input] : BlockInputs()) {
    const std::vector<uint8_t> expected = Encode(input);
    for (EncoderPath path : kEncoderPaths) {
      if (!EncoderPathAvailable(path)) continue;
      for (size_t blockSize : {1, 2, 63, 64, 65, 127, 128, 129, 191, 1000, 4096, 100000}) {
        for (size_t bufferSize : {size_t{1}, size_t{70}, size_t{300}, OzStream::kDefaultBufferSize})
          ASSERT_EQ(EncodeInBlocks(input, path, blockSize, bufferSize), expected)
              << name << ", " << EncoderPathName(path) << ", blocks of " << blockSize
              << ", buffer of " << bufferSize;
      }
    }
  }
}

// Blocks and single bytes mix: each takes up the run the other left pending.
TEST(Encoder, BlocksAndSingleBytesContinueEachOthersRuns) {
  const std::vector<uint8_t> block = Repeat(200, 0x33);
  const std::vector<uint8_t> input = Repeat(100 + block.size() + 1, 0x33);
  for (EncoderPath path : kEncoderPaths) {
    if (!EncoderPathAvailable(path)) continue;
    MemoryBackend memory;
    {
      OzStream stream(memory);
      RunLengthEncoder encoder;
      for (int i = 0; i < 100; ++i) encoder.Put(stream, 0x33);
      encoder.Put(stream, block.data(), block.size(), path);
      encoder.Put(stream, 0x33);
      encoder.Finish(stream);
      stream.Flush();
    }
    EXPECT_EQ(memory.Bytes(), Encode(input)) << EncoderPathName(path);
  }
}

TEST(Encoder, FastestPathIsAvailableAndPortableAlwaysIs) {
  EXPECT_TRUE(EncoderPathAvailable(EncoderPath::Portable));
  EXPECT_TRUE(EncoderPathAvailable(FastestEncoderPath()));
#if defined(__x86_64__)
  EXPECT_TRUE(EncoderPathAvailable(EncoderPath::Sse2));
  EXPECT_NE(FastestEncoderPath(), EncoderPath::Portable);
#endif
}

}  // namespace
