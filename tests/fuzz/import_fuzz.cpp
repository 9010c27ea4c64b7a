// The import reader on arbitrary bytes. It either refuses the file, with a reason of one line and
// the picture left alone, or gives a picture of the header's size; read in place from memory and
// read a few bytes at a time, it answers the same with the same pixels, and reading for the report
// alone reports the same, and so does reading with a row receiver, which is handed the picture's
// rows byte for byte and leaves the graphic alone. A picture it gives exports through the filter's
// writer to a file that the test reader decodes to that picture's pixels. Progress is one begin,
// one value per row rising from 0 and below 100, one end.
#include <span>
#include <string>
#include <vector>

#include "export/raster_writer.h"
#include "fuzz/fuzz_support.h"
#include "import/raster_reader.h"
#include "support/fixtures.h"
#include "support/import_rows.h"
#include "support/raster_reader.h"

namespace {

// Small enough that a file whose few bytes of runs stand for a large picture stays a fast run.
constexpr uint64_t kMaxPixels = 1 << 16;

struct Outcome {
  bool answer = false;
  Graphic graphic;
  ImportReport report;
  Reference<RecordingIndicator> indicator{new RecordingIndicator};
};

const Bitmap kMarker(1, 1, 24);

Outcome Read(StreamSource& source, size_t bufferSize, bool scanOnly, bool readAlpha = false,
             CollectingRows* rows = nullptr) {
  Outcome outcome;
  outcome.graphic = Graphic(kMarker);
  FilterConfigItem config{Reference<XStatusIndicator>(outcome.indicator.get())};
  config.SetMaxPixels(kMaxPixels);
  config.SetScanOnly(scanOnly);
  config.SetReadAlpha(readAlpha);
  if (rows != nullptr) config.SetImportRows(Reference<XImportRows>(rows));
  IzStream stream(source, bufferSize);
  RasterReader reader;
  outcome.answer = reader.ReadRaster(stream, outcome.graphic, &config);
  outcome.report = config.GetImportReport();
  return outcome;
}

Bitmap BitmapOf(const Graphic& picture) {
  return picture.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false))
      .GetBitmap(nullptr);
}

bool SameReport(const ImportReport& a, const ImportReport& b) {
  return ReportsDiffer(a, b).empty();
}

// The row mode against the picture made whole, with the same settings.
void CheckRowMode(std::span<const uint8_t> bytes, bool readAlpha, const Outcome& whole) {
  MemorySource memory(bytes);
  Reference<CollectingRows> rows(new CollectingRows);
  const Outcome inRows = Read(memory, bytes.size() % 3 + 1, false, readAlpha, rows.get());
  FUZZ_CHECK(inRows.answer == whole.answer, "the row mode answers as the picture does");
  const std::string why = ReportsDiffer(inRows.report, whole.report);
  FUZZ_CHECK(why.empty(), why.c_str());
  FUZZ_CHECK(inRows.indicator->values == whole.indicator->values &&
                 inRows.indicator->events == whole.indicator->events,
             "the row mode tells the same progress");
  FUZZ_CHECK(BitmapOf(inRows.graphic).SharesPixelsWith(kMarker), "the row mode keeps no picture");
  FUZZ_CHECK(rows->misuse.empty(), rows->misuse.c_str());
  if (!whole.answer) return;
  const std::string difference = RowsDiffer(*rows.get(), whole.graphic);
  FUZZ_CHECK(difference.empty(), difference.c_str());
}

void CheckProgress(const RecordingIndicator& indicator, bool read, uint32_t height) {
  FUZZ_CHECK((indicator.events == std::vector<std::string>{"start 100", "end"}),
             "one begin with range 100 and one end");
  if (!read) return;
  FUZZ_CHECK(indicator.values.size() == height, "one value per row");
  for (size_t i = 0; i < indicator.values.size(); ++i) {
    FUZZ_CHECK(indicator.values[i] >= 0 && indicator.values[i] < 100, "values within 0..99");
    if (i > 0) FUZZ_CHECK(indicator.values[i - 1] <= indicator.values[i], "values never fall");
  }
}

void CheckPicture(const Outcome& outcome) {
  const Bitmap bitmap = BitmapOf(outcome.graphic);
  const ImportReport& report = outcome.report;
  FUZZ_CHECK(bitmap.GetWidth() == report.width && bitmap.GetHeight() == report.height,
             "the picture has the header's size");
  const uint16_t bits = report.depth <= 8 ? static_cast<uint16_t>(report.depth) : 24;
  FUZZ_CHECK(bitmap.GetBitCount() == bits, "the picture's bit count follows the depth");
  FUZZ_CHECK(report.lengthField != LengthFieldHolds::Unknown, "the length field was judged");
  const ExportResult exported = ExportPicture(outcome.graphic);
  FUZZ_CHECK(exported.answer, "a picture that was read can be exported");
  const RasterReadResult decoded = ReadRaster(exported.bytes);
  FUZZ_CHECK(decoded.image.has_value(), decoded.error.c_str());
  const std::string difference = ComparePixels(*decoded.image, bitmap);
  FUZZ_CHECK(difference.empty(), difference.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  MemorySource memory(bytes);
  const Outcome inPlace = Read(memory, IzStream::kDefaultBufferSize, false);
  CheckProgress(*inPlace.indicator.get(), inPlace.answer, inPlace.report.height);
  if (inPlace.answer) {
    FUZZ_CHECK(inPlace.report.reason[0] == '\0', "no reason when the file was read");
    CheckPicture(inPlace);
  } else {
    const std::string why = inPlace.report.reason;
    FUZZ_CHECK(!why.empty() && why.find('\n') == std::string::npos, "a refusal says why in a line");
    FUZZ_CHECK(BitmapOf(inPlace.graphic).SharesPixelsWith(kMarker), "a refusal keeps the picture");
  }

  TrickleSource trickle(bytes, size % 7 + 1);
  const Outcome inPieces = Read(trickle, size % 5 + 1, false);
  FUZZ_CHECK(inPieces.answer == inPlace.answer, "the same answer however the bytes come");
  FUZZ_CHECK(SameReport(inPieces.report, inPlace.report), "the same report however the bytes come");
  if (inPlace.answer) {
    FUZZ_CHECK(ExportPicture(inPieces.graphic).bytes == ExportPicture(inPlace.graphic).bytes,
               "the same picture however the bytes come");
  }

  CheckRowMode(bytes, false, inPlace);
  // Depth 32 with its fourth byte as opacity: the rows have it as every fourth byte.
  if (inPlace.report.depth == 32) {
    MemorySource withAlpha(bytes);
    CheckRowMode(bytes, true, Read(withAlpha, IzStream::kDefaultBufferSize, false, true));
  }

  if (inPlace.answer) {
    MemorySource again(bytes);
    const Outcome scanned = Read(again, IzStream::kDefaultBufferSize, true);
    FUZZ_CHECK(scanned.answer, "what is read is scanned");
    FUZZ_CHECK(SameReport(scanned.report, inPlace.report), "scanning reports what reading does");
    FUZZ_CHECK(BitmapOf(scanned.graphic).SharesPixelsWith(kMarker), "scanning keeps no picture");
  }
  return 0;
}
