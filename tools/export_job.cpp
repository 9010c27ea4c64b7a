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
#include "tools/raster_output.h"
#include "tools/temp_cleanup.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "rasterexport";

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

// The same file, however it is named: the folder resolved, the name kept.
std::string IdentityOf(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return path;
  const fs::path folder = fs::weakly_canonical(absolute.parent_path(), error);
  return error ? absolute.lexically_normal().string() : (folder / absolute.filename()).string();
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
    if (errno != ENOENT) throw ExportFailure{job.output + ": " + std::strerror(errno)};
    return target;
  }
  target.exists = true;
  if (S_ISDIR(status.st_mode)) throw ExportFailure{job.output + ": " + std::strerror(EISDIR)};
  if (!S_ISREG(status.st_mode)) {
    target.direct = true;
    return target;
  }
  if (status.st_dev == input.status.st_dev && status.st_ino == input.status.st_ino)
    throw ExportFailure{"the output " + job.output + " is the input itself"};
  if (!settings.options.force) throw ExportFailure{job.output + " exists (use -f to replace it)"};
  std::error_code error;
  const fs::path resolved = fs::canonical(job.output, error);
  if (!error) target.path = resolved.string();
  return target;
}

Graphic ReadInput(const ExportSettings& settings, InputFile& input) {
  try {
    return ReadPicture(input.file, ReadOptions{.maxPixels = settings.options.maxPixels});
  } catch (const std::bad_alloc&) {
    throw ExportFailure{"not enough memory for the picture"};
  } catch (const std::exception& error) {  // PictureError, or a bitmap the host cannot make
    throw ExportFailure{error.what()};
  }
}

// Runs the filter into `fd` and finishes the file there.
RasterSummary WriteRaster(const ExportSettings& settings, const Graphic& graphic, int fd,
                          const std::string& name, const Reference<XStatusIndicator>& indicator) {
  FileDescriptorBackend backend(fd);
  OzStream stream(backend);
  FilterConfigItem config(indicator);
  const bool answer = settings.module.Export(stream, graphic, &config);
  if (!stream.Flush())
    throw ExportFailure{"cannot write " + name + ": " + std::strerror(stream.GetError())};
  if (!answer) throw ExportFailure{"the filter refused the picture"};
  return FinishRasterFile(fd, stream.Tell(), settings.options.keepLength, name);
}

std::string FolderOf(const std::string& path) {
  return fs::path(path).parent_path().string();
}

RasterSummary WriteNewFile(const ExportSettings& settings, const Graphic& graphic,
                           const Target& target, size_t slot,
                           const Reference<XStatusIndicator>& indicator, const std::string& name) {
  std::optional<TempFile> temp;
  {
    const auto hold = temp_cleanup::HoldOff();
    temp.emplace(FolderOf(target.path), fs::path(target.path).filename().string(),
                 settings.newFileMode);
    temp_cleanup::Register(slot, temp->Path());
  }
  try {
    const RasterSummary summary =
        WriteRaster(settings, graphic, temp->Descriptor(), name, indicator);
    const auto hold = temp_cleanup::HoldOff();
    temp->CommitTo(target.path, settings.options.force, settings.options.sync);
    temp_cleanup::Unregister(slot);
    return summary;
  } catch (...) {
    const auto hold = temp_cleanup::HoldOff();
    temp.reset();  // removes the file
    temp_cleanup::Unregister(slot);
    throw;
  }
}

RasterSummary WriteDirect(const ExportSettings& settings, const Graphic& graphic,
                          const Target& target, const Reference<XStatusIndicator>& indicator,
                          const std::string& name) {
  AnonymousFile assembled;
  const RasterSummary summary =
      WriteRaster(settings, graphic, assembled.Descriptor(), "the temporary file", indicator);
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
  return job.input + " -> " + job.output + ": " + std::to_string(summary.width) + " x " +
         std::to_string(summary.height) + ", depth " + std::to_string(summary.depth) + ", " + map +
         ", " + std::to_string(summary.fileSize) + " bytes written, image data " +
         std::to_string(summary.dataLength) + " -> " + std::to_string(stored) + " bytes (" + ratio +
         ")";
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
      if (!inserted)
        plan.conflicts.push_back(std::string(kProgram) + ": " + input + ": would write " +
                                 job.output + ", as " + plan.exports[at->second].input +
                                 " does; nothing was written");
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
    const Graphic graphic = ReadInput(settings, input);
    const std::string name = job.toStandardOutput ? "standard output" : job.output;
    const RasterSummary summary =
        target.direct ? WriteDirect(settings, graphic, target, indicator, name)
                      : WriteNewFile(settings, graphic, target, slot, indicator, name);
    report.written = true;
    if (settings.options.verbose)
      report.lines.push_back({settings.verboseToStderr, Describe(job, summary)});
  } catch (const ExportFailure& failure) {
    report.lines.push_back({true, std::string(kProgram) + ": " + job.input + ": " + failure.cause});
  } catch (const std::bad_alloc&) {
    report.lines.push_back({true, std::string(kProgram) + ": " + job.input + ": out of memory"});
  } catch (const std::exception& error) {  // OutputError among them
    report.lines.push_back({true, std::string(kProgram) + ": " + job.input + ": " + error.what()});
  }
  return report;
}
