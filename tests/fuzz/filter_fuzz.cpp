// The filter's writer on bitmaps whose shape and pixels come from the fuzz bytes. Either the
// bitmap is refused (answer false, no byte written, byte order kept) or the file decodes to
// exactly its pixels; progress is one begin, one value per row rising from 0 and below 100, one
// end; every encoder path the processor has writes the same bytes with the same progress; and a
// stream whose backend fails part way never gets a true answer.
//
// Input: shape byte, width, height (each 0-255, at most 4096 pixels in all), palette size (16
// bits), stream buffer size, bytes the failing backend takes (16 bits), palette colours (3 bytes
// each), then pixel bytes, repeated as often as the rows need them.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "export/raster_writer.h"
#include "fuzz/fuzz_support.h"
#include "support/fixtures.h"
#include "support/raster_reader.h"

namespace {

// Shape byte: bits 0-2 pick one of these bit counts, or 7 for an empty picture.
constexpr uint16_t kBitCounts[] = {1, 2, 4, 8, 16, 24, 32};
constexpr unsigned kEmptyPicture = 7;
constexpr uint8_t kWithAlpha = 1 << 3;
constexpr uint8_t kStartBigEndian = 1 << 4;
constexpr unsigned kProgressShift = 5;  // bits 5-6
constexpr uint8_t kFailingBackend = 1 << 7;
constexpr uint32_t kMaxPixels = 4096;

enum class Progress { NoConfigItem, ItemWithoutIndicator, Recording };

struct Case {
  unsigned kind = 0;
  uint16_t bitCount = 0;  // 0 for the empty picture
  bool withAlpha = false;
  uint16_t byteOrder = kNumberFormatIntLittleEndian;
  Progress progress = Progress::NoConfigItem;
  bool failingBackend = false;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t bufferSize = OzStream::kDefaultBufferSize;
  size_t backendTakes = 0;
  BitmapPalette palette;
  std::span<const uint8_t> pixels;
};

Case ReadCase(FuzzBytes& in) {
  Case c;
  const uint8_t shape = in.Byte();
  c.kind = shape & 7;
  c.bitCount = c.kind == kEmptyPicture ? 0 : kBitCounts[c.kind];
  c.withAlpha = (shape & kWithAlpha) != 0;
  c.byteOrder =
      (shape & kStartBigEndian) ? kNumberFormatIntBigEndian : kNumberFormatIntLittleEndian;
  const unsigned progress = (shape >> kProgressShift) & 3;
  c.progress = progress == 0   ? Progress::NoConfigItem
               : progress == 1 ? Progress::ItemWithoutIndicator
                               : Progress::Recording;
  c.failingBackend = (shape & kFailingBackend) != 0;
  c.width = in.Byte();
  c.height = in.Byte();
  // Wide rows and tall pictures both, but never both at once: each run stays fast.
  if (c.width != 0) c.height = std::min(c.height, kMaxPixels / c.width);
  const uint16_t paletteWord = in.Word();
  const uint8_t bufferByte = in.Byte();
  if (bufferByte != 0) c.bufferSize = bufferByte;
  c.backendTakes = in.Word();
  // Palettes of every size the host accepts, the empty one included.
  if (c.bitCount != 0 && c.bitCount <= 8) {
    const size_t paletteSize = paletteWord % ((size_t{1} << c.bitCount) + 1);
    for (size_t i = 0; i < paletteSize; ++i) {
      const uint8_t red = in.Byte(), green = in.Byte(), blue = in.Byte();
      c.palette.emplace_back(red, green, blue);
    }
  }
  c.pixels = in.Rest();
  return c;
}

// Fills every row, padding bits included, so that stray bits beyond the width would show.
void FillRows(Bitmap& bitmap, std::span<const uint8_t> pixels) {
  size_t next = 0;
  for (uint32_t y = 0; y < bitmap.GetHeight(); ++y) {
    uint8_t* row = bitmap.GetScanlineForWrite(y);
    for (size_t i = 0; i < bitmap.GetScanlineSize(); ++i) {
      row[i] = pixels.empty() ? 0 : pixels[next];
      if (!pixels.empty()) next = (next + 1) % pixels.size();
    }
  }
}

Graphic MakePicture(const Case& c, Bitmap& bitmap) {
  if (c.kind == kEmptyPicture) return Graphic();
  bitmap = Bitmap(c.width, c.height, c.bitCount, c.palette);
  FillRows(bitmap, c.pixels);
  if (!c.withAlpha) return Graphic(bitmap);
  Bitmap alpha(c.width, c.height, 8);
  FillRows(alpha, c.pixels.empty() ? c.pixels : c.pixels.subspan(1));
  return Graphic(BitmapEx(bitmap, alpha));
}

// Takes the first `capacity` bytes, then refuses every write that does not fit.
class FailingBackend final : public StreamBackend {
 public:
  explicit FailingBackend(size_t capacity) noexcept : capacity_(capacity) {}
  int Write(const uint8_t* data, size_t size) noexcept override {
    if (size > capacity_ - bytes.size()) return ENOSPC;
    bytes.insert(bytes.end(), data, data + size);
    return 0;
  }
  std::vector<uint8_t> bytes;

 private:
  size_t capacity_;
};

struct Outcome {
  bool answer = false;
  uint16_t byteOrderAfter = 0;
};

Outcome Export(const Graphic& picture, StreamBackend& backend, const Case& c,
               FilterConfigItem* configItem, EncoderPath path = FastestEncoderPath()) {
  OzStream stream(backend, c.bufferSize);
  stream.SetNumberFormatInt(c.byteOrder);
  RasterWriter writer;
  FUZZ_CHECK(writer.UseEncoderPath(path), "the processor has the encoder path");
  Outcome outcome;
  outcome.answer = writer.WriteRaster(picture, stream, configItem);
  outcome.byteOrderAfter = stream.GetNumberFormatInt();
  return outcome;
}

// What the file can describe: a picture with pixels and, below 9 bits, a palette.
bool IsWritable(const Case& c) {
  return c.kind != kEmptyPicture && c.width != 0 && c.height != 0 &&
         (c.bitCount > 8 || !c.palette.empty());
}

void CheckProgress(const RecordingIndicator& indicator, bool written, uint32_t height) {
  FUZZ_CHECK((indicator.events == std::vector<std::string>{"start 100", "end"}),
             "one begin with range 100 and one end");
  if (!written) {
    FUZZ_CHECK(indicator.values.empty(), "no row progress for a refused picture");
    return;
  }
  FUZZ_CHECK(indicator.values.size() == height, "one value per row");
  FUZZ_CHECK(indicator.values.front() == 0, "progress starts at 0");
  for (size_t i = 0; i < indicator.values.size(); ++i) {
    FUZZ_CHECK(indicator.values[i] >= 0 && indicator.values[i] < 100, "values within 0..99");
    if (i > 0) FUZZ_CHECK(indicator.values[i - 1] <= indicator.values[i], "values never fall");
  }
}

void CheckFile(const std::vector<uint8_t>& file, const Bitmap& bitmap) {
  const RasterReadResult read = ReadRaster(file);
  FUZZ_CHECK(read.image.has_value(), read.error.c_str());
  const std::string difference = ComparePixels(*read.image, bitmap);
  FUZZ_CHECK(difference.empty(), difference.c_str());
}

// A backend that stops taking bytes part way: the answer is true only if it took the whole file,
// and what it took is the start of that file.
void CheckFailingBackend(const Graphic& picture, const Case& c, bool written,
                         const std::vector<uint8_t>& file) {
  FailingBackend backend(c.backendTakes);
  const Outcome outcome = Export(picture, backend, c, nullptr);
  FUZZ_CHECK(outcome.answer == (written && c.backendTakes >= file.size()),
             "the answer says whether the backend took the whole file");
  FUZZ_CHECK(outcome.byteOrderAfter == c.byteOrder, "byte order restored on a failing stream");
  FUZZ_CHECK(backend.bytes.size() <= file.size() &&
                 std::equal(backend.bytes.begin(), backend.bytes.end(), file.begin()),
             "a failing backend gets the start of the file");
}

// The portable path, whose file was checked above, is the reference for the others: the same
// answer, bytes and progress.
void CheckEncoderPaths(const Graphic& picture, const Case& c, const Outcome& outcome,
                       const std::vector<uint8_t>& file, const RecordingIndicator& progress) {
  for (EncoderPath path : kEncoderPaths) {
    if (path == EncoderPath::Portable || !EncoderPathAvailable(path)) continue;
    Reference<RecordingIndicator> indicator(new RecordingIndicator);
    FilterConfigItem config{Reference<XStatusIndicator>(indicator.get())};
    MemoryBackend memory;
    const Outcome other =
        Export(picture, memory, c, c.progress == Progress::Recording ? &config : nullptr, path);
    FUZZ_CHECK(other.answer == outcome.answer, "every encoder path gives the same answer");
    FUZZ_CHECK(memory.Bytes() == file, "every encoder path writes the same bytes");
    if (c.progress == Progress::Recording)
      FUZZ_CHECK(indicator->values == progress.values, "every encoder path reports alike");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in({data, size});
  const Case c = ReadCase(in);
  Bitmap bitmap;
  const Graphic picture = MakePicture(c, bitmap);

  Reference<RecordingIndicator> indicator(new RecordingIndicator);
  FilterConfigItem withIndicator{Reference<XStatusIndicator>(indicator.get())};
  FilterConfigItem withoutIndicator;
  FilterConfigItem* configItem = c.progress == Progress::Recording              ? &withIndicator
                                 : c.progress == Progress::ItemWithoutIndicator ? &withoutIndicator
                                                                                : nullptr;

  MemoryBackend memory;
  const Outcome outcome = Export(picture, memory, c, configItem, EncoderPath::Portable);
  const bool written = IsWritable(c);
  FUZZ_CHECK(outcome.answer == written, "accepts exactly the pictures the file can describe");
  FUZZ_CHECK(outcome.byteOrderAfter == c.byteOrder, "byte order restored");
  FUZZ_CHECK(bitmap.GetOpenAccessCount() == 0, "read access given back");
  FUZZ_CHECK(bitmap.GetBitCount() == c.bitCount, "the caller's bitmap keeps its bit count");
  if (written) {
    CheckFile(memory.Bytes(), bitmap);
  } else {
    FUZZ_CHECK(memory.Bytes().empty(), "a refused picture writes no byte");
  }
  if (c.progress == Progress::Recording) CheckProgress(*indicator.get(), written, c.height);
  CheckEncoderPaths(picture, c, outcome, memory.Bytes(), *indicator.get());
  if (c.failingBackend) CheckFailingBackend(picture, c, written, memory.Bytes());
  return 0;
}
