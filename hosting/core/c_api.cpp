// The C API (raster.h) over the core: each call turns its structs into the core's requests, and
// whatever the core throws into a code and a line, so that nothing crosses the C boundary.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "filter/raster_format.h"
#include "host/input_stream.h"
#include "host/readers/pixel_picture.h"
#include "hosting/core/c_boundary.h"
#include "hosting/core/delivery.h"
#include "hosting/core/error.h"
#include "hosting/core/export.h"
#include "hosting/core/import.h"
#include "hosting/core/quote.h"
#include "rasterfilter/raster.h"

namespace raster_core {
namespace {

static_assert(static_cast<int>(Cause::Usage) == RAS_ERROR_USAGE);
static_assert(static_cast<int>(Cause::NotAPicture) == RAS_ERROR_NOT_A_PICTURE);
static_assert(static_cast<int>(Cause::Damaged) == RAS_ERROR_DAMAGED);
static_assert(static_cast<int>(Cause::TooLarge) == RAS_ERROR_TOO_LARGE);
static_assert(static_cast<int>(Cause::Memory) == RAS_ERROR_MEMORY);
static_assert(static_cast<int>(Cause::Io) == RAS_ERROR_IO);
static_assert(static_cast<int>(Cause::Module) == RAS_ERROR_MODULE);
static_assert(static_cast<int>(Cause::Stopped) == RAS_ERROR_STOPPED);

[[noreturn]] void Misused(const char* line) {
  throw Error(Cause::Usage, line);
}

PixelMode ModeOf(ras_pixels format) {
  switch (format) {
    case RAS_PIXELS_RGB8:
      return PixelMode::Rgb;
    case RAS_PIXELS_RGBA8:
      return PixelMode::Rgba;
    case RAS_PIXELS_GREY8:
      return PixelMode::Grey;
    case RAS_PIXELS_INDEX8:
      return PixelMode::Palette;
    case RAS_PIXELS_BITS1:
      return PixelMode::Bilevel;
  }
  Misused("the image's format is none of RAS_PIXELS_*");
}

PixelPicture PictureOf(const ras_image* image) {
  if (image == nullptr) Misused("no image given");
  PixelPicture picture;
  picture.mode = ModeOf(image->format);
  picture.width = image->width;
  picture.height = image->height;
  picture.pixels = static_cast<const uint8_t*>(image->pixels);
  picture.stride = image->stride;
  picture.palette = image->palette;
  picture.paletteEntries = image->palette_size;
  picture.opacity = image->opacity;
  picture.opacityStride = image->opacity_stride;
  return picture;
}

const ras_write_options kDefaultWrite{};
const ras_read_options kDefaultRead{};

uint64_t MaxPixels(uint64_t given) {
  return given != 0 ? given : kDefaultMaxPixels;
}

// Exports the image as the options ask, to `destination`.
void Write(const ras_image* image, const ras_write_options* given, Destination& destination) {
  const ras_write_options& options = given != nullptr ? *given : kDefaultWrite;
  ExportRequest request;
  request.form = FormOfCode(options.form);
  request.keepLength = options.keep_length != 0;
  const bool composite = options.has_background != 0;
  if (composite) request.background = Color(options.red, options.green, options.blue);
  if (options.progress != nullptr) {
    request.progress = [callback = options.progress, user = options.progress_user](int percent) {
      return callback(user, percent) == 0;
    };
  }
  const uint64_t maxPixels = MaxPixels(options.max_pixels);
  const PixelPicture picture = PictureOf(image);
  const ExportModule& module = LoadExportModule(options.module != nullptr ? options.module : "");
  const Graphic graphic = PictureFromPixels(picture, maxPixels, composite);
  ExportPicture(module, graphic, request, destination);
}

// The rows of an import written into the picture's own buffers, in the layout of its format.
class PictureRows final : public RowReceiver {
 public:
  explicit PictureRows(ras_picture& picture) : picture_(picture) {}
  ~PictureRows() { std::free(nibbles_); }
  PictureRows(const PictureRows&) = delete;
  PictureRows& operator=(const PictureRows&) = delete;

  void Begin(const ImportRowFormat& format, const ImportReport& report) override {
    picture_.width = format.width;
    picture_.height = format.height;
    bitCount_ = format.bitCount;
    const bool hasMap = report.mapType == static_cast<uint32_t>(raster_format::MapType::EqualRgb) &&
                        report.mapLength != 0;
    // Depth 4 has no format of its own: its rows are widened to an index a byte.
    picture_.format = bitCount_ == 1    ? RAS_PIXELS_BITS1
                      : bitCount_ == 4  ? RAS_PIXELS_INDEX8
                      : bitCount_ == 8  ? (hasMap ? RAS_PIXELS_INDEX8 : RAS_PIXELS_GREY8)
                      : bitCount_ == 32 ? RAS_PIXELS_RGBA8
                                        : RAS_PIXELS_RGB8;
    picture_.stride = bitCount_ == 4 ? format.width : format.rowBytes;
    if (bitCount_ == 4) nibbles_ = Allocate(format.rowBytes);
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(uint64_t{picture_.stride}, uint64_t{format.height}, &bytes) ||
        bytes > SIZE_MAX)
      throw Error(Cause::TooLarge, "the picture is larger than memory can hold");
    picture_.pixels = Allocate(static_cast<size_t>(bytes));
    if (picture_.format == RAS_PIXELS_BITS1 || picture_.format == RAS_PIXELS_INDEX8)
      TakePalette(format);
  }
  uint8_t* RowBuffer(uint32_t y) override { return nibbles_ != nullptr ? nibbles_ : RowOf(y); }
  void RowDone(uint32_t y) override {
    uint8_t* row = RowOf(y);
    if (bitCount_ == 4) {
      for (uint32_t x = 0; x < picture_.width; ++x)
        row[x] = static_cast<uint8_t>(x % 2 == 0 ? nibbles_[x / 2] >> 4 : nibbles_[x / 2] & 15);
      return;
    }
    // The host's rows are blue, green, red: the picture's red, green, blue.
    if (bitCount_ < 24) return;
    const size_t step = bitCount_ / 8;
    for (uint32_t x = 0; x < picture_.width; ++x, row += step) std::swap(row[0], row[2]);
  }

 private:
  uint8_t* RowOf(uint32_t y) const { return picture_.pixels + picture_.stride * y; }
  static uint8_t* Allocate(size_t bytes) {
    auto* memory = static_cast<uint8_t*>(std::malloc(bytes != 0 ? bytes : 1));
    if (memory == nullptr) throw Error(Cause::Memory, "not enough memory for the picture", ENOMEM);
    return memory;
  }
  // The palette the rows index; a 1-bit picture's has both entries, the second black when the
  // file's colour map has one.
  void TakePalette(const ImportRowFormat& format) {
    const size_t entries = bitCount_ == 1 ? 2 : format.paletteCount;
    picture_.palette = Allocate(3 * entries);
    picture_.palette_size = entries;
    for (size_t i = 0; i < entries; ++i) {
      const BitmapColor colour = i < format.paletteCount ? format.palette[i] : BitmapColor(0, 0, 0);
      picture_.palette[3 * i] = colour.GetRed();
      picture_.palette[3 * i + 1] = colour.GetGreen();
      picture_.palette[3 * i + 2] = colour.GetBlue();
    }
  }

  ras_picture& picture_;
  uint16_t bitCount_ = 0;
  uint8_t* nibbles_ = nullptr;  // depth 4: the row as the module decodes it
};

int LengthFieldOf(LengthFieldHolds holds) {
  switch (holds) {
    case LengthFieldHolds::Zero:
      return RAS_LENGTH_ZERO;
    case LengthFieldHolds::EncodedSize:
      return RAS_LENGTH_ENCODED_SIZE;
    case LengthFieldHolds::DecodedSize:
      return RAS_LENGTH_DECODED_SIZE;
    case LengthFieldHolds::EncodedAndDecodedSize:
      return RAS_LENGTH_BOTH;
    case LengthFieldHolds::Neither:
      return RAS_LENGTH_NEITHER;
    case LengthFieldHolds::Unknown:
      break;
  }
  return 0;
}

int PaddingOf(ExtraByte extraByte) {
  switch (extraByte) {
    case ExtraByte::First:
      return RAS_PADDING_FIRST;
    case ExtraByte::FirstUntold:
      return RAS_PADDING_FIRST_UNTOLD;
    case ExtraByte::Last:
      return RAS_PADDING_LAST;
    case ExtraByte::Unknown:
      break;
  }
  return RAS_PADDING_NONE;
}

void TakeReport(const ImportReport& report, ras_picture& picture) {
  picture.header_width = report.width;
  picture.header_height = report.height;
  picture.depth = report.depth;
  picture.length = report.length;
  picture.type = report.type;
  picture.map_type = report.mapType;
  picture.map_length = report.mapLength;
  picture.map_entries = report.mapEntries;
  picture.length_field = LengthFieldOf(report.lengthField);
  picture.oddities = report.oddities;
  picture.data_bytes = report.dataBytes;
  picture.padding = PaddingOf(report.extraByte);
}

void Read(StreamSource& source, const ras_read_options* given, ras_picture* picture) {
  if (picture == nullptr) Misused("no picture to fill in given");
  *picture = ras_picture{};
  const ras_read_options& options = given != nullptr ? *given : kDefaultRead;
  const ImportModule& module = LoadImportModule(options.module != nullptr ? options.module : "");
  PictureRows rows(*picture);
  ImportRequest request;
  request.maxPixels = MaxPixels(options.max_pixels);
  request.readAlpha = options.alpha != 0;
  request.rows = &rows;
  try {
    const ImportResult result = ImportRaster(module, source, request);
    if (picture->pixels == nullptr) throw Error(Cause::Module, "the import module gave no rows");
    TakeReport(result.report, *picture);
  } catch (...) {
    ras_picture_free(picture);
    throw;
  }
}

}  // namespace
}  // namespace raster_core

using namespace raster_core;

extern "C" {

const char* ras_strerror(int code) {
  switch (code) {
    case RAS_OK:
      return "success";
    case RAS_ERROR_USAGE:
      return "the call or its options are not right";
    case RAS_ERROR_NOT_A_PICTURE:
      return "not a picture that is read or written";
    case RAS_ERROR_DAMAGED:
      return "the file is damaged or cut short";
    case RAS_ERROR_TOO_LARGE:
      return "the picture is too large";
    case RAS_ERROR_MEMORY:
      return "out of memory";
    case RAS_ERROR_IO:
      return "a read or write failed";
    case RAS_ERROR_MODULE:
      return "a filter module could not be loaded or failed";
    case RAS_ERROR_STOPPED:
      return "stopped by the progress callback";
    default:
      return "unknown error";
  }
}

const char* ras_version(void) {
  return RASTERFILTER_VERSION_STRING;
}

int ras_version_number(void) {
  return RAS_VERSION_NUMBER;
}

int ras_write_file(const char* path, const ras_image* image, const ras_write_options* options,
                   ras_error* error) {
  return GuardedCall(error, [&] {
    if (path == nullptr || *path == '\0') Misused("no file name given");
    const ras_write_options& chosen = options != nullptr ? *options : kDefaultWrite;
    Destination destination;
    destination.kind = Destination::Kind::Path;
    destination.shownName = QuoteName(path);
    destination.replace = chosen.overwrite != 0;
    destination.durable = chosen.no_sync == 0;
    destination.newFileMode = NewFileMode();
    destination.target = CheckTarget(path, false, nullptr, destination.replace, {});
    Write(image, options, destination);
  });
}

int ras_write_fd(int fd, const ras_image* image, const ras_write_options* options,
                 ras_error* error) {
  return GuardedCall(error, [&] {
    if (fd < 0) Misused("no descriptor given");
    Destination destination;
    destination.kind = Destination::Kind::Descriptor;
    destination.fd = fd;
    destination.shownName = "descriptor " + std::to_string(fd);
    Write(image, options, destination);
  });
}

int ras_write_memory(const ras_image* image, const ras_write_options* options, uint8_t** bytes,
                     size_t* size, ras_error* error) {
  if (bytes != nullptr) *bytes = nullptr;
  if (size != nullptr) *size = 0;
  return GuardedCall(error, [&] {
    if (bytes == nullptr || size == nullptr) Misused("no place for the bytes given");
    Destination destination;
    Write(image, options, destination);
    *size = destination.bytes.Size();
    *bytes = destination.bytes.Release();
  });
}

void ras_free(void* pointer) {
  std::free(pointer);
}

int ras_read_memory(const void* bytes, size_t size, const ras_read_options* options,
                    ras_picture* picture, ras_error* error) {
  return GuardedCall(error, [&] {
    if (bytes == nullptr && size != 0) Misused("no bytes given");
    MemorySource source(std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), size));
    Read(source, options, picture);
  });
}

int ras_read_file(const char* path, const ras_read_options* options, ras_picture* picture,
                  ras_error* error) {
  return GuardedCall(error, [&] {
    if (path == nullptr || *path == '\0') Misused("no file name given");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowSystemError("cannot open " + QuoteName(path), errno);
    struct Closer {
      int fd;
      ~Closer() { close(fd); }
    } closer{fd};
    FileDescriptorSource source(fd);
    Read(source, options, picture);
  });
}

void ras_picture_free(ras_picture* picture) {
  if (picture == nullptr) return;
  std::free(picture->pixels);
  std::free(picture->palette);
  *picture = ras_picture{};
}

}  // extern "C"
