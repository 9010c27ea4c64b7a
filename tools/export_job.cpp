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
#include "tools/memory_budget.h"
#include "tools/module_guard.h"
#include "tools/program.h"
#include "tools/quote.h"
#include "tools/raster_output.h"

namespace fs = std::filesystem;

namespace {

// What an export holds besides its pictures: the reader's input buffer, the output stream's, the
// decoders' structures.
constexpr uint64_t kExportAllowance = uint64_t{1} << 20;

// A failure of one input, already worded for its line.
struct ExportFailure {
  std::string cause;
};

std::string DefaultOutput(const Options& options, const std::string& input) {
  fs::path name = fs::path(input).filename();
  if (name.empty() || name == "." || name == "..") return {};
  name.replace_extension(".ras");
  if (options.directory) return (fs::path(*options.directory) / name).string();
  return (fs::path(input).parent_path() / name).string();
}

// The same file, however it is named: the folder resolved, and the name too when it is a link to
// an existing file, since it is that file which gets written.
std::string IdentityOf(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return path;
  const fs::path resolved = fs::canonical(absolute, error);
  if (!error) return resolved.string();
  const fs::path folder = fs::weakly_canonical(absolute.parent_path(), error);
  return error ? absolute.lexically_normal().string() : (folder / absolute.filename()).string();
}

std::string Line(const std::string& input, const std::string& cause) {
  return std::string(kProgramName) + ": " + QuoteName(input) + ": " + cause;
}

struct InputFile {
  std::FILE* file = nullptr;
  bool owned = false;
  struct stat status {};
  ~InputFile() {
    if (owned && file != nullptr) std::fclose(file);
  }
};

void OpenInput(const std::string& path, InputFile& input) {
  if (path == "-") {
    input.file = stdin;
    if (fstat(STDIN_FILENO, &input.status) != 0) throw ExportFailure{std::strerror(errno)};
    return;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ExportFailure{std::strerror(errno)};
  if (fstat(fd, &input.status) != 0 || S_ISDIR(input.status.st_mode)) {
    const int error = S_ISDIR(input.status.st_mode) ? EISDIR : errno;
    close(fd);
    throw ExportFailure{std::strerror(error)};
  }
  input.file = fdopen(fd, "rb");
  if (input.file == nullptr) {
    const int error = errno;
    close(fd);
    throw ExportFailure{std::strerror(error)};
  }
  input.owned = true;
}

// How the bytes reach the target: moved into place as a new file, or copied into something that
// is not a regular file (a device, a pipe, the terminal) and must not be replaced.
struct Target {
  std::string path;  // resolved through a symbolic link to the file that gets replaced
  bool direct = false;
  bool exists = false;
};

Target CheckTarget(const ExportSettings& settings, const PlannedExport& job,
                   const InputFile& input) {
  Target target{job.output, job.toStandardOutput, false};
  if (job.toStandardOutput) return target;
  struct stat status {};
  if (stat(job.output.c_str(), &status) != 0) {
    if (errno != ENOENT) throw ExportFailure{QuoteName(job.output) + ": " + std::strerror(errno)};
    return target;
  }
  target.exists = true;
  if (S_ISDIR(status.st_mode))
    throw ExportFailure{QuoteName(job.output) + ": " + std::strerror(EISDIR)};
  if (!S_ISREG(status.st_mode)) {
    target.direct = true;
    return target;
  }
  if (status.st_dev == input.status.st_dev && status.st_ino == input.status.st_ino)
    throw ExportFailure{"the output " + QuoteName(job.output) + " is the input itself"};
  if (!settings.options.force)
    throw ExportFailure{QuoteName(job.output) + " exists (use -f to replace it)"};
  std::error_code error;
  const fs::path resolved = fs::canonical(job.output, error);
  if (!error) target.path = resolved.string();
  return target;
}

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

// The reader reserves what reading takes before it takes it; the export holds that until it is
// done, and more if the filter needs more.
Graphic ReadInput(const ExportSettings& settings, InputFile& input, Reservation& reservation) {
  ReadOptions options{.maxPixels = settings.options.maxPixels};
  options.reserveMemory = [&reservation](uint64_t bytes) {
    try {
      reservation.HoldAtLeast(bytes + kExportAllowance);
    } catch (const BudgetError& error) {
      throw PictureError(error.what());
    }
  };
  try {
    Graphic graphic = ReadPicture(input.file, options);
    reservation.HoldAtLeast(ExportNeed(graphic));
    return graphic;
  } catch (const std::bad_alloc&) {
    throw ExportFailure{"not enough memory for the picture"};
  } catch (const std::exception& error) {  // PictureError, or a bitmap the host cannot make
    throw ExportFailure{error.what()};
  }
}

// The module's answer. Whatever it throws is this input's failure alone, and should it end the
// program, the program fails.
bool CallModule(const ExportSettings& settings, const PlannedExport& job, size_t slot,
                OzStream& stream, const Graphic& graphic, FilterConfigItem& config) {
  const module_guard::InModule inModule(slot,
                                        Line(job.input, "the filter module ended the program"));
  try {
    return settings.module.Export(stream, graphic, &config);
  } catch (const std::exception& error) {
    throw ExportFailure{std::string("the filter module failed: ") + error.what()};
  } catch (...) {
    throw ExportFailure{"the filter module failed with an exception of unknown type"};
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
  if (!stream.Flush())
    throw ExportFailure{"cannot write " + name + ": " + std::strerror(stream.GetError())};
  if (!answer) throw ExportFailure{"the filter refused the picture"};
  return FinishRasterFile(fd, stream.Tell(), settings.options.keepLength, name);
}

RasterSummary WriteNewFile(const ExportSettings& settings, const PlannedExport& job,
                           const Graphic& graphic, const Target& target, size_t slot,
                           const Reference<XStatusIndicator>& indicator, const std::string& name) {
  TempFile temp(target.path, name, slot);
  const RasterSummary summary =
      WriteRaster(settings, job, slot, graphic, temp.Descriptor(), name, indicator);
  temp.CommitTo(settings.options.force, settings.options.sync, settings.newFileMode);
  return summary;
}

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
  const int fd = open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw ExportFailure{"cannot open " + name + ": " + std::strerror(errno)};
  try {
    CopyBytes(assembled.Descriptor(), summary.fileSize, fd, name);
  } catch (...) {
    close(fd);
    throw;
  }
  if (close(fd) != 0) throw ExportFailure{"cannot write " + name + ": " + std::strerror(errno)};
  return summary;
}

std::string Describe(const PlannedExport& job, const RasterSummary& summary) {
  const uint64_t stored = summary.encodedLength;
  char ratio[32] = "-";
  if (stored != 0)
    std::snprintf(ratio, sizeof ratio, "%.2f:1", static_cast<double>(summary.dataLength) / stored);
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

Plan PlanExports(const Options& options) {
  Plan plan;
  std::map<std::string, size_t> writers;
  for (const std::string& input : options.inputs) {
    std::string output = options.output ? *options.output : DefaultOutput(options, input);
    const bool toStandardOutput = output == "-";
    PlannedExport job{input, std::move(output), toStandardOutput};
    if (!job.toStandardOutput && !job.output.empty()) {
      const auto [at, inserted] = writers.emplace(IdentityOf(job.output), plan.exports.size());
      if (!inserted) {
        const PlannedExport& other = plan.exports[at->second];
        const std::string same =
            other.output == job.output ? "" : " (the same file as " + QuoteName(other.output) + ")";
        plan.conflicts.push_back(Line(input, "would write " + QuoteName(job.output) + same +
                                                 ", as " + QuoteName(other.input) +
                                                 " does; nothing was written"));
      }
    }
    plan.exports.push_back(std::move(job));
  }
  return plan;
}

InputReport RunExport(const ExportSettings& settings, const PlannedExport& job, size_t slot,
                      const Reference<XStatusIndicator>& indicator) {
  InputReport report;
  try {
    if (job.output.empty()) throw ExportFailure{"not a file name"};
    InputFile input;
    OpenInput(job.input, input);
    const Target target = CheckTarget(settings, job, input);
    Reservation reservation(settings.budget);
    const Graphic graphic = ReadInput(settings, input, reservation);
    const std::string name = job.toStandardOutput ? "standard output" : QuoteName(job.output);
    const RasterSummary summary =
        target.direct ? WriteDirect(settings, job, graphic, target, slot, indicator, name)
                      : WriteNewFile(settings, job, graphic, target, slot, indicator, name);
    report.written = true;
    if (settings.options.verbose)
      report.lines.push_back({settings.verboseToStderr, Describe(job, summary)});
  } catch (const ExportFailure& failure) {
    report.lines.push_back({true, Line(job.input, failure.cause)});
  } catch (const std::bad_alloc&) {
    report.lines.push_back({true, Line(job.input, "out of memory")});
  } catch (const std::exception& error) {  // OutputError among them
    report.lines.push_back({true, Line(job.input, error.what())});
  } catch (...) {
    report.lines.push_back({true, Line(job.input, "unexpected failure")});
  }
  return report;
}
