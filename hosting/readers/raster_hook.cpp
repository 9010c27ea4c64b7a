// Raster files, whose reader the program supplies at run time: the source's bytes handed on as a
// stream source. A streamed picture's rows come from the import module's row receiver: the import
// runs on a thread of its own, and writes each band of rows straight into the window of the
// streamed bitmap while the export waits for them, so that the two never run at once.
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/import.h"
#include "filter/raster_format.h"
#include "readers/raster_hook.h"
#include "readers/reader_support.h"

namespace {

class PictureSourceBytes final : public StreamSource {
 public:
  explicit PictureSourceBytes(PictureSource& source) : source_(source) {}
  SourceRead Read(uint8_t* data, size_t size) noexcept override {
    const size_t got = source_.ReadSome(data, size);
    return {got, got == 0 ? source_.ReadError() : 0};
  }
  bool EndIsKnown() const noexcept override { return source_.EndIsKnown(); }

 private:
  PictureSource& source_;
};

// Whether the import gives a raster file of this header a palette that covers every index and a
// bit count other than 4, as a streamed picture needs (StreamsAsAsked): depth 24 and 32, and
// depths 1 and 8 whose colour map has all their entries or that have none (black on white, the
// greys), as the import module takes them.
bool HeaderStreams(const uint8_t* header) {
  const raster_format::Header fields = raster_format::LoadHeader(header);
  if (!raster_format::HasPalette(fields.depth)) return true;
  if (fields.depth == 4) return false;
  const bool hasMap = fields.mapType == static_cast<uint32_t>(raster_format::MapType::EqualRgb) &&
                      fields.mapLength != 0;
  return !hasMap || fields.mapLength / raster_format::kColorMapPlanes >=
                        raster_format::ReachableEntries(fields.depth);
}

[[noreturn]] void Stop() {
  throw PictureError(raster_core::Cause::Stopped, "the export stopped reading the picture");
}

class RasterRows final : public PictureRows, private raster_core::RowReceiver {
 public:
  RasterRows(PictureSource& source, const ReadOptions& options)
      : source_(source), bytes_(source), options_(options) {}

  ~RasterRows() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (import_.joinable()) import_.join();
  }
  RasterRows(const RasterRows&) = delete;
  RasterRows& operator=(const RasterRows&) = delete;

  // Starts the import and waits for the rows' format, which makes the picture; a file refused
  // before its first row is refused here.
  Graphic Read() {
    import_ = std::thread([this] { Import(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return begun_ || ended_; });
    if (!begun_) Rethrow();
    const uint16_t bitCount = format_.bitCount;
    const uint32_t window = WindowRows(options_, format_.rowBytes, format_.height);
    if (!StreamsAsAsked(options_, bitCount, format_.paletteCount))
      throw PictureError(
          "the import module gives this raster file a palette that its header "
          "did not tell");
    // The import holds a row of its own; the picture's window comes besides.
    ReserveMemory(options_, WindowBytes(format_.rowBytes, window) + format_.rowBytes);
    return Streamed(source_, format_.width, format_.height, bitCount, palette_, window);
  }

 private:
  void Import() {
    std::exception_ptr failure;
    try {
      options_.readRaster(bytes_, options_, this);
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard lock(mutex_);
    failure_ = failure;
    ended_ = true;
    changed_.notify_all();
  }

  // The import's failure; one that ended without it, when it ended before the rows did.
  [[noreturn]] void Rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
    throw PictureError("the import module ended before the last row");
  }

  void DecodeRows(uint32_t first, uint32_t count, uint8_t* rows, size_t stride) override {
    std::unique_lock lock(mutex_);
    band_ = {first, count, rows, stride};
    bandDone_ = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return bandDone_ || ended_; });
    if (!bandDone_) Rethrow();
    if (first + count < format_.height) return;
    // After the last row the import reads on to the file's end, and may still refuse it.
    changed_.wait(lock, [&] { return ended_; });
    if (failure_) std::rethrow_exception(failure_);
  }

  // The format makes the picture; the import waits for the export to ask for the first band.
  void Begin(const ImportRowFormat& format, const ImportReport&) override {
    std::unique_lock lock(mutex_);
    format_ = format;
    const uint32_t entries = format.bitCount <= 8 ? format.paletteCount : 0;
    palette_.assign(format.palette, format.palette + entries);
    begun_ = true;
    changed_.notify_all();
    WaitForBand(lock, 0);
  }

  // Row y is written where the export's band has it.
  uint8_t* RowBuffer(uint32_t y) override {
    std::unique_lock lock(mutex_);
    WaitForBand(lock, y);
    return band_.rows + band_.stride * (y - band_.first);
  }

  // The band's last row hands the band to the export, and the import waits for the next band.
  void RowDone(uint32_t y) override {
    std::unique_lock lock(mutex_);
    if (y + 1 != band_.first + band_.count) return;
    bandDone_ = true;
    changed_.notify_all();
    if (y + 1 < format_.height) WaitForBand(lock, y + 1);
  }

  void WaitForBand(std::unique_lock<std::mutex>& lock, uint32_t y) {
    changed_.wait(lock, [&] {
      return stopping_ || (!bandDone_ && y >= band_.first && y - band_.first < band_.count);
    });
    if (stopping_) Stop();
  }

  struct Band {
    uint32_t first = 0;
    uint32_t count = 0;
    uint8_t* rows = nullptr;
    size_t stride = 0;
  };

  PictureSource& source_;
  PictureSourceBytes bytes_;
  const ReadOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  ImportRowFormat format_;
  BitmapPalette palette_;
  Band band_;
  bool begun_ = false;
  bool bandDone_ = false;
  bool ended_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread import_;
};

}  // namespace

Graphic ReadRasterThroughHook(PictureSource& source, const ReadOptions& options) {
  if (!options.readRaster)
    throw PictureError("raster files are read by the import module, which is not loaded here");
  uint8_t header[raster_format::kHeaderSize];
  if (options.streamed && source.Peek(header, sizeof header) == sizeof header &&
      HeaderStreams(header))
    return std::make_shared<RasterRows>(source, options)->Read();
  PictureSourceBytes bytes(source);
  return options.readRaster(bytes, options, nullptr);
}
