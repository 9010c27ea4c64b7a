// RasterReader: the state of one import and the operations that read a raster file into a
// picture (raster_format.h has the layout, raster_decoder.h the rows).
//
// What it reads: types 0 to 3; depths 1, 4, 8, 24 and 32; colour maps of 1 to 256 entries, maps
// of type 2 and maps on depth 24 passed over, and files without a map as black on white (depth 1)
// or greys (depths 4 and 8). The picture is a bitmap of 1, 4, 8 or 24 bits; depth 32 loses its
// byte besides the colour unless the host asks for it as alpha. The header's length field is never
// used to find the data.
//
// That byte is first in most writers' depth-32 pixels and last in some. Before the first row goes
// out, the reader decodes the first pixels ahead, up to kHeldRuns runs of equal pixels (the whole
// picture when it has fewer), and holds them in itself: in files of types 0 to 2 the byte is last
// when the last byte is the same in every one of them and the first is not, and first otherwise.
// Type 3 keeps it first: the writers we know of that type put opacity there, which may vary where
// a colour byte stays the same. With alpha asked for, the byte found last is padding, and every
// pixel opaque. The rows held are then handed on as the others, so that the picture made whole and
// the rows handed to a receiver are the same, whatever pieces the stream gives.
//
// With the host's row receiver (FilterConfigItem::SetImportRows) it makes no bitmap: each row is
// decoded into the buffer the receiver hands over and given back to it, in the bitmap's layout.
//
// The reader's own code neither throws nor allocates nor logs: the bitmap and the row buffers are
// the host's, and the answer is `status`, with the reason of a refusal in the report.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "filter/raster_decoder.h"
#include "filter/raster_format.h"
#include "host/filter_config.h"
#include "host/imaging.h"
#include "host/import_report.h"
#include "host/import_rows.h"
#include "host/input_stream.h"
#include "host/memory_budget.h"
#include "host/pixel_limit.h"
#include "host/status_indicator.h"

class RasterReader {
 public:
  // Pixel bytes decoded at a time where rows cannot go straight into the bitmap: a whole number
  // of 32-bit pixels.
  static constexpr size_t kChunkSize = 16 * 1024;
  // Runs of equal depth-32 pixels decoded ahead to tell where their byte besides the colour is: a
  // photo's first few thousand pixels, or a white margin of any height and what follows it. 64
  // KiB in the reader itself, none of the host's memory.
  static constexpr size_t kHeldRuns = 8 * 1024;

  RasterReader() noexcept = default;
  RasterReader(const RasterReader&) = delete;
  RasterReader& operator=(const RasterReader&) = delete;

  // The import: one raster file from the stream into `graphic`, which is replaced only when the
  // answer is true.
  bool ReadRaster(IzStream& source, Graphic& graphic, FilterConfigItem* configItem);

  // The steps, in order; each answers false once the file is refused.
  bool ReadHeader() noexcept;
  bool CheckHeader() noexcept;
  bool ReadColorMap() noexcept;
  bool MakeBitmap() noexcept;
  bool StartRows() noexcept;
  bool ReadRows() noexcept;
  void FinishReport() noexcept;
  void ReportProgress(uint32_t y) noexcept;

  // The state of one import.
  IzStream* stream = nullptr;
  bool status = true;
  Reference<XStatusIndicator> indicator;
  Reference<XMemoryBudget> memoryBudget;
  uint64_t maxPixels = kDefaultMaxPixels;
  bool readAlpha = false;
  bool scanOnly = false;
  Reference<XImportRows> rows;
  ImportReport* report = nullptr;
  raster_format::Header header;
  // The palette: the file's map, or the one its absence stands for; `paletteCount` entries.
  BitmapColor palette[raster_format::kMaxPaletteEntries];
  uint32_t paletteCount = 0;
  uint16_t bitCount = 0;
  // The highest palette index met in the pixels, looked for only while the palette is short.
  uint32_t highestIndex = 0;
  Bitmap bitmap;
  Bitmap alpha;
  uint8_t* bits = nullptr;
  size_t stride = 0;
  uint8_t* alphaBits = nullptr;
  // The receiver's rows of depth 32 with alpha: four bytes a pixel, the opacity last.
  bool interleavedAlpha = false;
  // Depth 32: where the pixels have their byte besides the colour, raster_format::kExtraByteFirst
  // or kExtraByteLast.
  uint32_t extraByte = raster_format::kExtraByteFirst;
  raster_format::RowDecoder decoder;
  uint64_t dataStart = 0;

 private:
  // Sets the reason and its kind, the first time only, and answers false. Refuse's kind is
  // ImportRefusal::Damaged.
  bool Refuse(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
  bool RefuseFor(ImportRefusal refusal, const char* format, ...) noexcept
      __attribute__((format(printf, 3, 4)));
  bool RefuseWith(ImportRefusal refusal, const char* format, va_list arguments) noexcept;
  bool RefuseShortRead(const char* what, uint64_t got, uint64_t wanted) noexcept;
  bool RefuseShortData(uint32_t row) noexcept;
  // Asks the host's budget, if any, for the most bytes the import will hold at once.
  bool ReserveMemory(uint64_t bytes) noexcept;

  // Decodes `size` pixel bytes of the current row to `out`; once they end the row, its pad byte
  // is taken too.
  bool Fill(uint8_t* out, size_t size) noexcept;
  // Where row y goes: the bitmap's row, or the receiver's buffer; null when the receiver stopped.
  uint8_t* RowTarget(uint32_t y) noexcept;
  bool RowDone(uint32_t y) noexcept;
  bool ReadRowInPlace(uint8_t* row) noexcept;
  bool ReadRowInChunks(uint8_t* row, uint32_t y) noexcept;
  // Progress, told once for each row as its decoding begins, ahead of the rows or with them.
  void RowBegun(uint32_t y) noexcept;
  // Depth 32: decodes the first pixels ahead and holds them, and finds where their byte besides
  // the colour is.
  bool LookAhead() noexcept;
  void HoldPixels(const uint8_t* pixels, size_t count) noexcept;
  void FindExtraByte() noexcept;
  // The next `size` pixel bytes of the rows, from those held first.
  bool TakePixels(uint8_t* out, size_t size) noexcept;
  void NoteIndices(const uint8_t* bytes, size_t size) noexcept;
  void ClearUnusedBits(uint8_t* rowEnd) const noexcept;
  void WidePixelsToRow(const uint8_t* chunk, size_t size, uint8_t* row, uint32_t y,
                       uint64_t offset) noexcept;
  bool GiveIndicesPastMapBlack() noexcept;

  ImportReport ownReport_;
  uint8_t chunk_[kChunkSize];

  struct HeldRun {
    uint8_t pixel[4];
    uint32_t count;
  };
  HeldRun held_[kHeldRuns];
  size_t heldRuns_ = 0;
  // The run that gives the next pixel, and how many of its pixels were given.
  size_t nextHeld_ = 0;
  uint32_t nextHeldGiven_ = 0;
  uint32_t rowsBegun_ = 0;
};
