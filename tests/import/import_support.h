// What the import module's tests share: the module loaded by name as a host loads it, a call of
// its entry point with the host's settings, raster files built by hand, and the pictures a call
// gives looked at as colours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filter/raster_import.h"
#include "host/imaging.h"
#include "host/import_report.h"
#include "tests/support/fixtures.h"
#include "tests/support/import_rows.h"
#include "tests/support/pixel_rows.h"
#include "tests/support/raster_builder.h"

// The loaded module's entry points; the module stays loaded for the test program's lifetime.
GraphicImportFunction ImportEntry();
GetVersionInfoFunction ImportVersionEntry();

// Records what the budget was asked, and answers as told.
class RecordingBudget final : public MemoryBudgetBase {
 public:
  explicit RecordingBudget(bool grant) : grant_(grant) {}
  bool reserve(uint64_t bytes) noexcept override {
    asked.push_back(bytes);
    return grant_;
  }
  std::vector<uint64_t> asked;

 private:
  bool grant_;
};

struct ImportSettings {
  uint64_t maxPixels = kDefaultMaxPixels;
  bool readAlpha = false;
  bool scanOnly = false;
  // 0: the whole file in memory, read in place; otherwise bytes per read of a TrickleSource,
  // through a stream buffer of `bufferSize`.
  size_t trickle = 0;
  size_t bufferSize = IzStream::kDefaultBufferSize;
  RecordingBudget* budget = nullptr;
  RecordingIndicator* indicator = nullptr;
  // Set: the rows go to it, and no picture is made.
  CollectingRows* rows = nullptr;
};

struct ImportOutcome {
  bool answer = false;
  Graphic graphic;
  ImportReport report;
  uint64_t streamPosition = 0;  // bytes the call took from the stream
  // What the indicator was told: its events, then "value N" for each value.
  std::vector<std::string> progress;
};

// Imports through the loaded module. The graphic starts as a 1 x 1 marker picture, so that a test
// sees whether a refusal left it alone.
ImportOutcome Import(const std::vector<uint8_t>& file, const ImportSettings& settings = {});
bool IsUntouchedMarker(const Graphic& graphic);

// The same file with the same settings read through a row receiver: empty when that call answers,
// reports and tells progress as `whole` did, leaves the graphic alone, and gives the pixels of
// `whole`'s picture row for row (RowsDiffer); otherwise the first difference.
std::string RowModeDiffers(const std::vector<uint8_t>& file, const ImportSettings& settings,
                           const ImportOutcome& whole);

// The bitmap of an imported picture, and its alpha mask (empty without one).
Bitmap BitmapOf(const Graphic& graphic);
Bitmap AlphaOf(const Graphic& graphic);

// The one line a refusal must give: not empty, no line break.
bool IsOneLine(const char* reason);
