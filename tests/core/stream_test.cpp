// Reads through the C API whose bytes come from a pull function and whose rows go to a receiver as
// they are decoded, as a host that shows a picture while it arrives reads it: the rows and facts
// are those of a whole read, in any pieces, and every failure of the pull or the receiver ends the
// read with its cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "rasterfilter/raster.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> CorpusFile(const std::string& name) {
  return ReadFile(fs::path(IMPORT_CORPUS) / name);
}

// Files of every depth, with and without a colour map, run-length encoded or not.
const char* const kFiles[] = {
    "pnmtorast-rle-page-pbm.ras",
    "filter-depth-1-one-entry-map",
    "depth-4-map-encoded-odd-width",
    "depth-4-no-map",
    "pnmtorast-rle-poles-pgm.ras",
    "filter-depth-8-run-across-rows",
    "indices-past-map",
    "pnmtorast-standard-many-ppm.ras",
    "filter-depth-24-odd-width",
    "depth-32-padding-last-encoded",
    "imagemagick-depth-32.ras",
    "bytes-after-last-row",
};

// Gives the file's bytes in pieces of 1 to 7 bytes, and fails a pull past its end when asked to.
struct Puller {
  const std::vector<uint8_t>* bytes;
  size_t next = 0;
  size_t pieces = 0;
  int failAtEnd = 0;  // an errno value, or 0 to answer the end

  static ptrdiff_t Pull(void* user, uint8_t* data, size_t size) {
    auto& self = *static_cast<Puller*>(user);
    if (self.next == self.bytes->size() && self.failAtEnd != 0) return -self.failAtEnd;
    const size_t piece = std::min({size, self.bytes->size() - self.next, 1 + self.pieces++ % 7});
    std::memcpy(data, self.bytes->data() + self.next, piece);
    self.next += piece;
    return static_cast<ptrdiff_t>(piece);
  }
};

// Keeps what a receiver is told, and can stop the read at one of its calls.
struct Receiver {
  ras_picture begun{};
  std::vector<uint8_t> palette;
  std::vector<uint8_t> pixels;
  uint32_t rows = 0;
  bool inOrder = true;
  int stopAtRow = -1;  // -2: at begin

  ras_row_receiver Callbacks() {
    return {[](void* user, const ras_picture* picture) {
              auto& self = *static_cast<Receiver*>(user);
              self.begun = *picture;
              self.palette.assign(picture->palette, picture->palette + 3 * picture->palette_size);
              return self.stopAtRow == -2 ? 1 : 0;
            },
            [](void* user, uint32_t y, const uint8_t* pixels) {
              auto& self = *static_cast<Receiver*>(user);
              if (static_cast<int>(y) == self.stopAtRow) return 1;
              self.inOrder = self.inOrder && y == self.rows;
              ++self.rows;
              self.pixels.insert(self.pixels.end(), pixels, pixels + self.begun.stride);
              return 0;
            },
            this};
  }
};

std::vector<uint8_t> PixelsOf(const ras_picture& picture) {
  return {picture.pixels, picture.pixels + picture.stride * picture.height};
}

TEST(StreamedRead, GivesTheRowsAndFactsOfAWholeReadInAnyPieces) {
  for (const char* name : kFiles)
    for (const int rgb : {0, 1}) {
      SCOPED_TRACE(std::string(name) + (rgb ? ", as RGB" : ""));
      const std::vector<uint8_t> file = CorpusFile(name);
      ras_read_options options{};
      options.rgb = rgb;
      ras_picture whole{};
      ras_error error{};
      ASSERT_EQ(ras_read_memory(file.data(), file.size(), &options, &whole, &error), RAS_OK)
          << error.message;

      Puller puller{&file};
      // Nothing is asked for after the last row: a pull past the end would fail the read.
      puller.failAtEnd = EBADMSG;
      Receiver receiver;
      const ras_row_receiver callbacks = receiver.Callbacks();
      options.rows = &callbacks;
      ras_picture streamed{};
      ASSERT_EQ(ras_read_stream(Puller::Pull, &puller, &options, &streamed, &error), RAS_OK)
          << error.message;

      EXPECT_EQ(streamed.pixels, nullptr);
      EXPECT_EQ(receiver.begun.format, whole.format);
      EXPECT_EQ(receiver.begun.width, whole.width);
      EXPECT_EQ(receiver.begun.height, whole.height);
      EXPECT_EQ(receiver.begun.stride, whole.stride);
      EXPECT_EQ(receiver.begun.depth, whole.depth);
      EXPECT_EQ(receiver.begun.map_entries, whole.map_entries);
      EXPECT_EQ(receiver.palette,
                std::vector<uint8_t>(whole.palette, whole.palette + 3 * whole.palette_size));
      EXPECT_TRUE(receiver.inOrder);
      EXPECT_EQ(receiver.rows, whole.height);
      EXPECT_EQ(receiver.pixels, PixelsOf(whole));
      EXPECT_EQ(streamed.data_bytes, whole.data_bytes);
      EXPECT_EQ(streamed.length_field, whole.length_field);
      EXPECT_EQ(streamed.padding, whole.padding);
      EXPECT_EQ(streamed.oddities, whole.oddities & ~RAS_ODDITY_BYTES_AFTER_LAST_ROW);
      if (rgb) {
        EXPECT_EQ(whole.palette_size, 0u);
      }
      ras_picture_free(&whole);
      ras_picture_free(&streamed);
    }
}

// The colours of the rgb option are the palette's, and black past it.
TEST(StreamedRead, GivesIndicesAsTheirColours) {
  for (const char* name : kFiles) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = CorpusFile(name);
    ras_picture indexed{};
    ras_error error{};
    ASSERT_EQ(ras_read_memory(file.data(), file.size(), nullptr, &indexed, &error), RAS_OK);
    ras_read_options options{};
    options.rgb = 1;
    ras_picture coloured{};
    ASSERT_EQ(ras_read_memory(file.data(), file.size(), &options, &coloured, &error), RAS_OK);
    ASSERT_EQ(coloured.format,
              indexed.format == RAS_PIXELS_RGBA8 ? RAS_PIXELS_RGBA8 : RAS_PIXELS_RGB8);
    if (indexed.format == RAS_PIXELS_RGB8) {
      EXPECT_EQ(PixelsOf(coloured), PixelsOf(indexed));
    }
    for (uint32_t y = 0; y < indexed.height && indexed.format != RAS_PIXELS_RGB8; ++y)
      for (uint32_t x = 0; x < indexed.width; ++x) {
        const uint8_t* row = indexed.pixels + indexed.stride * y;
        uint8_t expected[3] = {0, 0, 0};
        if (indexed.format == RAS_PIXELS_GREY8) {
          std::fill(expected, expected + 3, row[x]);
        } else {
          const size_t index =
              indexed.format == RAS_PIXELS_BITS1 ? (row[x / 8] >> (7 - x % 8)) & 1 : row[x];
          if (index < indexed.palette_size) std::memcpy(expected, indexed.palette + 3 * index, 3);
        }
        const uint8_t* got = coloured.pixels + coloured.stride * y + 3 * x;
        ASSERT_EQ(std::vector<uint8_t>(got, got + 3), std::vector<uint8_t>(expected, expected + 3))
            << x << ", " << y;
      }
    ras_picture_free(&indexed);
    ras_picture_free(&coloured);
  }
}

// A failed pull, bytes that end in the rows, and a receiver that stops each end the read with
// their cause; the receiver hears no row after it stopped.
TEST(StreamedRead, FailuresEndTheReadWithTheirCause) {
  const std::vector<uint8_t> file = CorpusFile("pnmtorast-standard-many-ppm.ras");  // 17 x 16
  // 14 rows of 52 bytes and some of the 15th.
  const std::vector<uint8_t> cut(file.begin(), file.end() - 100);
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    int failAtEnd;
    int stopAtRow;
    int code;
    int errorNumber;
    const char* line;
    uint32_t rows;  // that the receiver took
  };
  const Case cases[] = {
      {"pull fails", &cut, EIO, -1, RAS_ERROR_IO, EIO,
       "read error in row 15 of 16: Input/output error", 14},
      {"bytes end", &cut, 0, -1, RAS_ERROR_DAMAGED, 0, "the image data ends in row 15 of 16", 14},
      {"stopped at begin", &file, 0, -2, RAS_ERROR_STOPPED, 0,
       "the row receiver stopped the read before the first row", 0},
      {"stopped in a row", &file, 0, 1, RAS_ERROR_STOPPED, 0,
       "the row receiver stopped the read in row 2 of 16", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Puller puller{c.bytes};
    puller.failAtEnd = c.failAtEnd;
    Receiver receiver;
    receiver.stopAtRow = c.stopAtRow;
    const ras_row_receiver callbacks = receiver.Callbacks();
    ras_read_options options{};
    options.rows = &callbacks;
    ras_picture picture{};
    ras_error error{};
    EXPECT_EQ(ras_read_stream(Puller::Pull, &puller, &options, &picture, &error), c.code);
    EXPECT_EQ(error.error_number, c.errorNumber);
    EXPECT_STREQ(error.message, c.line);
    EXPECT_EQ(receiver.rows, c.rows);
    // What the read filled in is freed.
    EXPECT_EQ(picture.width, 0u);
  }
}

TEST(StreamedRead, RefusesAPullThatOverrunsItsBuffer) {
  ras_picture picture{};
  ras_error error{};
  EXPECT_EQ(ras_read_stream(nullptr, nullptr, nullptr, &picture, &error), RAS_ERROR_USAGE);
  EXPECT_STREQ(error.message, "no pull function given");
  const auto overrun = [](void*, uint8_t*, size_t size) {
    return static_cast<ptrdiff_t>(size + 1);
  };
  EXPECT_EQ(ras_read_stream(overrun, nullptr, nullptr, &picture, &error), RAS_ERROR_IO);
  EXPECT_EQ(error.error_number, EOVERFLOW);
}

}  // namespace
