#include "rasterimport/import_job.h"

#include <unistd.h>

#include "batch/module_guard.h"
#include "command_line/program.h"
#include "core/delivery.h"
#include "core/import.h"
#include "core/quote.h"
#include "delivery/input_file.h"
#include "delivery/standard_streams.h"
#include "filter/raster_format.h"
#include "rasterimport/file_sink.h"
#include "rasterimport/info.h"
#include "rasterimport/picture_writer.h"

namespace {

using raster_core::ImportRequest;
using raster_core::ImportResult;
using raster_core::Reservation;
using raster_core::Target;

// What an import holds besides its picture, or its row and the writer's rows: the sink's buffers,
// and within a MiB more the input stream's buffer and libpng's and zlib's state.
constexpr uint64_t kImportAllowance = FileSink::kMemory + (uint64_t{1} << 20);

bool HadColorMap(const ImportReport& report) {
  return report.mapType == static_cast<uint32_t>(raster_format::MapType::EqualRgb) &&
         report.mapLength != 0;
}

OutputPicture PictureOf(Graphic graphic) {
  const BitmapEx picture =
      graphic.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false));
  return {picture.GetBitmap(nullptr), picture.GetAlpha()};
}

// Standard output whose reader has gone ends the program (EndIfStandardOutputGone).
std::string WriteTo(int fd, const OutputPicture& picture, const PictureOutput& output,
                    const std::string& name, uint64_t& bytes) {
  FileSink sink(fd, false);
  std::string kind;
  try {
    kind = WritePicture(picture, output, sink, name);
  } catch (const Error&) {
    EndIfStandardOutputGone(fd, sink.Error());
    throw;
  }
  bytes = sink.Bytes();
  return kind;
}

// The rows of the import written as they come, into the sink of a file that becomes the target
// only once the import and the writing are done: the picture is never held whole.
class StreamedPicture final : public raster_core::RowReceiver {
 public:
  StreamedPicture(PictureOutput output, FileSink& sink, const std::string& name,
                  Reservation& reservation)
      : output_(std::move(output)), sink_(sink), name_(name), reservation_(reservation) {}

  void Begin(const ImportRowFormat& format, const ImportReport& report) override {
    PictureShape shape{
        format.width, format.height, format.bitCount,
        std::vector<BitmapColor>(format.palette, format.palette + format.paletteCount)};
    // The module has the row it decodes into held by now; the writer's own rows come on top.
    reservation_.HoldAtLeast(format.rowBytes + kImportAllowance +
                             WriterMemory(shape, output_.format));
    output_.hadColorMap = HadColorMap(report);
    writer_ = StartPicture(shape, output_, sink_, name_);
  }
  uint8_t* RowBuffer(uint32_t) override {
    row_ = writer_->RowBuffer();
    return row_;
  }
  void RowDone(uint32_t) override { writer_->PutRow(row_); }

  // After the import: the file complete in the sink; what it was written as.
  std::string Finish() {
    // A module that answers yes without handing over any row (one built before the receiver
    // existed, loaded with --module) gave nothing to write.
    if (writer_ == nullptr) throw Error(Cause::Module, "the import module gave no rows");
    writer_->Finish();
    return writer_->Kind();
  }

 private:
  PictureOutput output_;
  FileSink& sink_;
  const std::string& name_;
  Reservation& reservation_;
  std::unique_ptr<RowWriter> writer_;
  uint8_t* row_ = nullptr;
};

// A target that is not a regular file is written to as it is: nothing of the picture is written
// before all of it was read, so a failure of the file leaves nothing there.
std::string WriteDirect(const Target& target, const OutputPicture& picture,
                        const PictureOutput& output, const std::string& name, uint64_t& bytes) {
  if (target.path == "-") return WriteTo(STDOUT_FILENO, picture, output, name, bytes);
  std::string kind;
  raster_core::WriteToDirectTarget(
      target.path, name, [&](int fd) { kind = WriteTo(fd, picture, output, name, bytes); });
  return kind;
}

std::string Describe(const PlannedOutput& job, const ImportReport& report, bool alpha,
                     const std::string& kind, uint64_t bytes) {
  return QuoteName(job.input) + " -> " + QuoteName(job.output) + ": " +
         DescribeRaster(report, alpha) + "; " + kind + ", " + std::to_string(bytes) +
         " bytes written";
}

raster_core::ModuleCall AroundModule(const ImportTask& task) {
  return module_guard::Around(task.slot, task.job.input, "the import module ended the program");
}

InputReport InfoOf(const ImportTask& task, InputFile& input) {
  FileDescriptorSource source(input.Descriptor());
  const ImportRequest request{.maxPixels = task.settings.options.maxPixels,
                              .scanOnly = true,
                              .rowsRead = task.console.RowsListener(task.index, Stage::Reading),
                              .aroundModule = AroundModule(task)};
  const ImportResult result = raster_core::ImportRaster(task.settings.module, source, request);
  task.console.Progress(task.index, Stage::Writing, 1);
  return {true, {{false, QuoteName(task.job.input) + ": " + DescribeRaster(result.report)}}};
}

}  // namespace

std::vector<PlannedOutput> PlanImports(const Options& options) {
  if (options.info) {
    std::vector<PlannedOutput> planned;
    for (const std::string& input : options.inputs) planned.push_back({input, {}, false, {}});
    return planned;
  }
  return PlanOutputs(options.inputs, options.output, [&](const std::string& input) {
    return DefaultOutputName(input, options.directory, ExtensionOf(options.format));
  });
}

StageShares ImportShares(const Options& options) {
  if (options.info) return {.reading = 1, .writing = 0, .finishing = 0};
  const double finishing = !options.sync ? 0.02 : options.format == OutputFormat::Pnm ? 0.5 : 0.05;
  // The rows are written as they are read: the two go together.
  return {.reading = (1 - finishing) / 2, .writing = (1 - finishing) / 2, .finishing = finishing};
}

InputReport RunImport(const ImportTask& task) {
  const ImportSettings& settings = task.settings;
  const PlannedOutput& job = task.job;
  Console& console = task.console;
  const size_t index = task.index;
  if (!job.clash.empty()) throw Error(Cause::Usage, job.clash);
  InputFile input;
  OpenInput(job.input, input);
  if (settings.options.info) return InfoOf(task, input);
  if (job.output.empty()) throw Error(Cause::Usage, "not a file name");
  const Target target = raster_core::CheckTarget(job.output, job.toStandardOutput, &input.status,
                                                 settings.options.force, kForceHint);

  Reservation reservation(settings.budget);
  FileDescriptorSource source(input.Descriptor());
  ImportRequest request{
      .maxPixels = settings.options.maxPixels,
      .readAlpha = settings.options.alpha,
      .holdMemory =
          [&reservation](uint64_t bytes) { reservation.HoldAtLeast(bytes + kImportAllowance); },
      .rowsRead = console.RowsListener(index, Stage::Reading),
      .aroundModule = AroundModule(task)};
  const std::string name = job.toStandardOutput ? "standard output" : QuoteName(job.output);
  PictureOutput output{settings.options.format, settings.options.pnmKind, false,
                       console.RowsListener(index, Stage::Writing)};
  uint64_t bytes = 0;
  std::string kind;
  ImportResult result;
  if (target.direct) {
    result = raster_core::ImportRaster(settings.module, source, request);
    output.hadColorMap = HadColorMap(result.report);
    const OutputPicture picture = PictureOf(std::move(result.graphic));
    // The picture is held whole by now; the writer's rows come on top, as they do for a file.
    reservation.HoldAtLeast(reservation.Held() + WriterMemory(ShapeOf(picture), output.format));
    kind = WriteDirect(target, picture, output, name, bytes);
    // Written to as it is, such a target needs no finishing.
    console.Progress(index, Stage::Finishing, 1);
  } else {
    raster_core::TempFile temp(target.path, name, task.slot);
    // PNG rows take far longer to compress than to write: only PNM's writes are worth a thread.
    FileSink sink(temp.Descriptor(), settings.options.format == OutputFormat::Pnm);
    StreamedPicture streamed(output, sink, name, reservation);
    request.rows = &streamed;
    result = raster_core::ImportRaster(settings.module, source, request);
    kind = streamed.Finish();
    bytes = sink.Bytes();
    temp.CommitTo(settings.options.force, settings.options.sync, settings.newFileMode, kForceHint,
                  console.FractionListener(index, Stage::Finishing));
  }
  InputReport report;
  report.written = true;
  if (settings.options.verbose)
    report.lines.push_back({settings.verboseToStderr,
                            Describe(job, result.report, settings.options.alpha, kind, bytes)});
  return report;
}
