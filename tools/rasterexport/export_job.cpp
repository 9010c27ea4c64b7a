#include "tools/rasterexport/export_job.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "filter/raster_format.h"
#include "host/forms/raster_form.h"
#include "host/readers/picture_reader.h"
#include "host/readers/quote.h"
#include "host/readers/transparency.h"
#include "host/stream.h"
#include "tools/common/input_file.h"
#include "tools/common/memory_budget.h"
#include "tools/common/module_guard.h"
#include "tools/common/output_file.h"
#include "tools/common/output_target.h"
#include "tools/common/program.h"
#include "tools/rasterexport/raster_output.h"

namespace {

// What an export holds besides its pictures: the reader's input buffer, the output stream's, the
// decoders' structures.
constexpr uint64_t kExportAllowance = uint64_t{1} << 20;

// What the export holds once the picture is read: its bitmaps and the 8-bit copy that the filter
// makes of a 4-bit bitmap.
uint64_t ExportNeed(const Graphic& graphic) {
  const BitmapEx bitmapEx =
      graphic.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false));
  const Bitmap bitmap = bitmapEx.GetBitmap(nullptr);
  uint64_t need = kExportAllowance + bitmap.GetSizeBytes();
  if (bitmapEx.HasAlpha()) need += bitmapEx.GetAlpha().GetSizeBytes();
  if (bitmap.GetBitCount() == 4)
    need += Bitmap::ScanlineSizeOf(bitmap.GetWidth(), 8) * bitmap.GetHeight();
  return need;
}

// Besides its new bitmap, compositing a palette picture holds tables that map each entry and
// opacity to the blended entry.
constexpr uint64_t kBlendTables = uint64_t{256} << 10;

uint64_t SaturatingSum(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The picture on the background, made while the reservation holds both it and the one it is made
// from, whose bitmap may grow to 24 bits.
Graphic Composited(const Graphic& graphic, Color background, Reservation& reservation) {
  const Bitmap bitmap =
      graphic.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false))
          .GetBitmap(nullptr);
  const uint64_t blended = Bitmap::SizeBytesFor(bitmap.GetWidth(), bitmap.GetHeight(), 24);
  reservation.HoldAtLeast(SaturatingSum(ExportNeed(graphic), SaturatingSum(blended, kBlendTables)));
  Graphic composited = CompositeOnto(graphic, background);
  reservation.HoldAtLeast(ExportNeed(composited));
  return composited;
}

// A picture as it goes to the filter, and how much of it was transparent as read.
struct InputPicture {
  Graphic graphic;
  uint64_t notOpaque = 0;  // pixels below full opacity; counted only for -v and --background
};

// The reader reserves what reading takes before it takes it; the export holds that until it is
// done, and more if the filter needs more. What the reader notices on its way goes into `lines`
// at once, so that it is told even when the picture then fails.
InputPicture ReadInput(const ExportSettings& settings, const PlannedExport& job, InputFile& input,
                       Reservation& reservation, const ReadHooks& hooks,
                       std::vector<ConsoleLine>& lines) {
  ReadOptions options{.maxPixels = settings.options.maxPixels, .page = settings.options.page};
  options.rowsRead = hooks.rowsRead;
  options.readRaster = hooks.readRaster;
  options.reserveMemory = [&reservation](uint64_t bytes) {
    try {
      reservation.HoldAtLeast(bytes + kExportAllowance);
    } catch (const ToolError& error) {
      throw PictureError(error.what());
    }
  };
  options.notice = [&lines, &job](const std::string& notice) {
    lines.push_back({true, InputLine(job.input, notice)});
  };
  try {
    InputPicture picture{ReadPicture(input.file, options)};
    reservation.HoldAtLeast(ExportNeed(picture.graphic));
    const std::optional<Color>& background = settings.options.background;
    if (settings.options.verbose || background)
      picture.notOpaque = CountNotOpaquePixels(picture.graphic);
    if (background && picture.notOpaque != 0)
      picture.graphic = Composited(picture.graphic, *background, reservation);
    return picture;
  } catch (const std::bad_alloc&) {
    throw ToolError("not enough memory for the picture");
  } catch (const std::exception& error) {  // PictureError, or a bitmap the host cannot make
    throw ToolError(error.what());
  }
}

// What -v adds about transparency: nothing for a picture that has none.
std::string DescribeTransparency(const ExportSettings& settings, const InputPicture& picture) {
  if (picture.notOpaque == 0) return {};
  const std::string count = "; " + std::to_string(picture.notOpaque) +
                            (picture.notOpaque == 1 ? " pixel" : " pixels") + " not fully opaque";
  const std::optional<Color>& background = settings.options.background;
  if (!background) return count + ", their colours written as stored";
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%02x%02x%02x", background->GetRed(),
                background->GetGreen(), background->GetBlue());
  return count + ", composited onto " + colour;
}

// The module's answer. Whatever it throws is this input's failure alone, and should it end the
// program, the program fails.
bool CallModule(const ExportSettings& settings, const PlannedExport& job, size_t slot,
                OzStream& stream, const Graphic& graphic, FilterConfigItem& config) {
  const module_guard::InModule inModule(
      slot, InputLine(job.input, "the filter module ended the program"));
  try {
    return settings.module.Export(stream, graphic, &config);
  } catch (const std::exception& error) {
    throw ToolError(std::string("the filter module failed: ") + error.what());
  } catch (...) {
    throw ToolError("the filter module failed with an exception of unknown type");
  }
}

// The cause of a write that failed in the form's conversion or on the way to the file.
std::string WriteFailure(const RasterFormConverter* converter, int error, const std::string& name) {
  if (converter != nullptr && converter->Problem() != nullptr)
    return std::string("cannot convert the filter's output: ") + converter->Problem();
  return "cannot write " + name + ": " + std::strerror(error);
}

// Runs the filter into `fd`, through the conversion to another form if one was asked for, and
// finishes the file there.
RasterSummary WriteRaster(const ExportSettings& settings, const PlannedExport& job, size_t slot,
                          const Graphic& graphic, int fd, const std::string& name,
                          const Reference<XStatusIndicator>& indicator) {
  FileDescriptorBackend backend(fd);
  std::optional<RasterFormConverter> converter;
  if (settings.options.form != RasterForm::Filter)
    converter.emplace(settings.options.form, backend);
  OzStream stream(converter ? static_cast<StreamBackend&>(*converter) : backend);
  FilterConfigItem config(indicator);
  const bool answer = CallModule(settings, job, slot, stream, graphic, config);
  if (!stream.Flush())
    throw ToolError(WriteFailure(converter ? &*converter : nullptr, stream.GetError(), name));
  if (!answer) throw ToolError("the filter refused the picture");
  if (converter)
    if (const int error = converter->Finish(); error != 0)
      throw ToolError(WriteFailure(&*converter, error, name));
  const uint64_t size = converter ? converter->BytesWritten() : stream.Tell();
  return FinishRasterFile(fd, size, settings.options.keepLength, name);
}

// How the file's writing is told: the filter's progress, and the finishing.
struct WriteProgress {
  Reference<XStatusIndicator> writing;
  std::function<void(double)> finishing;
};

RasterSummary WriteNewFile(const ExportSettings& settings, const PlannedExport& job,
                           const Graphic& graphic, const Target& target, size_t slot,
                           const WriteProgress& progress, const std::string& name) {
  TempFile temp(target.path, name, slot);
  const RasterSummary summary =
      WriteRaster(settings, job, slot, graphic, temp.Descriptor(), name, progress.writing);
  temp.CommitTo(settings.options.force, settings.options.sync, settings.newFileMode,
                progress.finishing);
  return summary;
}

// The file is made whole first, and its copy to the target is its finishing.
RasterSummary WriteDirect(const ExportSettings& settings, const PlannedExport& job,
                          const Graphic& graphic, const Target& target, size_t slot,
                          const WriteProgress& progress, const std::string& name) {
  AnonymousFile assembled;
  const RasterSummary summary = WriteRaster(settings, job, slot, graphic, assembled.Descriptor(),
                                            "the temporary file", progress.writing);
  if (target.path == "-") {
    CopyBytes(assembled.Descriptor(), summary.fileSize, STDOUT_FILENO, name, progress.finishing);
    return summary;
  }
  WriteToDirectTarget(target.path, name, [&](int fd) {
    CopyBytes(assembled.Descriptor(), summary.fileSize, fd, name, progress.finishing);
  });
  return summary;
}

std::string Describe(const PlannedExport& job, const RasterSummary& summary) {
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
InputReport ExportOne(const ExportSettings& settings, const PlannedExport& job, size_t slot,
                      Console& console, size_t index, std::vector<ConsoleLine>& notices) {
  if (!job.clash.empty()) throw ToolError(job.clash);
  if (job.output.empty()) throw ToolError("not a file name");
  InputFile input;
  OpenInput(job.input, input);
  const Target target =
      CheckTarget(job.output, job.toStandardOutput, input.status, settings.options.force);
  Reservation reservation(settings.budget);
  const ReadHooks hooks{console.RowsListener(index, Stage::Reading),
                        settings.rasterInput.ReaderFor(job.input, slot)};
  const InputPicture picture = ReadInput(settings, job, input, reservation, hooks, notices);
  const Graphic& graphic = picture.graphic;
  const std::string name = job.toStandardOutput ? "standard output" : QuoteName(job.output);
  const WriteProgress progress{console.MakeIndicator(index, Stage::Writing),
                               console.FractionListener(index, Stage::Finishing)};
  const RasterSummary summary =
      target.direct ? WriteDirect(settings, job, graphic, target, slot, progress, name)
                    : WriteNewFile(settings, job, graphic, target, slot, progress, name);
  InputReport report;
  report.written = true;
  report.lines = std::move(notices);
  if (settings.options.verbose)
    report.lines.push_back({settings.verboseToStderr,
                            Describe(job, summary) + DescribeTransparency(settings, picture)});
  return report;
}

}  // namespace

std::vector<PlannedExport> PlanExports(const Options& options) {
  return PlanOutputs(options.inputs, options.output, [&](const std::string& input) {
    return DefaultOutputName(input, options.directory, kRasterExtension);
  });
}

StageShares ExportShares(const Options& options) {
  if (options.sync) return {.reading = 0.5, .writing = 0.15, .finishing = 0.35};
  return {.reading = 0.75, .writing = 0.22, .finishing = 0.03};
}

InputReport RunExport(const ExportSettings& settings, const PlannedExport& job, size_t slot,
                      Console& console, size_t index) {
  std::vector<ConsoleLine> notices;
  try {
    return ExportOne(settings, job, slot, console, index, notices);
  } catch (const ToolError& error) {
    // What the reader noticed before the input failed is still told, before the failure.
    if (notices.empty()) throw;
    InputReport report;
    report.lines = std::move(notices);
    report.lines.push_back({true, InputLine(job.input, error.what())});
    return report;
  }
}
