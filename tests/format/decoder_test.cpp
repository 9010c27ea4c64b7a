// The row decoder on its own: rows out of encoded or stored bytes, however the bytes are split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/raster_decoder.h"

namespace {

using raster_format::RowDecoder;

struct Decoded {
  std::vector<std::vector<uint8_t>> rows;
  size_t consumed = 0;
  uint32_t runLeftOver = 0;
  bool finished = false;
};

// Hands the decoder `piece` input bytes and at most `room` output bytes at a time.
Decoded DecodeInPieces(RowDecoder decoder, const std::vector<uint8_t>& input, size_t piece,
                       size_t room, uint32_t height) {
  Decoded out;
  size_t next = 0;
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row(decoder.RowPixelBytes());
    size_t filled = 0;
    while (decoder.RowsDone() == y) {
      const size_t available = std::min(piece, input.size() - next);
      const size_t space = std::min<size_t>(room, decoder.PixelBytesLeft());
      const auto step = decoder.Decode(input.data() + next, available, row.data() + filled, space);
      next += step.consumed;
      filled += step.produced;
      if (step.consumed == 0 && step.produced == 0 && decoder.RowsDone() == y) {
        if (available == 0) return out;  // the input ran out in this row
      }
    }
    out.rows.push_back(row);
  }
  out.consumed = next;
  out.runLeftOver = decoder.RunLeftOver();
  out.finished = decoder.Finished();
  return out;
}

struct Case {
  const char* name;
  uint32_t depth, width, height;
  bool encoded;
  std::vector<uint8_t> input;
  std::vector<std::vector<uint8_t>> rows;
  size_t consumed;
  uint32_t runLeftOver;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"literals and the pad dropped",
       8,
       3,
       2,
       true,
       {1, 2, 3, 0, 4, 5, 6, 0},
       {{1, 2, 3}, {4, 5, 6}},
       8,
       0},
      {"a run across the pad into the next row",
       8,
       3,
       2,
       true,
       {0x80, 5, 7, 9, 0},
       {{7, 7, 7}, {7, 7, 9}},
       5,
       0},
      {"escaped markers", 8, 2, 1, true, {0x80, 0, 0x80, 0}, {{0x80, 0x80}}, 4, 0},
      {"a run of the marker byte",
       8,
       4,
       1,
       true,
       {0x80, 3, 0x80},
       {{0x80, 0x80, 0x80, 0x80}},
       3,
       0},
      {"the longest run", 8, 256, 1, true, {0x80, 255, 3}, {std::vector<uint8_t>(256, 3)}, 3, 0},
      {"a run past the last row", 8, 2, 1, true, {0x80, 9, 1}, {{1, 1}}, 3, 8},
      {"bytes after the last row are not taken", 8, 2, 1, true, {1, 2, 3, 4}, {{1, 2}}, 2, 0},
      {"depth 1 rows of two bytes, no pad",
       1,
       9,
       2,
       true,
       {0xFF, 0x80, 0, 0x80, 1, 0x55},
       {{0xFF, 0x80}, {0x55, 0x55}},
       6,
       0},
      {"depth 24 of odd width",
       24,
       1,
       2,
       true,
       {1, 2, 3, 0, 0x80, 3, 4},
       {{1, 2, 3}, {4, 4, 4}},
       7,
       0},
      {"stored rows with their pads",
       8,
       1,
       3,
       false,
       {1, 0xEE, 2, 0xEE, 3, 0xEE, 4},
       {{1}, {2}, {3}},
       6,
       0},
      {"stored marker bytes stay as they are", 8, 2, 1, false, {0x80, 0x80}, {{0x80, 0x80}}, 2, 0},
  };
  return cases;
}

// Whole, a byte at a time, and in small pieces into small rooms: the same rows, the same bytes
// taken, the same run left over.
TEST(RowDecoder, GivesTheSameRowsHoweverTheBytesAreSplit) {
  for (const Case& c : Cases()) {
    for (const auto& [piece, room] :
         {std::pair<size_t, size_t>{1000, 1000}, {1, 1000}, {1, 1}, {3, 2}, {2, 5}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) + ", room " +
                   std::to_string(room));
      const Decoded got = DecodeInPieces(RowDecoder(c.depth, c.width, c.height, c.encoded), c.input,
                                         piece, room, c.height);
      EXPECT_EQ(got.rows, c.rows);
      EXPECT_EQ(got.consumed, c.consumed);
      EXPECT_EQ(got.runLeftOver, c.runLeftOver);
      EXPECT_TRUE(got.finished);
    }
  }
}

// Long stretches of literals are copied many bytes at a time: a marker at any place in them, and
// stretches of every length, must still come out byte for byte.
TEST(RowDecoder, MarkersAnywhereInLongLiteralsAreFound) {
  for (size_t length = 1; length <= 140; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      std::vector<uint8_t> input, row;
      for (size_t i = 0; i < length; ++i) {
        const auto value = static_cast<uint8_t>(i == at ? 0x80 : (i * 7 + 1) % 0x7F);
        row.push_back(value);
        input.push_back(value);
        if (value == 0x80) input.push_back(0);
      }
      const auto width = static_cast<uint32_t>(length);
      const RowDecoder decoder(8, width, 1, true);
      if (length % 2 != 0) input.push_back(0xEE);  // the pad
      for (const size_t piece : {input.size(), size_t{5}}) {
        const Decoded decoded = DecodeInPieces(decoder, input, piece, row.size(), 1);
        ASSERT_EQ(decoded.rows, std::vector<std::vector<uint8_t>>{row})
            << "length " << length << ", marker at " << at << ", pieces of " << piece;
        EXPECT_EQ(decoded.consumed, input.size());
      }
    }
  }
}

// Runs and literals are stored in whole blocks where the room allows: never past the room a call
// is given, whatever is left of it, and every byte produced is the row's.
TEST(RowDecoder, BlockStoresStayInsideTheRoom) {
  constexpr size_t kGuard = 80;
  for (size_t run = 2; run <= 130; ++run) {  // a count of 0 is the escaped marker
    for (const size_t literals : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{100}}) {
      std::vector<uint8_t> input = {0x80, static_cast<uint8_t>(run - 1), 9};
      std::vector<uint8_t> row(run, 9);
      for (size_t i = 0; i < literals; ++i) {
        row.push_back(static_cast<uint8_t>(i % 0x7F));
        input.push_back(row.back());
      }
      const auto width = static_cast<uint32_t>(row.size());
      if (width % 2 != 0) input.push_back(0);
      for (const size_t room : {row.size(), size_t{1}, size_t{7}, size_t{64}, size_t{65}}) {
        RowDecoder decoder(8, width, 1, true);
        std::vector<uint8_t> got;
        size_t next = 0;
        while (!decoder.Finished()) {
          const size_t space = std::min<size_t>(room, decoder.PixelBytesLeft());
          std::vector<uint8_t> scratch(space + kGuard, 0xEE);
          const auto step =
              decoder.Decode(input.data() + next, input.size() - next, scratch.data(), space);
          ASSERT_TRUE(step.consumed != 0 || step.produced != 0 || decoder.Finished());
          next += step.consumed;
          EXPECT_EQ(std::vector<uint8_t>(scratch.begin() + space, scratch.end()),
                    std::vector<uint8_t>(kGuard, 0xEE))
              << "run " << run << ", literals " << literals << ", room " << room;
          got.insert(got.end(), scratch.begin(), scratch.begin() + step.produced);
        }
        ASSERT_EQ(got, row) << "run " << run << ", literals " << literals << ", room " << room;
      }
    }
  }
}

TEST(RowDecoder, StopsWhereTheInputEndsAndGoesOnWhenMoreComes) {
  RowDecoder decoder(8, 4, 1, true);
  uint8_t row[4] = {};
  const uint8_t first[] = {9, 0x80};  // a literal, then a marker without its count
  auto step = decoder.Decode(first, sizeof first, row, 4);
  EXPECT_EQ(step.consumed, 2u);
  EXPECT_EQ(step.produced, 1u);
  EXPECT_EQ(decoder.PixelBytesLeft(), 3u);
  const uint8_t second[] = {2, 6};  // three copies of 6
  step = decoder.Decode(second, sizeof second, row + 1, 3);
  EXPECT_EQ(step.consumed, 2u);
  EXPECT_EQ(step.produced, 3u);
  EXPECT_TRUE(decoder.Finished());
  EXPECT_EQ(std::vector<uint8_t>(row, row + 4), (std::vector<uint8_t>{9, 6, 6, 6}));
}

TEST(RowDecoder, ARowIsDoneOnlyOnceItsPadIsTaken) {
  RowDecoder decoder(8, 1, 2, false);
  uint8_t pixel = 0;
  const uint8_t data[] = {7, 0, 8};
  auto step = decoder.Decode(data, 1, &pixel, 1);
  EXPECT_EQ(step.produced, 1u);
  EXPECT_EQ(decoder.RowsDone(), 0u);
  EXPECT_TRUE(decoder.PadLeft());
  step = decoder.Decode(data + 1, 2, nullptr, 0);
  EXPECT_EQ(step.consumed, 1u);
  EXPECT_EQ(decoder.RowsDone(), 1u);
}

}  // namespace
