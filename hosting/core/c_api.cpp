// The C API (raster.h) over the core: each call turns its structs into the core's requests, and
// whatever the core throws into a code and a line, so that nothing crosses the C boundary.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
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

// ReportCurrentException casts a Cause straight to the int it answers, with no table between, so
// the two lists must carry the same numbers. A Cause added or renumbered without its RAS_ERROR_*
// twin stops the build here.
static_assert(static_cast<int>(Cause::Usage) == RAS_ERROR_USAGE);
static_assert(static_cast<int>(Cause::NotAPicture) == RAS_ERROR_NOT_A_PICTURE);
static_assert(static_cast<int>(Cause::Damaged) == RAS_ERROR_DAMAGED);
static_assert(static_cast<int>(Cause::TooLarge) == RAS_ERROR_TOO_LARGE);
static_assert(static_cast<int>(Cause::Memory) == RAS_ERROR_MEMORY);
static_assert(static_cast<int>(Cause::Io) == RAS_ERROR_IO);
static_assert(static_cast<int>(Cause::Module) == RAS_ERROR_MODULE);
static_assert(static_cast<int>(Cause::Stopped) == RAS_ERROR_STOPPED);

// Being [[noreturn]], it may stand at the end of a function that answers a value, as in ModeOf.
// GuardedCall turns the throw into RAS_ERROR_USAGE with this line.
[[noreturn]] void Misused(const char* line) {
  throw Error(Cause::Usage, line);
}

// A C caller can put any number into the enum, so a value outside the cases drops out of the
// switch and is refused as misuse.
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

// The pixels are not copied: the picture points into the caller's memory, which must stay as it is
// until the write returns. Sizes and strides pass on unchecked here; PictureFromPixels gets them
// as the caller gave them.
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

// These stand in when a caller passes null options. All their fields are zero or null, so a new
// field must mean its default when it is zero.
const ras_write_options kDefaultWrite{};
const ras_read_options kDefaultRead{};

// Zero asks for the default limit, not for none; a caller who wants practically no limit passes a
// huge number.
uint64_t MaxPixels(uint64_t given) {
  return given != 0 ? given : kDefaultMaxPixels;
}

// Exports the image as the options ask, to `destination`.
void Write(const ras_image* image, const ras_write_options* given, Destination& destination) {
  // The three write calls come here with their destination set up. Form and image are checked
  // before the module is loaded, so a misused call fails without loading one.
  const ras_write_options& options = given != nullptr ? *given : kDefaultWrite;
  ExportRequest request;
  request.form = FormOfCode(options.form);
  request.keepLength = options.keep_length != 0;
  const bool composite = options.has_background != 0;
  // The three colour fields count only when has_background is set, so that zeros there can still
  // mean a black background.
  if (composite) request.background = Color(options.red, options.green, options.blue);
  if (options.progress != nullptr) {
    // The callback and its user pointer are captured by value, so the function holds no reference
    // to the options. C's zero becomes true, and any other answer becomes false.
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

// There is no default case, so that compilers can warn when a new enumerator is not handled.
// Unknown leaves the switch and is given as 0.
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

// Unknown is reported as RAS_PADDING_NONE, so a caller cannot tell the two apart.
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

// Runs twice for a read that succeeds: from Begin with what the header tells, then from Read with
// the finished report. It must therefore leave alone what Begin sets itself: width, height,
// format, stride and the buffers.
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

// The rows of an import in the layout of the picture's format: kept in the picture's own buffers,
// or handed to the caller's receiver one at a time.
class PictureRows final : public RowReceiver {
 public:
  // Keeps a reference to the picture and the receiver's pointer, so both must outlive this object.
  // A null receiver means that the whole picture is gathered in memory.
  PictureRows(ras_picture& picture, const ras_read_options& options)
      : picture_(picture), receiver_(options.rows), rgb_(options.rgb != 0) {}
  // Frees the two working rows only. The pixels and the palette belong to the picture, and
  // ras_picture_free releases them.
  ~PictureRows() {
    std::free(staging_);
    std::free(row_);
  }
  // A copy would free the same rows a second time.
  PictureRows(const PictureRows&) = delete;
  PictureRows& operator=(const PictureRows&) = delete;

  // Settles format, stride and palette before the receiver's begin is called, since that call is
  // handed the picture to read them from. What was allocated for the picture before a throw is
  // released by Read.
  void Begin(const ImportRowFormat& format, const ImportReport& report) override {
    // The header's fields, for the receiver; the rest of the report is known at the end.
    TakeReport(report, picture_);
    // The size of the rows to come; the size that the report gives stays apart in header_width and
    // header_height.
    picture_.width = format.width;
    picture_.height = format.height;
    bitCount_ = format.bitCount;
    // Decides what a byte means at depth 8: an index with an RGB map of some length, a grey level
    // without one.
    const bool hasMap = report.mapType == static_cast<uint32_t>(raster_format::MapType::EqualRgb) &&
                        report.mapLength != 0;
    // Depth 4 has no format of its own: its rows are widened to an index a byte.
    const ras_pixels stored = bitCount_ == 1    ? RAS_PIXELS_BITS1
                              : bitCount_ == 4  ? RAS_PIXELS_INDEX8
                              : bitCount_ == 8  ? (hasMap ? RAS_PIXELS_INDEX8 : RAS_PIXELS_GREY8)
                              : bitCount_ == 32 ? RAS_PIXELS_RGBA8
                                                : RAS_PIXELS_RGB8;
    // Rows of 24 and 32 bits hold colours already, so the rgb option changes nothing for them.
    coloured_ = rgb_ && bitCount_ <= 8;
    picture_.format = coloured_ ? RAS_PIXELS_RGB8 : stored;
    // Rows made here are packed without padding, others keep the module's row length. A row 5
    // pixels wide at depth 4 takes 5 bytes as indices and 15 as colours.
    picture_.stride = coloured_        ? size_t{3} * format.width
                      : bitCount_ == 4 ? size_t{format.width}
                                       : format.rowBytes;
    // The module's rows go through a row of their own where the picture's differ from them.
    if (bitCount_ == 4 || coloured_) staging_ = Allocate(format.rowBytes);
    // A picture given in colours gets no palette, only the private table that RowDone looks up; a
    // grey one needs neither.
    if (coloured_)
      TakeColours(format);
    else if (stored == RAS_PIXELS_BITS1 || stored == RAS_PIXELS_INDEX8)
      TakePalette(format);
    // With a receiver the picture's pixels stay null, and one row's memory serves for the whole
    // read, whatever the height.
    if (receiver_ != nullptr) {
      row_ = Allocate(picture_.stride);
      if (receiver_->begin != nullptr && receiver_->begin(receiver_->user, &picture_) != 0)
        throw Error(Cause::Stopped, "the row receiver stopped the read before the first row");
      return;
    }
    // The product is checked twice: for overflow of 64 bits, and against size_t. A stride of 65536
    // with 65536 rows makes 2^32 bytes, which passes the first check but is too much for a 32-bit
    // size_t.
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(uint64_t{picture_.stride}, uint64_t{format.height}, &bytes) ||
        bytes > SIZE_MAX)
      throw Error(Cause::TooLarge, "the picture is larger than memory can hold");
    picture_.pixels = Allocate(static_cast<size_t>(bytes));
  }
  // Where no conversion needs a second row, the module decodes straight into the final place.
  // Otherwise each row overwrites the last one in staging_, so RowDone must follow before the next
  // row is decoded.
  uint8_t* RowBuffer(uint32_t y) override { return staging_ != nullptr ? staging_ : RowOf(y); }
  // Converts the row that was decoded into RowBuffer's memory, then hands it to the receiver if
  // there is one. Rows of 1 and 8 bits that are not wanted as colours pass unchanged.
  void RowDone(uint32_t y) override {
    uint8_t* row = RowOf(y);
    if (coloured_) {
      // Each index picks three bytes of the table: index 7 copies bytes 21 to 23.
      for (uint32_t x = 0; x < picture_.width; ++x)
        std::memcpy(row + size_t{3} * x, colours_ + size_t{3} * IndexAt(x), 3);
    } else if (bitCount_ == 4) {
      for (uint32_t x = 0; x < picture_.width; ++x) row[x] = IndexAt(x);
    } else if (bitCount_ >= 24) {
      // The host's rows are blue, green, red: the picture's red, green, blue.
      const size_t step = bitCount_ / 8;
      // Works in place, as these depths have no staging row. With a step of 4 the fourth byte, the
      // opacity, is not touched.
      for (uint8_t* pixel = row; pixel != row + step * picture_.width; pixel += step)
        std::swap(pixel[0], pixel[2]);
    }
    // The receiver gets rows counted from 0, while the message counts from 1: a stop at y = 0 of
    // 10 reads "row 1 of 10". The memory is used again for the next row, so a receiver that wants
    // to keep a row must copy it.
    if (receiver_ != nullptr && receiver_->row != nullptr &&
        receiver_->row(receiver_->user, y, row) != 0)
      throw Error(Cause::Stopped, "the row receiver stopped the read in row " +
                                      std::to_string(y + 1) + " of " +
                                      std::to_string(picture_.height));
  }
  // The bit count is 0 until Begin has stored the format's, so it serves as the mark that rows
  // were announced.
  bool Begun() const { return bitCount_ != 0; }

 private:
  // With a receiver y plays no part, as all rows share the one buffer.
  uint8_t* RowOf(uint32_t y) const {
    return receiver_ != nullptr ? row_ : picture_.pixels + picture_.stride * y;
  }
  // The palette index of pixel x in the module's row of depth 1, 4 or 8.
  uint8_t IndexAt(uint32_t x) const {
    switch (bitCount_) {
      case 1:
        // The leftmost pixel is the highest bit: x = 10 lies in byte 1 and is shifted down by 5.
        return (staging_[x / 8] >> (7 - x % 8)) & 1;
      case 4:
        // The left pixel of a pair is the high half: a byte 0x5A gives index 5, then 10.
        return x % 2 == 0 ? staging_[x / 2] >> 4 : staging_[x / 2] & 15;
      default:
        return staging_[x];
    }
  }
  // Uses malloc because the memory may pass to C callers and is released with free. At least one
  // byte is asked for, since malloc(0) may answer null, which here must mean failure only.
  static uint8_t* Allocate(size_t bytes) {
    auto* memory = static_cast<uint8_t*>(std::malloc(bytes != 0 ? bytes : 1));
    if (memory == nullptr) throw Error(Cause::Memory, "not enough memory for the picture", ENOMEM);
    return memory;
  }
  // The palette the rows index; a 1-bit picture's has both entries, the second black when the
  // file's colour map has one.
  void TakePalette(const ImportRowFormat& format) {
    // Both values of a bit can occur in a row, so two entries are given even if the file's palette
    // holds fewer.
    const size_t entries = bitCount_ == 1 ? 2 : format.paletteCount;
    picture_.palette = Allocate(3 * entries);
    picture_.palette_size = entries;
    FillColours(format, picture_.palette, entries);
  }
  // The colour of every index a row of its depth can hold, black past the palette.
  void TakeColours(const ImportRowFormat& format) {
    // Depth 1 fills 2 entries, depth 4 fills 16 and depth 8 all 256, so IndexAt cannot answer an
    // index past the filled part.
    FillColours(format, colours_, size_t{1} << bitCount_);
  }
  static void FillColours(const ImportRowFormat& format, uint8_t* colours, size_t entries) {
    for (size_t i = 0; i < entries; ++i) {
      const BitmapColor colour = i < format.paletteCount ? format.palette[i] : BitmapColor(0, 0, 0);
      colours[3 * i] = colour.GetRed();
      colours[3 * i + 1] = colour.GetGreen();
      colours[3 * i + 2] = colour.GetBlue();
    }
  }

  ras_picture& picture_;
  const ras_row_receiver* receiver_;
  bool rgb_;
  bool coloured_ = false;  // rows of indices given as colours
  uint16_t bitCount_ = 0;
  uint8_t* staging_ = nullptr;  // the row as the module decodes it, where the picture's differs
  uint8_t* row_ = nullptr;      // with a receiver: the one row it is handed
  uint8_t colours_[3 * 256] = {};
};

// The bytes a caller's function pulls, read as a pipe is: nothing is looked for past the rows.
class PullSource final : public StreamSource {
 public:
  PullSource(ras_pull_fn pull, void* user) noexcept : pull_(pull), user_(user) {}
  // The pull function answers a count of bytes, or an errno value negated. It must not let an
  // exception out: this method is noexcept, so the program would end.
  SourceRead Read(uint8_t* data, size_t size) noexcept override {
    const ptrdiff_t got = pull_(user_, data, size);
    // PTRDIFF_MIN is tested first because it has no positive counterpart, and negating it would
    // overflow. So -5 becomes error 5, and what does not fit an int becomes EIO.
    if (got < 0) return {0, got == PTRDIFF_MIN || -got > INT_MAX ? EIO : static_cast<int>(-got)};
    // More than was asked for would have run past the buffer.
    if (static_cast<size_t>(got) > size) return {0, EOVERFLOW};
    return {static_cast<size_t>(got), 0};
  }
  bool EndIsKnown() const noexcept override { return false; }

 private:
  ras_pull_fn pull_;
  void* user_;
};

// The common path of the three read calls. The picture is cleared before anything else can fail,
// so it can be freed after any later error. Buffers left in it from an earlier read are forgotten,
// not released: the caller frees them first.
void Read(StreamSource& source, const ras_read_options* given, ras_picture* picture) {
  if (picture == nullptr) Misused("no picture to fill in given");
  *picture = ras_picture{};
  const ras_read_options& options = given != nullptr ? *given : kDefaultRead;
  const ImportModule& module = LoadImportModule(options.module != nullptr ? options.module : "");
  PictureRows rows(*picture, options);
  ImportRequest request;
  request.maxPixels = MaxPixels(options.max_pixels);
  request.readAlpha = options.alpha != 0;
  request.rows = &rows;
  // A failure can come after some or all rows were stored. The half-filled picture is released and
  // cleared, and the error goes on to GuardedCall.
  try {
    const ImportResult result = ImportRaster(module, source, request);
    // Without this, a module that never announced a row would yield success with an empty picture.
    if (!rows.Begun()) throw Error(Cause::Module, "the import module gave no rows");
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

// Answers fixed strings that the caller must not free. They describe the code alone; the line
// about the particular failure is in ras_error.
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

// The target is checked before Write looks at the image or loads a module, so a refused target
// costs no export.
int ras_write_file(const char* path, const ras_image* image, const ras_write_options* options,
                   ras_error* error) {
  return GuardedCall(error, [&] {
    if (path == nullptr || *path == '\0') Misused("no file name given");
    const ras_write_options& chosen = options != nullptr ? *options : kDefaultWrite;
    Destination destination;
    destination.kind = Destination::Kind::Path;
    destination.shownName = QuoteName(path);
    destination.replace = chosen.overwrite != 0;
    // The option is the negative one, so that zeroed options wait for the disk.
    destination.durable = chosen.no_sync == 0;
    // Found by reading the process's umask, so a new file gets the permissions that the user's
    // other new files get.
    destination.newFileMode = NewFileMode();
    destination.target = CheckTarget(path, false, nullptr, destination.replace, {});
    Write(image, options, destination);
  });
}

// The overwrite and no_sync options are not read on this path, as there is no name to replace.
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
  // Cleared before the guarded part, so that after any failure the caller finds null and 0 and not
  // what was there before.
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
    // Null with a size of 0 is let through as an empty input, which the import then judges like
    // any other.
    if (bytes == nullptr && size != 0) Misused("no bytes given");
    // The source is a view of the caller's bytes, which must stay unchanged until the call
    // returns.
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
    // Closes the descriptor however the block is left, also by a throw. It is declared before the
    // source, so it is destroyed after it.
    struct Closer {
      int fd;
      ~Closer() { close(fd); }
    } closer{fd};
    FileDescriptorSource source(fd);
    Read(source, options, picture);
  });
}

int ras_read_stream(ras_pull_fn pull, void* pull_user, const ras_read_options* options,
                    ras_picture* picture, ras_error* error) {
  return GuardedCall(error, [&] {
    if (pull == nullptr) Misused("no pull function given");
    PullSource source(pull, pull_user);
    Read(source, options, picture);
  });
}

// Clearing the struct makes a second call harmless, and so is a call after a failed read, which
// leaves the picture cleared.
void ras_picture_free(ras_picture* picture) {
  if (picture == nullptr) return;
  std::free(picture->pixels);
  std::free(picture->palette);
  *picture = ras_picture{};
}

}  // extern "C"
