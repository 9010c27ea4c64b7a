#include "core/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>

#include "core/c_boundary.h"
#include "core/error.h"
#include "filter/raster_format.h"
#include "pictures/transparency.h"
#include "rasterfilter/finish.h"

namespace raster_core {
namespace {

using raster_format::kHeaderSize;

// What an export holds besides its pictures: the reader's input buffer, the output stream's, the
// decoders' structures.
constexpr uint64_t kExportAllowance = uint64_t{1} << 20;

// Besides its new bitmap, compositing a palette picture holds tables that map each entry and
// opacity to the blended entry.
constexpr uint64_t kBlendTables = uint64_t{256} << 10;

const GraphicConversionParameters kOwnSize(Size(0, 0), false, false, false);

uint64_t SaturatingSum(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

Bitmap BitmapOf(const Graphic& graphic) {
  return graphic.GetBitmapEx(kOwnSize).GetBitmap(nullptr);
}

// What the export holds once the picture is read: its bitmaps and the 8-bit copy that the filter
// makes of a 4-bit bitmap; of a streamed picture, the window of its rows (its reader reserved
// its decoder's memory beside it).
uint64_t ExportNeed(const Graphic& graphic) {
  const BitmapEx bitmapEx = graphic.GetBitmapEx(kOwnSize);
  const Bitmap bitmap = bitmapEx.GetBitmap(nullptr);
  if (bitmap.IsStreamed()) return kExportAllowance + bitmap.GetWindowBytes();
  uint64_t need = kExportAllowance + bitmap.GetSizeBytes();
  if (bitmapEx.HasAlpha()) need += bitmapEx.GetAlpha().GetSizeBytes();
  if (bitmap.GetBitCount() == 4)
    need += Bitmap::ScanlineSizeOf(bitmap.GetWidth(), 8) * bitmap.GetHeight();
  return need;
}

void Hold(Reservation* reservation, uint64_t bytes) {
  if (reservation != nullptr) reservation->HoldAtLeast(bytes);
}

// The picture on the background, made while the reservation holds both it and the one it is made
// from, whose bitmap may grow to 24 bits.
Graphic Composited(const Graphic& graphic, Color background, Reservation* reservation) {
  const Bitmap bitmap = graphic.GetBitmapEx(kOwnSize).GetBitmap(nullptr);
  const uint64_t blended = Bitmap::SizeBytesFor(bitmap.GetWidth(), bitmap.GetHeight(), 24);
  Hold(reservation, SaturatingSum(ExportNeed(graphic), SaturatingSum(blended, kBlendTables)));
  Graphic composited = CompositeOnto(graphic, background);
  Hold(reservation, ExportNeed(composited));
  return composited;
}

// The picture as it goes to the filter, its memory held, and how much of it was transparent. A
// streamed picture's transparency is counted as its rows go by (CountNotOpaquePixels after the
// export); it has no mask that could be composited.
Graphic Prepared(const Graphic& graphic, const ExportRequest& request, ExportSummary& summary) {
  try {
    Hold(request.reservation, ExportNeed(graphic));
    if (BitmapOf(graphic).IsStreamed()) {
      if (request.background)
        throw Error(Cause::Usage,
                    "a picture read as a stream cannot be composited onto a background: read it "
                    "whole");
      return graphic;
    }
    if (request.countNotOpaque || request.background)
      summary.notOpaque = CountNotOpaquePixels(graphic);
    if (!request.background || summary.notOpaque == 0) return graphic;
    summary.composited = true;
    return Composited(graphic, *request.background, request.reservation);
  } catch (...) {
    RethrowAsPictureFailure();
  }
}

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

// The chain of stages the filter's bytes go through on their way to `sink`: the form's converter,
// if one was asked for, and the tap that keeps the header.
class FormStages {
 public:
  FormStages(RasterForm form, StreamBackend& sink) : tap_(sink) {
    if (form != RasterForm::Filter) converter_.emplace(form, tap_);
  }
  StreamBackend& First() {
    return converter_ ? static_cast<StreamBackend&>(*converter_)
                      : static_cast<StreamBackend&>(tap_);
  }
  // After the filter's last byte: every byte converted and handed on; throws otherwise.
  void Finish(int streamError, const std::string& name) {
    if (streamError != 0) Fail(streamError, name);
    if (converter_)
      if (const int error = converter_->Finish(); error != 0) Fail(error, name);
  }
  [[noreturn]] void Fail(int error, const std::string& name) const {
    if (converter_ && converter_->Problem() != nullptr)
      throw Error(Cause::Damaged,
                  std::string("cannot convert the filter's output: ") + converter_->Problem());
    ThrowWriteError(name, error);
  }
  // How the file is to be finished: the length field it is to hold.
  FinishedHeader Finished(bool keepLength, std::string_view lengthHint,
                          const std::string& name) const {
    FinishedHeader finished = FinishHeader(tap_.Header(), tap_.Taken(), keepLength);
    if (finished.lengthTooLarge)
      throw Error(Cause::TooLarge, finished.problem + std::string(lengthHint));
    if (!finished.problem.empty()) throw Error(Cause::Damaged, finished.problem + " to " + name);
    return finished;
  }
  uint64_t Size() const { return tap_.Taken(); }

 private:
  HeaderTap tap_;
  std::optional<RasterFormConverter> converter_;
};

// Fails every write once the host's progress callback asked to stop, so that the filter's bytes
// go nowhere from then on.
class StopGate final : public StreamBackend {
 public:
  explicit StopGate(StreamBackend& next) noexcept : next_(next) {}
  int Write(const uint8_t* data, size_t size) noexcept override {
    if (stopped_.load(std::memory_order_relaxed)) return ECANCELED;
    return next_.Write(data, size);
  }
  void Stop() noexcept { stopped_ = true; }
  bool Stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

 private:
  StreamBackend& next_;
  std::atomic<bool> stopped_{false};
};

// The filter's progress, handed on to the host's indicator and to its callback; should the
// callback answer false, the gate is closed.
class ProgressRelay final : public StatusIndicatorBase {
 public:
  ProgressRelay(Reference<XStatusIndicator> next, const std::function<bool(int)>& progress,
                StopGate& gate)
      : next_(std::move(next)), progress_(progress), gate_(gate) {}
  void start(rtl_uString* text, int32_t range) noexcept override {
    if (next_.is()) next_->start(text, range);
  }
  void setValue(int32_t value) noexcept override {
    if (next_.is()) next_->setValue(value);
    Tell(std::clamp(value, 0, 99));
  }
  void end() noexcept override {
    if (next_.is()) next_->end();
    Tell(100);
  }

 private:
  void Tell(int percent) noexcept {
    if (gate_.Stopped() || !progress_) return;
    try {
      if (!progress_(percent)) gate_.Stop();
    } catch (...) {
      gate_.Stop();
    }
  }

  Reference<XStatusIndicator> next_;
  const std::function<bool(int)>& progress_;
  StopGate& gate_;
};

ExportSummary SummaryOf(const FinishedHeader& finished, uint64_t size) {
  ExportSummary summary;
  const raster_format::Header& fields = finished.header;
  summary.width = fields.width;
  summary.height = fields.height;
  summary.depth = fields.depth;
  summary.dataLength = fields.length;
  summary.type = fields.type;
  summary.mapLength = fields.mapLength;
  summary.fileSize = size;
  summary.encodedLength = finished.storedDataLength;
  return summary;
}

// Runs the filter into `sink`, through the conversion to another form if one was asked for;
// answers how the file is to be finished and its size.
struct Written {
  FinishedHeader finished;
  uint64_t size = 0;
};

Written WriteRaster(const ExportModule& module, const Graphic& graphic,
                    const ExportRequest& request, StreamBackend& sink, const std::string& name) {
  FormStages stages(request.form, sink);
  StopGate gate(stages.First());
  OzStream stream(gate);
  FilterConfigItem config(request.indicator);
  if (request.progress)
    config.SetStatusIndicator(
        Reference<XStatusIndicator>(new ProgressRelay(request.indicator, request.progress, gate)));
  bool answer = false;
  CallModule(request.aroundModule, "filter",
             [&] { answer = module.Export(stream, graphic, &config); });
  const bool flushed = stream.Flush();
  if (gate.Stopped()) throw Error(Cause::Stopped, "the export was stopped");
  // The rows of a streamed picture are decoded as the filter reads them: a reader's failure among
  // them is the export's, with the reader's reason.
  if (const std::exception_ptr failure = BitmapOf(graphic).GetStreamFailure()) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      RethrowAsPictureFailure();
    }
  }
  stages.Finish(flushed ? 0 : stream.GetError(), name);
  if (!answer) throw Error(Cause::NotAPicture, "the filter refused the picture");
  return {stages.Finished(request.keepLength, request.lengthHint, name), stages.Size()};
}

// The length field of the file that starts at `start` in `fd`.
void StoreLength(int fd, off_t start, const FinishedHeader& finished, const std::string& name) {
  if (!finished.lengthChanged) return;
  uint8_t field[4];
  raster_format::StoreBigEndian32(field, finished.length);
  WriteExactly(fd, field, sizeof field, start + static_cast<off_t>(raster_format::kLengthOffset),
               name);
}

// The file made whole in a temporary file without a name, then handed to `deliver`.
ExportSummary WriteAssembled(const ExportModule& module, const Graphic& graphic,
                             const ExportRequest& request,
                             const std::function<void(int fd, uint64_t size)>& deliver) {
  AnonymousFile assembled;
  const std::string name = "the temporary file";
  FileDescriptorBackend backend(assembled.Descriptor());
  const Written written = WriteRaster(module, graphic, request, backend, name);
  StoreLength(assembled.Descriptor(), 0, written.finished, name);
  deliver(assembled.Descriptor(), written.size);
  return SummaryOf(written.finished, written.size);
}

ExportSummary WriteNewFile(const ExportModule& module, const Graphic& graphic,
                           const ExportRequest& request, const Destination& destination) {
  TempFile temp(destination.target.path, destination.shownName, destination.slot);
  FileDescriptorBackend backend(temp.Descriptor());
  const Written written = WriteRaster(module, graphic, request, backend, destination.shownName);
  StoreLength(temp.Descriptor(), 0, written.finished, destination.shownName);
  temp.CommitTo(destination.replace, destination.durable, destination.newFileMode, destination.hint,
                destination.finishing);
  return SummaryOf(written.finished, written.size);
}

ExportSummary WriteToPath(const ExportModule& module, const Graphic& graphic,
                          const ExportRequest& request, const Destination& destination) {
  if (!destination.target.direct) return WriteNewFile(module, graphic, request, destination);
  const std::string& name = destination.shownName;
  return WriteAssembled(module, graphic, request, [&](int fd, uint64_t size) {
    if (destination.target.path == "-") {
      CopyBytes(fd, size, STDOUT_FILENO, name, destination.finishing, destination.writeFailed);
      return;
    }
    WriteToDirectTarget(destination.target.path, name, [&](int target) {
      CopyBytes(fd, size, target, name, destination.finishing, destination.writeFailed);
    });
  });
}

// Where a descriptor that a file can be written into in place is now; nothing for one that is not
// a regular file, or that appends whatever the offset says.
std::optional<off_t> InPlaceOffset(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return std::nullopt;
  const off_t offset = lseek(fd, 0, SEEK_CUR);
  if (offset < 0) return std::nullopt;
  return offset;
}

ExportSummary WriteToDescriptor(const ExportModule& module, const Graphic& graphic,
                                const ExportRequest& request, const Destination& destination) {
  const int fd = destination.fd;
  const std::string& name = destination.shownName;
  const std::optional<off_t> start = InPlaceOffset(fd);
  if (!start) {
    return WriteAssembled(module, graphic, request, [&](int from, uint64_t size) {
      CopyBytes(from, size, fd, name, destination.finishing, destination.writeFailed);
    });
  }
  struct stat before {};
  const bool atEnd = fstat(fd, &before) == 0 && before.st_size == *start;
  try {
    FileDescriptorBackend backend(fd);
    const Written written = WriteRaster(module, graphic, request, backend, name);
    StoreLength(fd, *start, written.finished, name);
    return SummaryOf(written.finished, written.size);
  } catch (...) {
    // A file that ended where the export began is left as it was found.
    if (atEnd && ftruncate(fd, *start) == 0) lseek(fd, *start, SEEK_SET);
    throw;
  }
}

// Appends every byte to the destination's memory.
class MallocBackend final : public StreamBackend {
 public:
  explicit MallocBackend(MallocBytes& bytes) noexcept : bytes_(bytes) {}
  int Write(const uint8_t* data, size_t size) noexcept override {
    return bytes_.Append(data, size) ? 0 : ENOMEM;
  }

 private:
  MallocBytes& bytes_;
};

ExportSummary WriteToMemory(const ExportModule& module, const Graphic& graphic,
                            const ExportRequest& request, Destination& destination) {
  MallocBytes bytes;
  MallocBackend memory(bytes);
  const Written written = WriteRaster(module, graphic, request, memory, destination.shownName);
  if (written.finished.lengthChanged)
    raster_format::StoreBigEndian32(bytes.Data() + raster_format::kLengthOffset,
                                    written.finished.length);
  destination.bytes = std::move(bytes);
  return SummaryOf(written.finished, written.size);
}

}  // namespace

bool MallocBytes::Append(const uint8_t* data, size_t size) noexcept {
  if (size > capacity_ - size_) {
    if (size > SIZE_MAX - size_) return false;
    const size_t needed = size_ + size;
    const size_t grown = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
    const size_t capacity = std::max<size_t>({needed, grown, 64 * 1024});
    auto* moved = static_cast<uint8_t*>(std::realloc(data_, capacity));
    if (moved == nullptr) return false;
    data_ = moved;
    capacity_ = capacity;
  }
  if (size != 0) std::memcpy(data_ + size_, data, size);
  size_ += size;
  return true;
}

ExportSummary ExportPicture(const ExportModule& module, const Graphic& graphic,
                            const ExportRequest& request, Destination& destination) {
  ExportSummary prepared;
  const Graphic picture = Prepared(graphic, request, prepared);
  ExportSummary summary;
  switch (destination.kind) {
    case Destination::Kind::Path:
      summary = WriteToPath(module, picture, request, destination);
      break;
    case Destination::Kind::Descriptor:
      summary = WriteToDescriptor(module, picture, request, destination);
      break;
    case Destination::Kind::Memory:
      summary = WriteToMemory(module, picture, request, destination);
      break;
  }
  summary.notOpaque = prepared.notOpaque;
  if (request.countNotOpaque && BitmapOf(picture).IsStreamed())
    summary.notOpaque = CountNotOpaquePixels(picture);
  summary.composited = prepared.composited;
  return summary;
}

struct RasterFinisher::Stages {
  explicit Stages(RasterForm form) : backend(spool.Descriptor()), chain(form, backend) {}
  AnonymousFile spool;
  FileDescriptorBackend backend;
  FormStages chain;
};

namespace {

// What Finish does, throwing.
void HandOn(FormStages& chain, int spool, bool keepLength, StreamBackend& target) {
  const std::string name = "the temporary file";
  chain.Finish(0, name);
  const FinishedHeader finished = chain.Finished(keepLength, {}, name);
  StoreLength(spool, 0, finished, name);
  const uint64_t size = chain.Size();
  std::vector<uint8_t> buffer(64 * 1024);
  for (uint64_t offset = 0; offset < size;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - offset, buffer.size()));
    ReadExactly(spool, buffer.data(), chunk, static_cast<off_t>(offset), name);
    if (const int error = target.Write(buffer.data(), chunk); error != 0)
      ThrowWriteError("the host's stream", error);
    offset += chunk;
  }
}

}  // namespace

RasterFinisher::RasterFinisher(StreamBackend& target, ras_form form, bool keepLength) noexcept
    : target_(target), form_(form), keepLength_(keepLength) {
  try {
    stages_ = std::make_unique<Stages>(FormOfCode(form));
  } catch (const Error& error) {
    failure_ = static_cast<int>(error.GetCause());
  } catch (...) {
    failure_ = RAS_ERROR_MEMORY;
  }
}

RasterFinisher::~RasterFinisher() = default;

int RasterFinisher::Write(const uint8_t* data, size_t size) noexcept {
  if (!stages_) return failure_ == RAS_ERROR_MEMORY ? ENOMEM : EIO;
  return stages_->chain.First().Write(data, size);
}

int RasterFinisher::Finish(ras_error* error) noexcept {
  return GuardedCall(error, [&] {
    if (!stages_) {
      if (failure_ == RAS_ERROR_MEMORY) throw std::bad_alloc();
      if (failure_ == RAS_ERROR_USAGE) FormOfCode(form_);
      throw Error(Cause::Io, "cannot make the temporary file for the file's bytes");
    }
    HandOn(stages_->chain, stages_->spool.Descriptor(), keepLength_, target_);
  });
}

}  // namespace raster_core
