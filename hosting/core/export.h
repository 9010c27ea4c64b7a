// The export of a picture through the loaded export module, for every host: the picture composited
// onto a background if asked, the filter's bytes in the form asked for, and the file finished (the
// header's length field holds the encoded size) and delivered to a new file, a descriptor or
// memory, whole or not at all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/delivery.h"
#include "core/memory_budget.h"
#include "core/modules.h"
#include "forms/raster_form.h"
#include "host/imaging.h"
#include "host/status_indicator.h"
#include "host/stream.h"

namespace raster_core {

// Bytes in memory from malloc, grown by realloc (which moves large blocks without copying them);
// freed with the object unless released.
class MallocBytes {
 public:
  MallocBytes() = default;
  ~MallocBytes() { std::free(data_); }
  MallocBytes(MallocBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  MallocBytes& operator=(MallocBytes&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }

  // Appends `size` bytes; false when memory ran out, and nothing was appended.
  bool Append(const uint8_t* data, size_t size) noexcept;
  uint8_t* Data() noexcept { return data_; }
  size_t Size() const noexcept { return size_; }
  // The bytes, for the caller to free; the object is left empty.
  uint8_t* Release() noexcept {
    size_ = capacity_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct ExportRequest {
  RasterForm form = RasterForm::Filter;
  // The length field as the filter writes it, rather than the size stored (FinishHeader).
  bool keepLength = false;
  // Transparent and partly transparent pixels blended with this colour; none: the colours are
  // written as they are stored.
  std::optional<Color> background;
  // Count the pixels below full opacity even without a background (ExportSummary::notOpaque); a
  // streamed picture's as its rows are read.
  bool countNotOpaque = false;
  // Told of the filter's progress; empty: nobody listens.
  Reference<XStatusIndicator> indicator;
  // Told the filter's percentage, 0 to 99 as it goes and 100 at its end; answering false stops
  // the export (Cause::Stopped), and nothing reaches the target. Empty: nobody is asked.
  std::function<bool(int percent)> progress;
  // Empty: the module is called as it is.
  ModuleCall aroundModule;
  // Holds what the export takes (its bitmaps, the composited one) from a budget; null: none.
  Reservation* reservation = nullptr;
  // Said after the message of a stored size too large for the length field: how to do without.
  std::string_view lengthHint;
};

// Where the file goes. A new file is made beside its target and named only once complete; a
// target that is not a regular file, and standard output, get nothing before the file is whole.
struct Destination {
  enum class Kind : uint8_t { Path, Descriptor, Memory };
  Kind kind = Kind::Memory;
  // Path: the target as CheckTarget found it, shown in messages as `shownName`.
  Target target;
  std::string shownName = "memory";
  bool replace = false;
  bool durable = true;
  mode_t newFileMode = 0644;
  size_t slot = temp_names::kNoSlot;
  ExistsHint hint;
  // Told the fraction (0 to 1) of the finishing done: the wait for the disk and the naming of a new
  // file, or the copy of an assembled one to its target. Empty: nobody listens.
  std::function<void(double fraction)> finishing;
  // Told of a failed write to a target that is written to, before the failure is thrown.
  std::function<void(int fd, int error)> writeFailed;
  // Descriptor: written from its current offset when it is a regular file, and otherwise once the
  // file is complete.
  int fd = -1;
  // Memory: the file's bytes, once written, in memory from malloc.
  MallocBytes bytes;
};

// What was written, as -v tells it.
struct ExportSummary {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;
  uint32_t dataLength = 0;  // image data before encoding, as the length field held it
  uint32_t type = 0;
  uint32_t mapLength = 0;
  uint64_t fileSize = 0;
  uint64_t encodedLength = 0;  // image data as stored
  uint64_t notOpaque = 0;      // pixels below full opacity; counted with a background or if asked
  bool composited = false;
};

// Exports `graphic` to `destination`. Throws Error: the filter refused the picture
// (Cause::NotAPicture), the module failed (Cause::Module), the target could not be written
// (Cause::Io with its errno), memory ran out, the progress stopped the export (Cause::Stopped);
// the target then holds nothing new. A streamed picture (Bitmap::IsStreamed) has its rows decoded
// as the filter reads them: a failure of its reader there fails the export with the reader's
// error; its reservation is its window; it cannot be composited onto a background (Cause::Usage).
ExportSummary ExportPicture(const ExportModule& module, const Graphic& graphic,
                            const ExportRequest& request, Destination& destination);

}  // namespace raster_core
