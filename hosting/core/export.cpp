#include "host/app/pixel_export.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>

#include "filter/raster_format.h"
#include "host/readers/transparency.h"
#include "host/stream.h"

namespace {

using raster_format::kHeaderSize;

// Hands every byte on to `next`, keeping the first ones, the header, and counting those taken: the
// file is finished from them, whatever kind of target it went to.
class HeaderTap final : public StreamBackend {
 public:
  explicit HeaderTap(StreamBackend& next) noexcept : next_(next) {}

  int Write(const uint8_t* data, size_t size) noexcept override {
    const size_t keep = std::min(size, kHeaderSize - kept_);
    if (keep != 0) std::memcpy(header_ + kept_, data, keep);
    kept_ += keep;
    const int error = next_.Write(data, size);
    if (error == 0) taken_ += size;
    return error;
  }
  std::span<const uint8_t> Header() const noexcept { return {header_, kept_}; }
  uint64_t Taken() const noexcept { return taken_; }

 private:
  StreamBackend& next_;
  uint8_t header_[kHeaderSize] = {};
  size_t kept_ = 0;
  uint64_t taken_ = 0;
};

Graphic PictureToExport(const PixelPicture& picture, const PixelExportOptions& options) {
  const bool composited = options.background.has_value();
  Graphic graphic = PictureFromPixels(picture, options.maxPixels, composited);
  if (composited) graphic = CompositeOnto(graphic, *options.background);
  return graphic;
}

bool CallModule(const ExportModule& module, OzStream& stream, const Graphic& graphic) {
  FilterConfigItem config;
  try {
    return module.Export(stream, graphic, &config);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    throw FilterFailure(std::string("the filter module failed: ") + error.what());
  } catch (...) {
    throw FilterFailure("the filter module failed with an exception of unknown type");
  }
}

[[noreturn]] void FailWrite(const RasterFormConverter* converter, int error,
                            const std::string& name) {
  if (converter != nullptr && converter->Problem() != nullptr)
    throw FilterFailure(std::string("cannot convert the filter's output: ") + converter->Problem());
  if (error == ENOMEM) throw std::bad_alloc();
  throw RasterWriteError("cannot write " + name + ": " + std::strerror(error), error);
}

// Runs the filter into `target`, through the conversion to another form if one was asked for;
// answers how the file is to be finished.
FinishedHeader WriteRaster(const ExportModule& module, const PixelPicture& picture,
                           const PixelExportOptions& options, StreamBackend& target,
                           const std::string& name) {
  const Graphic graphic = PictureToExport(picture, options);
  HeaderTap tap(target);
  std::optional<RasterFormConverter> converter;
  if (options.form != RasterForm::Filter) converter.emplace(options.form, tap);
  OzStream stream(converter ? static_cast<StreamBackend&>(*converter) : tap);
  const bool answer = CallModule(module, stream, graphic);
  if (!stream.Flush()) FailWrite(converter ? &*converter : nullptr, stream.GetError(), name);
  if (!answer) throw PixelPictureError("the filter refused the picture");
  if (converter)
    if (const int error = converter->Finish(); error != 0) FailWrite(&*converter, error, name);
  FinishedHeader finished = FinishHeader(tap.Header(), tap.Taken(), options.keepLength);
  if (finished.lengthTooLarge) throw PixelPictureError(finished.problem);
  if (!finished.problem.empty()) throw FilterFailure(finished.problem + " to " + name);
  return finished;
}

void StoreLengthField(int fd, uint32_t length, const std::string& name) {
  uint8_t field[4];
  raster_format::StoreBigEndian32(field, length);
  ssize_t put = 0;
  do {
    put = pwrite(fd, field, sizeof field, raster_format::kLengthOffset);
  } while (put < 0 && errno == EINTR);
  if (put == static_cast<ssize_t>(sizeof field)) return;
  const int error = put < 0 ? errno : EIO;
  throw RasterWriteError("cannot write " + name + ": " + std::strerror(error), error);
}

}  // namespace

std::vector<uint8_t> ExportPixelsToMemory(const ExportModule& module, const PixelPicture& picture,
                                          const PixelExportOptions& options) {
  MemoryBackend memory;
  const FinishedHeader finished = WriteRaster(module, picture, options, memory, "memory");
  std::vector<uint8_t> bytes = memory.TakeBytes();
  if (finished.lengthChanged)
    raster_format::StoreBigEndian32(bytes.data() + raster_format::kLengthOffset, finished.length);
  return bytes;
}

uint64_t ExportPixelsToFile(const ExportModule& module, const PixelPicture& picture,
                            const PixelExportOptions& options, int fd, const std::string& name) {
  FileDescriptorBackend file(fd);
  const FinishedHeader finished = WriteRaster(module, picture, options, file, name);
  if (finished.lengthChanged) StoreLengthField(fd, finished.length, name);
  return kHeaderSize + uint64_t{finished.header.mapLength} + finished.storedDataLength;
}
