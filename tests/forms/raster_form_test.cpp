// The other forms of output, made from what the filter writes: for each form and a table of
// pictures, our strict reader and the import module see the picture's colours in what comes out,
// whatever pieces the filter's bytes arrive in; and a conversion that cannot finish fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/raster_format.h"
#include "host/forms/raster_form.h"
#include "tests/import/import_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/raster_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

const BitmapColor kBlack(0, 0, 0), kWhite(255, 255, 255);

// The converter's own account (problem, count, header) is kept beside the bytes the target
// received, so that tests can hold one against the other.
struct Converted {
  int written = 0;  // what the last Write answered
  int finished = 0;
  const char* problem = nullptr;
  Bytes bytes;
  uint64_t bytesWritten = 0;
  raster_format::Header header;
};

// Hands `file` to a converter `piece` bytes at a time (0: all at once).
Converted Convert(RasterForm form, const Bytes& file, size_t piece = 0) {
  MemoryBackend target;
  RasterFormConverter converter(form, target);
  Converted result;
  // An empty file makes the step 0, which is harmless because the loop below then has nothing to
  // hand over and never runs.
  const size_t step = piece == 0 ? file.size() : piece;
  // The first answer other than 0 ends the feeding, but Finish is still called, so a test can see
  // the failure there as well.
  for (size_t at = 0; at < file.size() && result.written == 0; at += step)
    result.written = converter.Write(file.data() + at, std::min(step, file.size() - at));
  result.finished = converter.Finish();
  // The pointer is read after the converter has gone out of scope, so Problem has to answer with
  // text that outlives the converter.
  result.problem = converter.Problem();
  result.bytes = target.Bytes();
  result.bytesWritten = converter.BytesWritten();
  result.header = converter.WrittenHeader();
  return result;
}

// Index 1 goes wherever the sum modulo 7 is below 3. Row 0 starts 1 0 0 0 0 1 0 1: x = 4 gives 12
// + 0 + 1 = 13, remainder 6, so 0; x = 5 gives 15 + 0 + 1 = 16, remainder 2, so 1. The x / 3 term
// stretches the repeat along a row from 7 pixels to 21, so neighbouring bytes differ, and y * 5
// shifts each row.
Bitmap TwoColours(uint32_t width, uint32_t height, BitmapColor zero, BitmapColor one) {
  Bitmap bitmap(width, height, 1, {zero, one});
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      bitmap.SetPixel(y, x, BitmapColor(static_cast<uint8_t>((x * 3 + y * 5 + x / 3) % 7 < 3)));
  return bitmap;
}

struct Picture {
  const char* name;
  Bitmap bitmap;
};

std::vector<Picture> Pictures() {
  const BitmapColor red(200, 10, 20), green(0, 150, 0);
  auto noise = [](uint32_t y, uint32_t x) {
    // The products are taken before the exclusive or, and they wrap modulo 2^32, which is defined
    // for unsigned values, so every run gets the same picture. The low eight bits of v are not
    // used.
    const uint32_t v = x * 2654435761u ^ y * 40503u;
    return BitmapColor(static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 24));
  };
  // Flat stretches that cross the ends of rows, and the marker byte among them.
  auto runs = [](uint32_t y, uint32_t x) {
    // Stretches of five pixels that move two to the left with each row: in row 0 the value is 0x80
    // for x 0 to 4 and 0x7F for 5 to 9; in row 1 the change comes at x = 3.
    const uint8_t v = (x + 2 * y) / 5 % 2 == 0 ? 0x80 : 0x7F;
    // From x = 3 on, a pixel with v = 0x80 has the marker value in all three bytes, as pixels 3
    // and 4 of row 0 do. The 1 in the first three columns breaks the run near the start of each
    // row.
    return BitmapColor(v, 0x80, static_cast<uint8_t>(x < 3 ? 1 : 0x80));
  };
  // Drawn with two equal entries first, then cut to one, so the pixels with index 1 stay in the
  // bitmap but point past its palette.
  Bitmap oneEntry = TwoColours(11, 3, red, red);
  EXPECT_TRUE(oneEntry.SetPalette(std::vector<BitmapColor>{red}));
  return {
      {"1 bit, black then white, no pad", TwoColours(13, 5, kBlack, kWhite)},
      {"1 bit, black then white, pad", TwoColours(21, 4, kBlack, kWhite)},
      {"1 bit, white then black, whole bytes", TwoColours(24, 3, kWhite, kBlack)},
      {"1 bit, two other colours, pad", TwoColours(21, 4, red, green)},
      {"1 bit, black and another colour", TwoColours(9, 3, kBlack, green)},
      {"1 bit, one entry, bit 1 past it", oneEntry},
      {"1 bit, rows wider than the buffers once coloured", TwoColours(70001, 2, red, green)},
      {"1 bit, wide black and white rows", TwoColours(600001, 2, kBlack, kWhite)},
      {"2 bits", PaletteBitmap(7, 4, 2, 3, [](uint32_t y, uint32_t x) { return (x + y) % 3; })},
      {"4 bits",
       PaletteBitmap(13, 5, 4, 16, [](uint32_t y, uint32_t x) { return (x + 3 * y) % 16; })},
      {"8 bits, pad",
       PaletteBitmap(13, 6, 8, 256, [](uint32_t y, uint32_t x) { return x * y % 256; })},
      {"8 bits, two entries",
       PaletteBitmap(14, 3, 8, 2, [](uint32_t, uint32_t x) { return x % 2; })},
      {"8 bits, rows wider than the buffers once coloured",
       PaletteBitmap(30001, 2, 8, 256, [](uint32_t y, uint32_t x) { return (x + y) % 256; })},
      {"24 bits, pad", ColourBitmap(13, 5, 24, noise)},
      {"24 bits, no pad", ColourBitmap(14, 5, 24, noise)},
      {"24 bits, runs and markers", ColourBitmap(33, 7, 24, runs)},
      {"24 bits, rows wider than the buffers", ColourBitmap(30001, 2, 24, noise)},
      {"32 bits", ColourBitmap(5, 3, 32, noise)},
  };
}

// What the file must show, and how its header says so, for one form.
void CheckForm(RasterForm form, const Picture& picture, const Bytes& filter) {
  // The header the filter wrote is the yardstick for depth and map size below. A failed ASSERT
  // leaves only this function; the calling test goes on with the next form.
  const raster_format::Header written = raster_format::LoadHeader(filter.data());
  const Converted whole = Convert(form, filter);
  ASSERT_EQ(whole.written, 0);
  ASSERT_EQ(whole.finished, 0) << (whole.problem ? whole.problem : "");
  EXPECT_EQ(whole.problem, nullptr);
  // The converter's count must match what the target really took.
  EXPECT_EQ(whole.bytesWritten, whole.bytes.size());

  const RasterReadResult read = ReadRaster(whole.bytes);
  ASSERT_TRUE(read.image) << read.error;
  const raster_format::Header& header = read.image->header;
  // Both forms come out with type 1, the type whose rows are stored without run-length encoding.
  EXPECT_EQ(header.type, 1u);
  // The compatible form writes every picture at depth 24, without a map.
  const bool compatible = form == RasterForm::Compatible;
  EXPECT_EQ(header.depth, compatible ? 24u : written.depth);
  // A map entry takes three bytes, one per colour part, so a map of 6 bytes stands for two
  // entries.
  EXPECT_EQ(read.image->PaletteSize(), compatible ? 0u : written.mapLength / 3);
  EXPECT_EQ(header.mapType, read.image->PaletteSize() == 0 ? 0u : 1u);
  // What the converter reports as its header must agree with the one parsed back from the file,
  // the length above all, since it changes when rows are decoded or widened.
  EXPECT_EQ(whole.header.length, header.length);
  EXPECT_EQ(whole.header.depth, header.depth);
  EXPECT_EQ(CheckPadding(*read.image), "");
  // The expected colours come from the source bitmap and not from the filter's bytes, so a colour
  // lost in the export shows up here too.
  const RgbaRows expected = RowsOf(picture.bitmap);
  EXPECT_EQ(CompareRows(ShownColours(*read.image), expected), "") << "our reader";
  const ImportOutcome imported = Import(whole.bytes);
  ASSERT_TRUE(imported.answer) << imported.report.reason;
  EXPECT_EQ(CompareRows(RowsOf(BitmapOf(imported.graphic)), expected), "") << "the import module";

  // The same bytes whatever pieces the filter's output comes in.
  for (const size_t piece : {size_t{1}, size_t{3}, size_t{31}, size_t{4096}}) {
    if (piece == 1 && filter.size() > 100000) continue;  // slow and no different
    // The whole conversion has been checked above, so equal bytes are enough to show that a split
    // changed nothing.
    EXPECT_EQ(Convert(form, filter, piece).bytes, whole.bytes) << "in pieces of " << piece;
  }
}

TEST(RasterForms, EachFormOfEachPictureShowsItsColours) {
  for (const Picture& picture : Pictures()) {
    SCOPED_TRACE(picture.name);
    // One export serves both forms, so they are judged on the same input.
    const ExportResult exported = ExportPicture(Graphic(picture.bitmap));
    ASSERT_TRUE(exported.answer);
    for (const RasterForm form : {RasterForm::Standard, RasterForm::Compatible}) {
      SCOPED_TRACE(form == RasterForm::Standard ? "standard" : "compatible");
      CheckForm(form, picture, exported.bytes);
    }
  }
}

// The standard form is the filter's file with the rows decoded: the colour map and every header
// field but the type and the length stay as the filter wrote them.
TEST(RasterForms, StandardChangesOnlyTheEncoding) {
  const Bitmap bitmap = TwoColours(21, 4, BitmapColor(200, 10, 20), kWhite);
  const Bytes filter = ExportPicture(Graphic(bitmap)).bytes;
  const Bytes standard = Convert(RasterForm::Standard, filter).bytes;
  // Two colours at three bytes each make the 6 bytes of map after the header.
  const size_t mapEnd = raster_format::kHeaderSize + 6;
  // The iterator arithmetic below needs at least this many bytes, so a shorter file has to stop
  // the test here.
  ASSERT_GT(standard.size(), mapEnd);
  Bytes header(filter.begin(), filter.begin() + mapEnd);
  raster_format::StoreBigEndian32(header.data() + raster_format::kTypeOffset, 1);
  // The length covers only what follows the map. For 21 pixels at depth 1 a row is 3 bytes and a
  // pad byte, so 4 rows make 16.
  raster_format::StoreBigEndian32(header.data() + raster_format::kLengthOffset,
                                  static_cast<uint32_t>(standard.size() - mapEnd));
  EXPECT_EQ(Bytes(standard.begin(), standard.begin() + mapEnd), header);
  // The filter's encoding runs over the pad bytes too, so this comparison covers them along with
  // the pixels.
  EXPECT_EQ(Bytes(standard.begin() + mapEnd, standard.end()),
            *DecodeRunLength(std::span(filter).subspan(mapEnd)));
}

Bytes HeaderOf(raster_format::Header fields) {
  Bytes bytes(raster_format::kHeaderSize);
  raster_format::StoreHeader(fields, bytes.data());
  return bytes;
}

// The filter writes a map at depths 1 and 8; rows without one still get the colours that the
// import module shows for them: at depth 1 bit 1 black, at depth 8 the greys.
TEST(RasterForms, CompatibleRowsWithoutAMapGetTheColoursTheyStandFor) {
  for (const uint32_t depth : {1u, 8u}) {
    SCOPED_TRACE(depth);
    RasterFixture raster{.width = 11, .height = 3, .depth = depth, .type = 1};
    const uint64_t length = raster_format::ImageDataLength(depth, raster.width, raster.height);
    // The bytes go 5, 42, 79 and so on, wrapping at 256, and fill pads and unused bits as well. At
    // depth 1 a row has 11 bits, so the last five bits of 42 in row 0 are strays that must not
    // reach the picture.
    for (uint64_t i = 0; i < length; ++i) raster.data.push_back(static_cast<uint8_t>(i * 37 + 5));
    const Bytes file = raster.Bytes();
    // The import of the unconverted file is the reference here, as there is no source bitmap to
    // compare with.
    const ImportOutcome original = Import(file);
    ASSERT_TRUE(original.answer) << original.report.reason;

    const Converted converted = Convert(RasterForm::Compatible, file);
    ASSERT_EQ(converted.finished, 0) << (converted.problem ? converted.problem : "");
    EXPECT_EQ(converted.header.depth, 24u);
    const ImportOutcome imported = Import(converted.bytes);
    ASSERT_TRUE(imported.answer) << imported.report.reason;
    EXPECT_EQ(CompareRows(RowsOf(BitmapOf(imported.graphic)), RowsOf(BitmapOf(original.graphic))),
              "");
  }
}

TEST(RasterForms, OutputThatCannotBeConvertedWholeFailsTheWrite) {
  const Bytes filter = ExportPicture(Graphic(TwoColours(21, 4, kBlack, kWhite))).bytes;
  const raster_format::Header good = raster_format::LoadHeader(filter.data());
  Bytes longer = filter;
  longer.push_back(0);
  // Replaces the header alone and keeps the map and rows, so each case built with it differs from
  // a good file in a single field.
  auto with = [&](auto change) {
    raster_format::Header fields = good;
    change(fields);
    Bytes bytes = HeaderOf(fields);
    bytes.insert(bytes.end(), filter.begin() + raster_format::kHeaderSize, filter.end());
    return bytes;
  };
  // A 1-bit picture whose rows fit the length field, and would not at depth 24.
  raster_format::Header huge = good;
  huge.width = huge.height = 65536;
  // Dividing first keeps the product within int: 8192 * 65536 = 536870912. At depth 24 the same
  // picture would need 65536 * 3 * 65536 = 12884901888 bytes, more than 32 bits can hold.
  huge.length = 65536 / 8 * 65536;
  Bytes hugeFile = HeaderOf(huge);
  // The map is complete, so the refusal cannot be put down to a file that ends too early, although
  // no rows follow.
  hugeFile.insert(hugeFile.end(), {200, 0, 10, 0, 20, 0});  // two colours

  struct Case {
    const char* name;
    Bytes file;
    const char* problem;
    // False only means that the output is not checked: when the fault lies in the rows, the header
    // may already have been handed on.
    bool nothingWritten;
  };
  // The cuts follow the layout: 17 falls inside the 32-byte header, 35 is three bytes into the
  // 6-byte map, and 38 is the first byte after it.
  const std::vector<Case> cases = {
      {"nothing", {}, "ends inside the header", true},
      {"half a header", Bytes(filter.begin(), filter.begin() + 17), "ends inside the header", true},
      {"half a colour map", Bytes(filter.begin(), filter.begin() + 35),
       "ends inside the colour map", true},
      {"no rows", Bytes(filter.begin(), filter.begin() + 38), "ends before the last row", false},
      {"a byte short", Bytes(filter.begin(), filter.end() - 1), "ends before the last row", false},
      {"a byte more", longer, "after the last row", false},
      {"another magic", with([](auto& h) { h.magic ^= 1; }), "not a raster file", true},
      {"depth 4", with([](auto& h) { h.depth = 4; }), "depth", true},
      {"red first", with([](auto& h) { h.type = 3; }), "type", true},
      {"a raw map", with([](auto& h) { h.mapType = 2; }), "colour map", true},
      {"a map of 7 bytes", with([](auto& h) { h.mapLength = 7; }), "colour map", true},
      {"too large for depth 24", hugeFile, "too large for the header", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Converted converted = Convert(RasterForm::Compatible, c.file);
    // Finish is the call to check, because a file that is too short can only be recognised once no
    // more input will come.
    EXPECT_EQ(converted.finished, EINVAL);
    // strstr may not be given a null pointer, so this has to stop the test.
    ASSERT_NE(converted.problem, nullptr);
    EXPECT_NE(std::strstr(converted.problem, c.problem), nullptr) << converted.problem;
    if (c.nothingWritten) {
      EXPECT_EQ(converted.bytes.size(), 0u);
    }
  }
}

// Takes `room` bytes, then fails every write.
class FillingBackend final : public StreamBackend {
 public:
  explicit FillingBackend(size_t room) : room_(room) {}
  int Write(const uint8_t* data, size_t size) noexcept override {
    // Counted before the size is looked at, so refused writes count too.
    ++calls;
    // A write that does not fit is refused whole and leaves the room as it was, so a smaller one
    // could still succeed later. That is why the test counts calls as well as bytes.
    if (size > room_) return ENOSPC;
    bytes.insert(bytes.end(), data, data + size);
    room_ -= size;
    return 0;
  }
  Bytes bytes;
  int calls = 0;

 private:
  size_t room_;
};

TEST(RasterForms, AFailingTargetFailsEveryLaterWriteAndTheFinish) {
  const Bytes filter = ExportPicture(Graphic(ColourBitmap(30001, 3, 24, [](uint32_t y, uint32_t x) {
                         return BitmapColor(static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7);
                       }))).bytes;
  // The converted rows take 3 * 90004 = 270012 bytes, so the room runs out well before the end.
  FillingBackend target(100000);
  RasterFormConverter converter(RasterForm::Standard, target);
  int answer = 0;
  size_t at = 0;
  // The step is added after the failing write as well, so at then points behind the refused piece.
  for (; at < filter.size() && answer == 0; at += 1000)
    answer = converter.Write(filter.data() + at, std::min<size_t>(1000, filter.size() - at));
  EXPECT_EQ(answer, ENOSPC);
  // The failure has to surface while input remains, not just in Finish, and the next Write needs
  // something to hand over.
  EXPECT_LT(at, filter.size());
  const int calls = target.calls;
  EXPECT_EQ(converter.Write(filter.data() + at, filter.size() - at), ENOSPC);
  EXPECT_EQ(converter.Finish(), ENOSPC);
  // Problem speaks only about input that cannot be converted; a failing target is reported through
  // its own error code.
  EXPECT_EQ(converter.Problem(), nullptr);
  EXPECT_EQ(target.calls, calls) << "nothing more is handed on after a failure";
  // Bytes the target refused must not be in the count.
  EXPECT_EQ(converter.BytesWritten(), target.bytes.size());
}

TEST(RasterForms, TypeNamesAndTheFilterForm) {
  EXPECT_EQ(RasterFormOfTypeName("rle"), RasterForm::Filter);
  EXPECT_EQ(RasterFormOfTypeName("standard"), RasterForm::Standard);
  // Names are matched with their case, and an unknown one gives no form instead of a default.
  EXPECT_EQ(RasterFormOfTypeName("RLE"), std::nullopt);
  EXPECT_EQ(RasterFormOfTypeName(""), std::nullopt);
  MemoryBackend target;
  // The constructor turns this form down, so a caller has to deal with it before making a
  // converter.
  EXPECT_THROW(RasterFormConverter(RasterForm::Filter, target), std::invalid_argument);
}

}  // namespace
