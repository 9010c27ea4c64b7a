/*
 * Calls the import module through entry points looked up in the loaded library and gathers what a
 * test can observe of the call into one outcome. Import opens the module on first need, sets up
 * the host's side of the call, runs it and copies the results out before its locals go.
 * RowModeDiffers sends the same file through Import again with a row receiver and compares the
 * result with an outcome the caller already has. The marker picture that Import puts in beforehand
 * is what IsUntouchedMarker looks for later.
 */
#include "tests/import/import_support.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

void* LoadedModule() {
  // The initialiser of a function-local static runs once, so every lookup shares one handle.
  static void* module = [] {
    // RTLD_NOW makes an undefined function in the module fail here, with a message, rather than in
    // the middle of a test.
    void* handle = dlopen(RASTER_IMPORT_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", RASTER_IMPORT_MODULE, dlerror());
      std::abort();
    }
    return handle;
  }();
  return module;
}

}  // namespace

GraphicImportFunction ImportEntry() {
  return reinterpret_cast<GraphicImportFunction>(dlsym(LoadedModule(), kGraphicImportSymbol));
}

GetVersionInfoFunction ImportVersionEntry() {
  return reinterpret_cast<GetVersionInfoFunction>(dlsym(LoadedModule(), kGetVersionInfoSymbol));
}

ImportOutcome Import(const std::vector<uint8_t>& file, const ImportSettings& settings) {
  FilterConfigItem config;
  config.SetMaxPixels(settings.maxPixels);
  config.SetReadAlpha(settings.readAlpha);
  config.SetScanOnly(settings.scanOnly);
  if (settings.budget != nullptr) config.SetMemoryBudget(Reference<XMemoryBudget>(settings.budget));
  // This reference keeps a fallback indicator alive until its record is copied below.
  Reference<RecordingIndicator> indicator(settings.indicator != nullptr ? settings.indicator
                                                                        : new RecordingIndicator);
  config.SetStatusIndicator(Reference<XStatusIndicator>(indicator.get()));
  if (settings.rows != nullptr) config.SetImportRows(Reference<XImportRows>(settings.rows));

  ImportOutcome outcome;
  // IsUntouchedMarker tests for this very size and depth, so change the two together.
  outcome.graphic = Graphic(Bitmap(1, 1, 24));
  MemorySource memory(file);
  TrickleSource trickle(file, settings.trickle);
  // Both sources exist, and the cast gives the two branches one common type, so that the reference
  // binds to the chosen object itself.
  StreamSource& source = settings.trickle == 0 ? static_cast<StreamSource&>(memory) : trickle;
  IzStream stream(source, settings.bufferSize);
  outcome.answer = ImportEntry()(stream, outcome.graphic, &config);
  outcome.report = config.GetImportReport();
  outcome.streamPosition = stream.Tell();
  outcome.progress = indicator->events;
  // Values follow all the events, so their order relative to the events is not kept: a value of 5
  // becomes "value 5" at the end.
  for (const int32_t value : indicator->values)
    outcome.progress.push_back("value " + std::to_string(value));
  return outcome;
}

std::string RowModeDiffers(const std::vector<uint8_t>& file, const ImportSettings& settings,
                           const ImportOutcome& whole) {
  Reference<CollectingRows> rows(new CollectingRows);
  ImportSettings inRows = settings;
  inRows.rows = rows.get();
  // The budget is asked for a row rather than the picture; what it is told is tested apart.
  inRows.budget = nullptr;
  // With no indicator given, Import makes a new one, so the progress compared below comes from
  // this run alone.
  inRows.indicator = nullptr;
  const ImportOutcome got = Import(file, inRows);
  if (got.answer != whole.answer)
    return std::string("the row mode answers ") + (got.answer ? "true" : "false") + ": " +
           got.report.reason;
  if (std::string why = ReportsDiffer(got.report, whole.report); !why.empty()) return why;
  if (got.progress != whole.progress) return "the row mode tells other progress";
  if (got.streamPosition != whole.streamPosition) return "the row mode reads on elsewhere";
  // This holds for successes too: the rows go to the receiver and the marker must remain.
  if (!IsUntouchedMarker(got.graphic)) return "the row mode replaced the graphic";
  if (!rows->misuse.empty()) return rows->misuse;
  // Two matching refusals end here, as there is no picture to compare; the number of begin calls
  // is checked for successes only.
  if (!whole.answer) return {};
  if (rows->begins != 1) return "begin was not called once";
  return RowsDiffer(*rows.get(), whole.graphic);
}

// Goes by size, depth and lack of alpha, not colour, so a file that itself imports as 1 x 1 at 24
// bits without alpha cannot be told from the marker.
bool IsUntouchedMarker(const Graphic& graphic) {
  const Bitmap bitmap = BitmapOf(graphic);
  return bitmap.GetWidth() == 1 && bitmap.GetHeight() == 1 && bitmap.GetBitCount() == 24 &&
         !graphic.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false))
              .HasAlpha();
}

Bitmap BitmapOf(const Graphic& graphic) {
  return graphic.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false))
      .GetBitmap(nullptr);
}

Bitmap AlphaOf(const Graphic& graphic) {
  return graphic.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false))
      .GetAlpha();
}

bool IsOneLine(const char* reason) {
  // A line break at the very end counts too: "bad depth\n" fails. The pointer must not be null.
  return reason[0] != '\0' && std::strchr(reason, '\n') == nullptr;
}
