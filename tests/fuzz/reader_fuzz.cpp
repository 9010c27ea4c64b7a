// The picture readers on arbitrary bytes: they either refuse with a PictureError or give a
// picture, and a picture they give is exported through the filter's writer and must decode, with
// the test reader, to that picture's pixels. Read streamed, in bands of a few rows, the same bytes
// export to the same file, or fail with the same message, at reading or among the rows. Any
// other exception escapes and is a finding.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "export/raster_writer.h"
#include "fuzz/fuzz_support.h"
#include "readers/picture_reader.h"
#include "support/fixtures.h"
#include "support/raster_reader.h"

namespace {

// Small enough that a picture whose few bytes inflate to its whole size stays a fast run.
const ReadOptions kLimits{.maxPixels = 1 << 16};
const ReadOptions kStreamed{.maxPixels = 1 << 16, .streamed = true, .streamWindowBytes = 64};

// The bitmap the filter writes from a picture: the one it asks the picture for.
Bitmap BitmapOf(const Graphic& picture) {
  return picture.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false))
      .GetBitmap(nullptr);
}

// The whole read's outcome: the file its picture exports to, or its refusal.
struct Outcome {
  std::string error;
  std::vector<uint8_t> file;
};

std::string MessageOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PictureError& error) {
    return error.what();
  }
}

// The same bytes read streamed: the same file, or the same refusal.
void CheckStreamed(std::span<const uint8_t> bytes, const Outcome& whole) {
  Graphic picture;
  try {
    picture = ReadPictureFromMemory(bytes, kStreamed);
  } catch (const PictureError& error) {
    FUZZ_CHECK(whole.error == error.what(), "a streamed read is refused as a whole one is");
    return;
  }
  const ExportResult result = ExportPicture(picture);
  const std::exception_ptr failure = BitmapOf(picture).GetStreamFailure();
  if (!whole.error.empty()) {
    FUZZ_CHECK(!result.answer && failure, "a picture refused whole fails among its rows");
    FUZZ_CHECK(MessageOf(failure) == whole.error, "a streamed picture fails as the whole one");
    return;
  }
  FUZZ_CHECK(result.answer && !failure, "a picture read whole is exported streamed");
  FUZZ_CHECK(result.bytes == whole.file, "a streamed picture exports to the whole one's file");
}

void CheckExport(const Graphic& picture, Outcome& outcome) {
  const Bitmap bitmap = BitmapOf(picture);
  FUZZ_CHECK(!bitmap.IsEmpty() && bitmap.GetWidth() != 0 && bitmap.GetHeight() != 0,
             "a picture that was read has pixels");
  FUZZ_CHECK(bitmap.GetWidth() * uint64_t{bitmap.GetHeight()} <= kLimits.maxPixels,
             "a picture that was read keeps to the pixel limit");

  Reference<RecordingIndicator> indicator(new RecordingIndicator);
  FilterConfigItem config{Reference<XStatusIndicator>(indicator.get())};
  const ExportResult result = ExportPicture(picture, &config);
  FUZZ_CHECK(result.answer, "a picture that was read can be exported");
  FUZZ_CHECK((indicator->events == std::vector<std::string>{"start 100", "end"}),
             "one begin and one end");
  const RasterReadResult read = ReadRaster(result.bytes);
  FUZZ_CHECK(read.image.has_value(), read.error.c_str());
  const std::string difference = ComparePixels(*read.image, bitmap);
  FUZZ_CHECK(difference.empty(), difference.c_str());
  outcome.file = result.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  Graphic picture;
  Outcome whole;
  try {
    picture = ReadPictureFromMemory(bytes, kLimits);
  } catch (const PictureError& error) {
    const std::string why = error.what();
    // A control byte of the file's (an escape, a return) would act on the terminal that shows it.
    const bool printable = std::none_of(why.begin(), why.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    FUZZ_CHECK(!why.empty() && printable, "a refusal says why in a line of printable characters");
    whole.error = why;
    CheckStreamed(bytes, whole);
    return 0;
  }
  FUZZ_CHECK(DetectPictureFormat(bytes.first(std::min(size, kSignatureBytes))) != nullptr,
             "only a known format gives a picture");
  CheckExport(picture, whole);
  CheckStreamed(bytes, whole);
  return 0;
}
