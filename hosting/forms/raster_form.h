// The forms of raster file a host can write. The export filter writes one of them; the others are
// made from its bytes while they stream to the target, by RasterFormConverter, which decodes the
// filter's rows and never looks at the picture again.
//
//   form        | type            | depth and colour map                        | length field
//   ------------+-----------------+---------------------------------------------+----------------
//   Filter      | 2, run-length   | the bitmap's palette at depth 1 and 8       | as the host sets
//   Standard    | 1, as they are  | as Filter                                   | the data's size
//   Compatible  | 1, as they are  | depth 24 without a map: depths 1 and 8      | the data's size
//               |                 | become the colours their map gives          |
//
// Standard changes the encoding alone. Compatible is what every reader of the format that we
// measured decodes exactly: several ignore the pad byte inside run-length rows or read 24-bit
// run-length rows in the wrong colour order; at depth 1 some refuse the file, with or without a
// map, and others invert it; at depth 8 one refuses a file without a map, one a full map of 256
// entries, and one reads every map's planes in the wrong order. Depth 24 rows stored as they are
// are the one form that all of them read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "filter/raster_decoder.h"
#include "filter/raster_format.h"
#include "host/stream.h"

namespace raster_core {

enum class RasterForm : uint8_t { Filter, Standard, Compatible };

// The names of the encodings a host's "type" option chooses from: "rle" (the filter's own, the
// default) and "standard".
struct RasterTypeName {
  const char* name;
  RasterForm form;
};
std::span<const RasterTypeName> RasterTypeNames();
std::optional<RasterForm> RasterFormOfTypeName(std::string_view name);

// How a host finishes a raster file once it is written whole: by default the header's length
// field holds the number of image data bytes stored, which is what readers of the format take it
// to be; with `keepLength`, and for rows that are not encoded (as long stored as before encoding),
// it holds what the filter wrote.
struct FinishedHeader {
  raster_format::Header header;   // as written
  uint64_t storedDataLength = 0;  // image data bytes in the file
  uint32_t length = 0;            // what the length field is to hold
  bool lengthChanged = false;     // `length` is to be stored at kLengthOffset
  std::string problem;            // why the file cannot be finished; empty when it can
  bool lengthTooLarge = false;    // the problem: the stored size does not fit the field
};
// `firstBytes` are the file's first kHeaderSize bytes (fewer when it is shorter), `fileSize` all
// it holds.
FinishedHeader FinishHeader(std::span<const uint8_t> firstBytes, uint64_t fileSize,
                            bool keepLength);

// A stream stage: takes a raster file as the filter writes it, in pieces of any size, and writes
// it on in another form to `next`. Errors are sticky: after the first one every Write answers it
// again, and nothing more reaches `next`.
class RasterFormConverter final : public StreamBackend {
 public:
  // `form` is Standard or Compatible; `next` must outlive the converter. Throws
  // std::invalid_argument for the Filter form and std::bad_alloc when its buffers cannot be had.
  RasterFormConverter(RasterForm form, StreamBackend& next);
  ~RasterFormConverter() override;
  RasterFormConverter(const RasterFormConverter&) = delete;
  RasterFormConverter& operator=(const RasterFormConverter&) = delete;

  int Write(const uint8_t* data, size_t size) noexcept override;
  // After the filter's last byte: hands on what is still held, and answers 0 when the file came
  // whole and reached `next`; otherwise the error (EINVAL for one of Problem()'s).
  int Finish() noexcept;

  // Why the filter's bytes could not be converted, in a line: "the picture is too large ...";
  // null when they could, or when only `next` failed.
  const char* Problem() const noexcept { return problem_; }
  // Bytes handed to `next` so far, and the header written (all zero until it is).
  uint64_t BytesWritten() const noexcept { return written_; }
  const raster_format::Header& WrittenHeader() const noexcept { return out_; }

 private:
  enum class Stage : uint8_t { Header, ColorMap, Rows, Done };
  // What happens to the pixel bytes of a row: kept, or each index replaced by its colour.
  enum class Rows : uint8_t { AsTheyAre, Coloured };

  void Fail(const char* problem) noexcept;
  void TakeHeader(const uint8_t*& data, size_t& size) noexcept;
  void TakeColorMap(const uint8_t*& data, size_t& size) noexcept;
  void TakeRows(const uint8_t*& data, size_t& size) noexcept;
  bool CheckHeader() noexcept;
  void StartOutput() noexcept;
  void ChooseRows() noexcept;
  void FillColours() noexcept;
  void PutPixels(const uint8_t* pixels, size_t count, uint64_t offsetInRow) noexcept;
  void Put(const uint8_t* bytes, size_t count) noexcept;
  void PutPadBytes() noexcept;
  void HandOn() noexcept;

  RasterForm form_;
  StreamBackend& next_;
  Stage stage_ = Stage::Header;
  Rows rows_ = Rows::AsTheyAre;
  int error_ = 0;
  const char* problem_ = nullptr;

  uint8_t headerBytes_[raster_format::kHeaderSize] = {};
  size_t headerFilled_ = 0;
  raster_format::Header in_;
  uint8_t colorMap_[raster_format::kMaxColorMapLength] = {};
  size_t mapFilled_ = 0;
  raster_format::Header out_;

  raster_format::RowDecoder decoder_;
  // The depth-24 bytes (blue, green, red) of each index, for Rows::Coloured.
  uint8_t colours_[raster_format::kMaxPaletteEntries][3] = {};
  // Of a depth-1 row: pixels in its last byte.
  unsigned lastBytePixels_ = 8;
  uint64_t outPadBytes_ = 0;

  std::unique_ptr<uint8_t[]> scratch_;  // decoded indices that are replaced by colours
  std::unique_ptr<uint8_t[]> buffer_;   // converted bytes not yet handed on
  size_t buffered_ = 0;
  uint64_t written_ = 0;
};

}  // namespace raster_core

// Hosts above the core call them by their plain names.
using raster_core::FinishedHeader;
using raster_core::FinishHeader;
using raster_core::RasterForm;
using raster_core::RasterFormConverter;
using raster_core::RasterFormOfTypeName;
using raster_core::RasterTypeName;
using raster_core::RasterTypeNames;
