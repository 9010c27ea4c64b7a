/*
 * Rewrites a raster file while it streams through and works out the length field of one already
 * written. Write drives a stage machine, from header to colour map to rows to done, in which each
 * stage takes what it can from the caller's pointer and size and leaves the rest to the next.
 * Output starts only when the header is checked and the map is complete, because both decide the
 * new header. All converted bytes pass through one buffer that HandOn empties into the next
 * stream. The first error, from either side, stays in error_ and stops every later step.
 */
#include "forms/raster_form.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace raster_core {

namespace {

using raster_format::MapType;
using raster_format::Type;

// Compatible has no entry here, so looking up a type name can't yield it; a caller has to ask for
// that form directly.
constexpr RasterTypeName kTypeNames[] = {
    {"rle", RasterForm::Filter},
    {"standard", RasterForm::Standard},
};

// Converted bytes are handed on in pieces of this size, and indices to be replaced by colours are
// decoded in pieces small enough to fit it once coloured: a byte of eight 1-bit indices becomes
// eight pixels of three bytes.
constexpr size_t kBufferSize = 64 * 1024;
constexpr size_t kColouredPerByte = 8 * 3;
// 65536 / 24 gives 2730 input bytes, which become at most 65520 bytes once coloured and so fit an
// empty buffer.
constexpr size_t kScratchSize = kBufferSize / kColouredPerByte;

constexpr uint32_t Code(Type type) {
  return static_cast<uint32_t>(type);
}
constexpr uint32_t Code(MapType type) {
  return static_cast<uint32_t>(type);
}

struct Rgb {
  uint8_t red, green, blue;
};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};

// Entry `i` of a map of `entries` entries, stored as three planes.
Rgb EntryOf(const uint8_t* map, uint32_t entries, uint32_t i) {
  // The planes follow one another: with 4 entries, entry 1 is made of bytes 1, 5 and 9. The caller
  // must keep `i` below `entries`.
  return {map[i], map[entries + i], map[2 * entries + i]};
}

}  // namespace

std::span<const RasterTypeName> RasterTypeNames() {
  return kTypeNames;
}

// The match is exact, case included; an unknown name gives nullopt and no default.
std::optional<RasterForm> RasterFormOfTypeName(std::string_view name) {
  for (const RasterTypeName& entry : kTypeNames)
    if (name == entry.name) return entry.form;
  return std::nullopt;
}

// Works out the fields without writing to the file. A result with a `problem` is partial: its
// fields hold only what was found before the check that failed.
FinishedHeader FinishHeader(std::span<const uint8_t> firstBytes, uint64_t fileSize,
                            bool keepLength) {
  FinishedHeader finished;
  if (fileSize < raster_format::kHeaderSize || firstBytes.size() < raster_format::kHeaderSize) {
    finished.problem = "the filter wrote no complete header";
    return finished;
  }
  finished.header = raster_format::LoadHeader(firstBytes.data());
  const uint64_t afterHeader = fileSize - raster_format::kHeaderSize;
  // Tested before the subtraction below, which is unsigned and would wrap to a huge data length.
  if (afterHeader < finished.header.mapLength) {
    finished.problem = "the filter wrote a colour map longer than the file";
    return finished;
  }
  finished.storedDataLength = afterHeader - finished.header.mapLength;
  finished.length = finished.header.length;
  // Leaving here comes before the 32-bit check, so an oversized file is a problem only when its
  // length field would have to be replaced.
  if (keepLength || !raster_format::IsEncoded(finished.header.type)) return finished;
  if (finished.storedDataLength > UINT32_MAX) {
    finished.problem = "the encoded image data of " + std::to_string(finished.storedDataLength) +
                       " bytes does not fit in the header's 32-bit length field";
    finished.lengthTooLarge = true;
    return finished;
  }
  finished.length = static_cast<uint32_t>(finished.storedDataLength);
  finished.lengthChanged = true;
  return finished;
}

RasterFormConverter::RasterFormConverter(RasterForm form, StreamBackend& next)
    : form_(form), next_(next) {
  if (form == RasterForm::Filter)
    throw std::invalid_argument("the filter's own form needs no conversion");
  // Left uninitialised: buffered_ and the decoder's produced count bound what is read, so only
  // bytes already written are used.
  buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  scratch_ = std::make_unique_for_overwrite<uint8_t[]>(kScratchSize);
}

RasterFormConverter::~RasterFormConverter() = default;

void RasterFormConverter::Fail(const char* problem) noexcept {
  // The first error wins. If the next stream failed earlier, its code stays and problem_ remains
  // null.
  if (error_ != 0) return;
  problem_ = problem;
  error_ = EINVAL;
}

int RasterFormConverter::Write(const uint8_t* data, size_t size) noexcept {
  while (error_ == 0 && size > 0) {
    const Stage stage = stage_;
    // Stage and size are noted before the step, so that a step which changes neither can be told
    // from progress; a stage may change without taking input, and that counts.
    const size_t before = size;
    switch (stage_) {
      case Stage::Header:
        TakeHeader(data, size);
        break;
      case Stage::ColorMap:
        TakeColorMap(data, size);
        break;
      case Stage::Rows:
        TakeRows(data, size);
        break;
      case Stage::Done:
        Fail("the filter wrote data after the last row");
        break;
    }
    // Every stage takes some of what it is given; should one not, this is no loop forever.
    if (stage == stage_ && size == before) Fail("the filter's rows could not be decoded");
  }
  return error_;
}

// Call it once after the last Write. A stage short of Done becomes an error first, and HandOn then
// drops the held bytes instead of passing on the tail of a broken file.
int RasterFormConverter::Finish() noexcept {
  if (error_ == 0 && stage_ != Stage::Done) {
    if (stage_ == Stage::Rows && decoder_.Finished()) {
      stage_ = Stage::Done;
    } else {
      Fail(stage_ == Stage::Header     ? "the filter's output ends inside the header"
           : stage_ == Stage::ColorMap ? "the filter's output ends inside the colour map"
                                       : "the filter's output ends before the last row");
    }
  }
  HandOn();
  return error_;
}

// The header may arrive split over several calls, so it is gathered in headerBytes_ and parsed
// only when full. Bytes beyond it stay in `data` for the next stage.
void RasterFormConverter::TakeHeader(const uint8_t*& data, size_t& size) noexcept {
  const size_t count = std::min(size, sizeof headerBytes_ - headerFilled_);
  std::memcpy(headerBytes_ + headerFilled_, data, count);
  headerFilled_ += count;
  data += count;
  size -= count;
  if (headerFilled_ < sizeof headerBytes_) return;
  in_ = raster_format::LoadHeader(headerBytes_);
  if (!CheckHeader()) return;
  stage_ = Stage::ColorMap;
  // Without a map there are no bytes to wait for, and TakeColorMap might not run until more input
  // came, so output starts at once.
  if (in_.mapLength == 0) StartOutput();
}

// Later code relies on these checks: the length limit keeps TakeColorMap inside colorMap_, and
// whole planes let FillColours divide the length without a remainder.
bool RasterFormConverter::CheckHeader() noexcept {
  if (in_.magic != raster_format::kMagic) {
    Fail("the filter's output is not a raster file");
  } else if (!raster_format::IsKnownDepth(in_.depth)) {
    Fail("the filter wrote a depth other than 1, 8, 24 or 32");
  } else if (in_.type != Code(Type::Old) && in_.type != Code(Type::Standard) &&
             in_.type != Code(Type::ByteEncoded)) {
    Fail("the filter wrote rows of a type that is not converted");
  } else if (in_.mapType != Code(MapType::None) && in_.mapType != Code(MapType::EqualRgb)) {
    Fail("the filter wrote a colour map of a type that is not converted");
  } else if (in_.mapLength > raster_format::kMaxColorMapLength ||
             in_.mapLength % raster_format::kColorMapPlanes != 0 ||
             (in_.mapType == Code(MapType::None) && in_.mapLength != 0)) {
    Fail("the filter wrote a colour map of a length that is not converted");
  }
  return error_ == 0;
}

void RasterFormConverter::TakeColorMap(const uint8_t*& data, size_t& size) noexcept {
  const size_t count = std::min<size_t>(size, in_.mapLength - mapFilled_);
  std::memcpy(colorMap_ + mapFilled_, data, count);
  mapFilled_ += count;
  data += count;
  size -= count;
  if (mapFilled_ == in_.mapLength) StartOutput();
}

void RasterFormConverter::ChooseRows() noexcept {
  // Only indexed depths are coloured; depths 24 and 32 keep their pixel bytes even in the
  // Compatible form.
  rows_ = form_ == RasterForm::Compatible && in_.depth <= 8 ? Rows::Coloured : Rows::AsTheyAre;
  if (rows_ == Rows::Coloured) FillColours();
}

// The colour of each index as the import module shows it: the map's entry, black past the map's
// end; without a map, at depth 1 bit 1 black and bit 0 white, at depth 8 the greys.
void RasterFormConverter::FillColours() noexcept {
  const uint32_t entries = in_.mapLength / raster_format::kColorMapPlanes;
  for (uint32_t i = 0; i < raster_format::kMaxPaletteEntries; ++i) {
    const auto level = static_cast<uint8_t>(i);
    Rgb colour{level, level, level};
    if (entries != 0)
      colour = i < entries ? EntryOf(colorMap_, entries, i) : kBlack;
    else if (in_.depth == 1)
      colour = i == 0 ? kWhite : kBlack;
    // Stored blue first, the byte order of a depth-24 pixel, so PutPixels can copy three bytes as
    // they are.
    colours_[i][0] = colour.blue;
    colours_[i][1] = colour.green;
    colours_[i][2] = colour.red;
  }
}

// Runs once, when header and map are complete. The colours are chosen first because they decide
// the depth and map of the new header.
void RasterFormConverter::StartOutput() noexcept {
  ChooseRows();
  out_ = in_;
  out_.type = Code(Type::Standard);
  if (rows_ == Rows::Coloured) {
    out_.depth = 24;
    out_.mapType = Code(MapType::None);
    out_.mapLength = 0;
  }
  // Computed from the output depth and in 64 bits, since colouring enlarges the data: a row of 8
  // one-bit pixels grows from 1 byte to 24. A failure here comes before the first Put, so nothing
  // has been written.
  const uint64_t length = raster_format::ImageDataLength(out_.depth, out_.width, out_.height);
  if (length > UINT32_MAX) {
    Fail("the picture's rows, not encoded, are too large for the header's 32-bit length field");
    return;
  }
  out_.length = static_cast<uint32_t>(length);
  // A width of 10 leaves 2 pixels in the last byte, while a width of 16 fills it with 8.
  lastBytePixels_ = in_.width % 8 == 0 ? 8 : in_.width % 8;
  outPadBytes_ = raster_format::RowLength(out_.depth, out_.width) -
                 raster_format::RowPixelBytes(out_.depth, out_.width);
  uint8_t header[raster_format::kHeaderSize];
  raster_format::StoreHeader(out_, header);
  Put(header, sizeof header);
  if (out_.mapLength != 0) Put(colorMap_, out_.mapLength);
  decoder_ = raster_format::RowDecoder(in_.depth, in_.width, in_.height,
                                       raster_format::IsEncoded(in_.type));
  // A picture the decoder counts as finished from the start skips the rows stage, and any further
  // input is then an error.
  stage_ = decoder_.Finished() ? Stage::Done : Stage::Rows;
}

// Decodes until the input runs dry or the last row is done. Each turn decodes at most what the
// buffer can hold after conversion, and never past the current row's pixels.
void RasterFormConverter::TakeRows(const uint8_t*& data, size_t& size) noexcept {
  const uint64_t rowPixelBytes = decoder_.RowPixelBytes();
  while (error_ == 0 && !decoder_.Finished()) {
    if (buffered_ == kBufferSize) {
      HandOn();
      continue;
    }
    const uint64_t left = decoder_.PixelBytesLeft();
    const size_t free = kBufferSize - buffered_;
    const bool coloured = rows_ == Rows::Coloured;
    // Indices are decoded into the scratch buffer and their colours put in place; pixels that
    // stay as they are are decoded straight into place.
    uint8_t* const target = coloured ? scratch_.get() : buffer_.get() + buffered_;
    const size_t room = static_cast<size_t>(std::min<uint64_t>(
        left, coloured ? std::min(kScratchSize, free / kColouredPerByte) : free));
    // Less than one coloured byte's worth of space is left: 20 free bytes / 24 gives 0. Emptying
    // the buffer makes room; with no pixels left in the row, a room of 0 is right and decoding
    // goes on.
    if (room == 0 && left != 0) {
      HandOn();
      continue;
    }
    // Compared after decoding to see whether this step completed a row, which is when the output's
    // padding is due.
    const uint32_t rowsBefore = decoder_.RowsDone();
    const raster_format::RowDecoder::Step step = decoder_.Decode(data, size, target, room);
    data += step.consumed;
    size -= step.consumed;
    // `left` was read before decoding, so the difference is where these pixels begin: 4 left of 10
    // bytes means offset 6.
    if (step.produced != 0) PutPixels(target, step.produced, rowPixelBytes - left);
    if (decoder_.RowsDone() != rowsBefore) {
      PutPadBytes();
    } else if (step.consumed == 0 && step.produced == 0) {
      return;  // the rest of the row is still to come
    }
  }
  if (error_ == 0) stage_ = Stage::Done;
}

void RasterFormConverter::PutPixels(const uint8_t* pixels, size_t count,
                                    uint64_t offsetInRow) noexcept {
  const uint64_t rowPixelBytes = decoder_.RowPixelBytes();
  // Only the piece that reaches the end of the row may hold a partly used byte.
  const bool endsRow = offsetInRow + count == rowPixelBytes;
  switch (rows_) {
    case Rows::AsTheyAre:
      // Decoded in place.
      buffered_ += count;
      return;
    case Rows::Coloured: {
      uint8_t* out = buffer_.get() + buffered_;
      if (in_.depth == 8) {
        for (size_t i = 0; i < count; ++i, out += 3) std::memcpy(out, colours_[pixels[i]], 3);
      } else {
        for (size_t i = 0; i < count; ++i) {
          const unsigned byte = pixels[i];
          // The unused low bits of a row's last byte are not pixels: at width 10 the second byte
          // gives 2 pixels, so the row yields 30 bytes and not 48.
          const unsigned shown = endsRow && i + 1 == count ? lastBytePixels_ : 8;
          for (unsigned bit = 0; bit < shown; ++bit, out += 3)
            std::memcpy(out, colours_[(byte >> (7 - bit)) & 1], 3);
        }
      }
      buffered_ = static_cast<size_t>(out - buffer_.get());
      return;
    }
  }
}

// Padding follows the output's row length, not the input's, as colouring changes it. It must not
// exceed the two zeros held here.
void RasterFormConverter::PutPadBytes() noexcept {
  static constexpr uint8_t kZeros[2] = {};
  Put(kZeros, static_cast<size_t>(outPadBytes_));
}

// Copies in steps, emptying the buffer whenever it is full, so `count` may exceed the space left.
void RasterFormConverter::Put(const uint8_t* bytes, size_t count) noexcept {
  while (error_ == 0 && count > 0) {
    if (buffered_ == kBufferSize) HandOn();
    const size_t step = std::min(count, kBufferSize - buffered_);
    std::memcpy(buffer_.get() + buffered_, bytes, step);
    buffered_ += step;
    bytes += step;
    count -= step;
  }
}

void RasterFormConverter::HandOn() noexcept {
  if (error_ == 0 && buffered_ != 0) {
    error_ = next_.Write(buffer_.get(), buffered_);
    if (error_ == 0) written_ += buffered_;
  }
  // Cleared after a failure too, so that bytes the next stream refused are not offered again.
  buffered_ = 0;
}

}  // namespace raster_core
