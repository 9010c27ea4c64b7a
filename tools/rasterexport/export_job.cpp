#include "rasterexport/export_job.h"

#include <cstdio>
#include <optional>

#include "batch/module_guard.h"
#include "command_line/program.h"
#include "core/delivery.h"
#include "core/export.h"
#include "core/quote.h"
#include "delivery/input_file.h"
#include "delivery/standard_streams.h"
#include "filter/raster_format.h"
#include "rasterexport/raster_input.h"
#include "readers/picture_reader.h"

namespace {

using raster_core::ExportSummary;
using raster_core::Reservation;

// What an export holds besides its pictures while it reads one: the reader's input buffer, the
// output stream's, the decoders' structures.
constexpr uint64_t kReadAllowance = uint64_t{1} << 20;

// The reader reserves what reading takes before it takes it; the export holds that until it is
// done, and more if the filter needs more. What the reader notices on its way goes into `lines`
// at once, so that it is told even when the picture then fails.
Graphic ReadInput(const ExportTask& task, InputFile& input, Reservation& reservation,
                  std::vector<ConsoleLine>& lines) {
  // Pictures that are not composited are read as their rows are exported, where the format
  // allows: in the memory of a window of rows rather than of the picture.
  ReadOptions options{.maxPixels = task.settings.options.maxPixels,
                      .page = task.settings.options.page,
                      .streamed = !task.settings.options.background};
  options.rowsRead = task.console.RowsListener(task.index, Stage::Reading);
  options.readRaster = RasterReaderFor(task.job.input, task.slot);
  options.reserveMemory = [&reservation](uint64_t bytes) {
    reservation.HoldAtLeast(bytes + kReadAllowance);
  };
  options.notice = [&lines, &task](const std::string& notice) {
    lines.push_back({true, InputLine(task.job.input, notice)});
  };
  try {
    return ReadPicture(input.file, options);
  } catch (...) {
    raster_core::RethrowAsPictureFailure();
  }
}

// What -v adds about transparency: nothing for a picture that has none.
std::string DescribeTransparency(const ExportSettings& settings, const ExportSummary& summary) {
  if (summary.notOpaque == 0) return {};
  const std::string count = "; " + std::to_string(summary.notOpaque) +
                            (summary.notOpaque == 1 ? " pixel" : " pixels") + " not fully opaque";
  const std::optional<Color>& background = settings.options.background;
  if (!background) return count + ", their colours written as stored";
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%02x%02x%02x", background->GetRed(),
                background->GetGreen(), background->GetBlue());
  return count + ", composited onto " + colour;
}

std::string Describe(const PlannedOutput& job, const ExportSummary& summary) {
  const uint64_t stored = summary.encodedLength;
  std::string data = "image data " + std::to_string(stored) + " bytes, not encoded";
  if (raster_format::IsEncoded(summary.type)) {
    char ratio[32] = "-";
    if (stored != 0)
      std::snprintf(ratio, sizeof ratio, "%.2f:1",
                    static_cast<double>(summary.dataLength) / stored);
    data = "image data " + std::to_string(summary.dataLength) + " -> " + std::to_string(stored) +
           " bytes (" + ratio + ")";
  }
  const uint32_t entries = summary.mapLength / raster_format::kColorMapPlanes;
  std::string map = std::to_string(entries) + " palette entries";
  if (summary.mapLength == 0)
    map = summary.depth == 1 ? "no colour map (black and white)" : "no colour map";
  return QuoteName(job.input) + " -> " + QuoteName(job.output) + ": " +
         std::to_string(summary.width) + " x " + std::to_string(summary.height) + ", depth " +
         std::to_string(summary.depth) + ", " + map + ", " + std::to_string(summary.fileSize) +
         " bytes written, " + data;
}

// One input's export, its notices gathered in `notices` as they come.
InputReport ExportOne(const ExportTask& task, std::vector<ConsoleLine>& notices) {
  const ExportSettings& settings = task.settings;
  const Options& options = settings.options;
  const PlannedOutput& job = task.job;
  if (!job.clash.empty()) throw Error(Cause::Usage, job.clash);
  if (job.output.empty()) throw Error(Cause::Usage, "not a file name");
  InputFile input;
  OpenInput(job.input, input);
  raster_core::Destination destination;
  destination.kind = raster_core::Destination::Kind::Path;
  destination.target = raster_core::CheckTarget(job.output, job.toStandardOutput, &input.status,
                                                options.force, kForceHint);
  Reservation reservation(settings.budget);
  const Graphic graphic = ReadInput(task, input, reservation, notices);

  raster_core::ExportRequest request;
  request.form = options.form;
  request.keepLength = options.keepLength;
  request.background = options.background;
  request.countNotOpaque = options.verbose;
  request.indicator = task.console.MakeIndicator(task.index, Stage::Writing);
  request.aroundModule =
      module_guard::Around(task.slot, job.input, "the filter module ended the program");
  request.reservation = &reservation;
  request.lengthHint = " (--keep-length writes the filter's length instead)";
  destination.shownName = job.toStandardOutput ? "standard output" : QuoteName(job.output);
  destination.replace = options.force;
  destination.durable = options.sync;
  destination.newFileMode = settings.newFileMode;
  destination.slot = task.slot;
  destination.hint = kForceHint;
  destination.finishing = task.console.FractionListener(task.index, Stage::Finishing);
  destination.writeFailed = EndIfStandardOutputGone;
  const ExportSummary summary =
      raster_core::ExportPicture(settings.module, graphic, request, destination);

  InputReport report;
  report.written = true;
  report.lines = std::move(notices);
  if (options.verbose)
    report.lines.push_back({settings.verboseToStderr,
                            Describe(job, summary) + DescribeTransparency(settings, summary)});
  return report;
}

}  // namespace

std::vector<PlannedOutput> PlanExports(const Options& options) {
  return PlanOutputs(options.inputs, options.output, [&](const std::string& input) {
    return DefaultOutputName(input, options.directory, kRasterExtension);
  });
}

StageShares ExportShares(const Options& options) {
  if (options.sync) return {.reading = 0.5, .writing = 0.15, .finishing = 0.35};
  return {.reading = 0.75, .writing = 0.22, .finishing = 0.03};
}

InputReport RunExport(const ExportTask& task) {
  std::vector<ConsoleLine> notices;
  try {
    return ExportOne(task, notices);
  } catch (const Error& error) {
    // What the reader noticed before the input failed is still told, before the failure.
    if (notices.empty()) throw;
    InputReport report;
    report.lines = std::move(notices);
    report.lines.push_back({true, InputLine(task.job.input, error.what())});
    return report;
  }
}
