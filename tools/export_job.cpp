/*
 * Takes one input from its planned output to a finished raster file and a report. PlanExports
 * settles the names first; RunExport then checks the target, reserves memory, reads the picture
 * and has the filter module write it. A regular file is built as a temporary file and committed at
 * the end, while standard output, devices and pipes get a copy of a file assembled beforehand.
 * Failures on the way are thrown as ToolError, so a report is returned only for an output that was
 * written.
 */
#include "tools/export_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <optional>

#include "host/readers/picture_reader.h"
#include "host/stream.h"
#include "tools/common/input_file.h"
#include "tools/common/memory_budget.h"
#include "tools/common/module_guard.h"
#include "tools/common/output_file.h"
#include "tools/common/output_target.h"
#include "tools/common/program.h"
#include "tools/common/quote.h"
#include "tools/raster_output.h"

namespace fs = std::filesystem;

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
  // The copy exists beside the 4-bit bitmap, so its size is added to the bitmap's and does not
  // replace it.
  if (bitmap.GetBitCount() == 4)
    need += Bitmap::ScanlineSizeOf(bitmap.GetWidth(), 8) * bitmap.GetHeight();
  return need;
}

// The reader reserves what reading takes before it takes it; the export holds that until it is
// done, and more if the filter needs more.
Graphic ReadInput(const ExportSettings& settings, InputFile& input, Reservation& reservation,
                  const ReadHooks& hooks) {
  ReadOptions options{.maxPixels = settings.options.maxPixels};
  options.rowsRead = hooks.rowsRead;
  options.readRaster = hooks.readRaster;
  options.reserveMemory = [&reservation](uint64_t bytes) {
    try {
      reservation.HoldAtLeast(bytes + kExportAllowance);
    } catch (const ToolError& error) {
      // Inside the reader a refused reservation travels as a PictureError, the reader's own kind
      // of failure; the handler below turns it back into a ToolError with the same text.
      throw PictureError(error.what());
    }
  };
  try {
    Graphic graphic = ReadPicture(input.file, options);
    // Only now are the real bitmaps known, so the hold is checked against what writing needs as
    // well as what reading needed.
    reservation.HoldAtLeast(ExportNeed(graphic));
    return graphic;
  } catch (const std::bad_alloc&) {
    // This handler must stand before the one for std::exception, from which bad_alloc derives, or
    // its message would never be used.
    throw ToolError("not enough memory for the picture");
  } catch (const std::exception& error) {  // PictureError, or a bitmap the host cannot make
    throw ToolError(error.what());
  }
}

// The module's answer. Whatever it throws is this input's failure alone, and should it end the
// program, the program fails.
bool CallModule(const ExportSettings& settings, const PlannedExport& job, size_t slot,
                OzStream& stream, const Graphic& graphic, FilterConfigItem& config) {
  // The guard's scope is this function, so it covers the module's call and ends on return or
  // throw. Its message is built beforehand, ready should the module end the program.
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

// Runs the filter into `fd` and finishes the file there.
RasterSummary WriteRaster(const ExportSettings& settings, const PlannedExport& job, size_t slot,
                          const Graphic& graphic, int fd, const std::string& name,
                          const Reference<XStatusIndicator>& indicator) {
  FileDescriptorBackend backend(fd);
  OzStream stream(backend);
  FilterConfigItem config(indicator);
  const bool answer = CallModule(settings, job, slot, stream, graphic, config);
  // The flush is tested before the answer, so that when a failed write also made the filter give
  // up, the write error is reported and not a refusal.
  if (!stream.Flush())
    throw ToolError("cannot write " + name + ": " + std::strerror(stream.GetError()));
  if (!answer) throw ToolError("the filter refused the picture");
  return FinishRasterFile(fd, stream.Tell(), settings.options.keepLength, name);
}

// CommitTo is reached only after WriteRaster has returned, so a failed export never touches an
// existing target. target.path was resolved by CheckTarget, so for a symbolic link the file behind
// it is replaced and the link stays.
RasterSummary WriteNewFile(const ExportSettings& settings, const PlannedExport& job,
                           const Graphic& graphic, const Target& target, size_t slot,
                           const Reference<XStatusIndicator>& indicator, const std::string& name) {
  TempFile temp(target.path, name, slot);
  const RasterSummary summary =
      WriteRaster(settings, job, slot, graphic, temp.Descriptor(), name, indicator);
  temp.CommitTo(settings.options.force, settings.options.sync, settings.newFileMode);
  return summary;
}

// What has gone to a pipe or device cannot be taken back, so the whole raster is assembled in an
// anonymous file first. If the filter fails, nothing has been sent.
RasterSummary WriteDirect(const ExportSettings& settings, const PlannedExport& job,
                          const Graphic& graphic, const Target& target, size_t slot,
                          const Reference<XStatusIndicator>& indicator, const std::string& name) {
  AnonymousFile assembled;
  const RasterSummary summary = WriteRaster(settings, job, slot, graphic, assembled.Descriptor(),
                                            "the temporary file", indicator);
  if (target.path == "-") {
    CopyBytes(assembled.Descriptor(), summary.fileSize, STDOUT_FILENO, name);
    return summary;
  }
  // Without O_CREAT, a device or pipe that has vanished since CheckTarget gives an error here, not
  // a new regular file.
  const int fd = open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError("cannot open " + name + ": " + std::strerror(errno));
  try {
    CopyBytes(assembled.Descriptor(), summary.fileSize, fd, name);
  } catch (...) {
    close(fd);
    throw;
  }
  // Closing can report a write error that came late, so its result counts. It stands outside the
  // try block, so the descriptor is not closed twice.
  if (close(fd) != 0) throw ToolError("cannot write " + name + ": " + std::strerror(errno));
  return summary;
}

std::string Describe(const PlannedExport& job, const RasterSummary& summary) {
  const uint64_t stored = summary.encodedLength;
  char ratio[32] = "-";
  // A dataLength of 1000 stored in 400 bytes gives "2.50:1". With nothing stored the ratio stays
  // "-", which avoids dividing by zero.
  if (stored != 0)
    std::snprintf(ratio, sizeof ratio, "%.2f:1", static_cast<double>(summary.dataLength) / stored);
  // An entry takes three bytes, so a mapLength of 768 is shown as 256 entries.
  const uint32_t entries = summary.mapLength / 3;
  std::string map =
      summary.depth == 24 ? "no colour map" : std::to_string(entries) + " palette entries";
  return QuoteName(job.input) + " -> " + QuoteName(job.output) + ": " +
         std::to_string(summary.width) + " x " + std::to_string(summary.height) + ", depth " +
         std::to_string(summary.depth) + ", " + map + ", " + std::to_string(summary.fileSize) +
         " bytes written, image data " + std::to_string(summary.dataLength) + " -> " +
         std::to_string(stored) + " bytes (" + ratio + ")";
}

}  // namespace

// Without -o, "pics/photo.png" becomes "pics/photo.ras", or "out/photo.ras" when the directory is
// "out".
std::vector<PlannedExport> PlanExports(const Options& options) {
  return PlanOutputs(options.inputs, options.output, [&](const std::string& input) {
    return DefaultOutputName(input, options.directory, ".ras");
  });
}

InputReport RunExport(const ExportSettings& settings, const PlannedExport& job, size_t slot,
                      Console& console, size_t index) {
  // A clash or an empty name was settled by the plan, so such an input fails before it is opened.
  if (!job.clash.empty()) throw ToolError(job.clash);
  if (job.output.empty()) throw ToolError("not a file name");
  InputFile input;
  OpenInput(job.input, input);
  const Target target =
      CheckTarget(job.output, job.toStandardOutput, input.status, settings.options.force);
  // Declared before the picture and so destroyed after it: the reservation lasts until the bitmaps
  // it accounts for are gone.
  Reservation reservation(settings.budget);
  const ReadHooks hooks{console.RowsListener(index, Stage::Reading),
                        settings.rasterInput.ReaderFor(job.input, slot)};
  const Graphic graphic = ReadInput(settings, input, reservation, hooks);
  const std::string name = job.toStandardOutput ? "standard output" : QuoteName(job.output);
  const Reference<XStatusIndicator> indicator = console.MakeIndicator(index, Stage::Writing);
  const RasterSummary summary =
      target.direct ? WriteDirect(settings, job, graphic, target, slot, indicator, name)
                    : WriteNewFile(settings, job, graphic, target, slot, indicator, name);
  InputReport report;
  report.written = true;
  if (settings.options.verbose)
    report.lines.push_back({settings.verboseToStderr, Describe(job, summary)});
  return report;
}
