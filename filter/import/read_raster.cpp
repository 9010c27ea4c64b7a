/*
 * Reads one raster file from a stream into a Graphic, or row by row into the host's receiver.
 * ReadRaster runs the steps in order, each relying on fields that the steps before it set, and the
 * first refusal ends the chain. Pixel bytes come out of Fill, which drives the decoder over the
 * stream's window; at depth 32 the first ones are held back until the place of the byte besides
 * the colour is known. Refusals all end in RefuseWith, which clears status and puts the reason in
 * the report.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "import/raster_reader.h"

namespace {

using raster_format::kHeaderSize;
using raster_format::MapType;

const char* ErrorText(int error, char* buffer, size_t size) noexcept {
  // The GNU strerror_r: thread-safe, and it may answer a constant rather than fill the buffer.
  return strerror_r(error, buffer, size);
}

uint32_t MapTypeCode(MapType mapType) noexcept {
  return static_cast<uint32_t>(mapType);
}

// Depths without a palette share 24 bits: the fourth byte of a depth-32 pixel goes, when asked
// for, into a separate mask or the receiver's fourth byte.
uint16_t BitCountOf(uint32_t depth) noexcept {
  return raster_format::HasPalette(depth) ? static_cast<uint16_t>(depth) : 24;
}

// `count` greys evenly from black to white: the 256 of depth 8 without a map, entry i = (i, i, i),
// which the opacity mask has too, and the 16 of depth 4 without a map, entry i = 17 i.
void FillGreys(BitmapColor* palette, uint32_t count) noexcept {
  for (uint32_t i = 0; i < count; ++i) {
    // count must be at least 2, as count - 1 is the divisor. Multiplying first keeps the steps
    // even: entry 5 of 16 is 1275 / 15 = 85.
    const auto level = static_cast<uint8_t>(i * 255 / (count - 1));
    palette[i] = BitmapColor(level, level, level);
  }
}

}  // namespace

// A reader serves one import: status, highestIndex and the held pixels start from their
// initializers and are not reset here.
bool RasterReader::ReadRaster(IzStream& source, Graphic& graphic, FilterConfigItem* configItem) {
  stream = &source;
  // Set before any step runs, because RefuseWith writes through report without a check.
  report = configItem != nullptr ? &configItem->GetImportReport() : &ownReport_;
  *report = ImportReport();
  if (configItem != nullptr) {
    indicator = configItem->GetStatusIndicator();
    memoryBudget = configItem->GetMemoryBudget();
    maxPixels = configItem->GetMaxPixels();
    readAlpha = configItem->GetReadAlpha();
    scanOnly = configItem->GetScanOnly();
    // A scan wins over a receiver: rows stays empty, so the chain below takes MakeBitmap, which
    // returns before it makes anything.
    if (!scanOnly) rows = configItem->GetImportRows();
  }
  if (indicator.is()) {
    rtl_uString* text = nullptr;
    rtl_uString_new(&text);
    indicator->start(text, 100);
    rtl_uString_release(text);
  }

  if (ReadHeader() && CheckHeader() && ReadColorMap() && (rows.is() ? StartRows() : MakeBitmap()) &&
      ReadRows()) {
    FinishReport();
    // GiveIndicesPastMapBlack can still refuse, so the graphic is assigned only after it; until
    // then the caller's picture is untouched.
    if (!scanOnly && !rows.is() && GiveIndicesPastMapBlack()) {
      graphic = alpha.IsEmpty() ? Graphic(BitmapEx(bitmap)) : Graphic(BitmapEx(bitmap, alpha));
    }
  }

  if (indicator.is()) indicator->end();
  return status;
}

bool RasterReader::RefuseWith(ImportRefusal refusal, const char* format,
                              va_list arguments) noexcept {
  // Only the first refusal is kept, as it is the cause and later ones may be its consequences. A
  // reason longer than the report's field is cut to fit.
  if (status) {
    std::vsnprintf(report->reason, sizeof report->reason, format, arguments);
    report->refusal = refusal;
  }
  status = false;
  return false;
}

bool RasterReader::Refuse(const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  RefuseWith(ImportRefusal::Damaged, format, arguments);
  va_end(arguments);
  return false;
}

bool RasterReader::RefuseFor(ImportRefusal refusal, const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  RefuseWith(refusal, format, arguments);
  va_end(arguments);
  return false;
}

// A short count alone does not tell a failed read from the end of the file, so the stream's error
// is asked first.
bool RasterReader::RefuseShortRead(const char* what, uint64_t got, uint64_t wanted) noexcept {
  if (stream->HasError()) {
    char buffer[128];
    return Refuse("read error in the %s: %s", what,
                  ErrorText(stream->GetError(), buffer, sizeof buffer));
  }
  return Refuse("the file ends in the %s, after %llu of its %llu bytes", what,
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(wanted));
}

// Rows count from 0 in the code and from 1 in the messages.
bool RasterReader::RefuseShortData(uint32_t row) noexcept {
  if (stream->HasError()) {
    char buffer[128];
    return Refuse("read error in row %u of %u: %s", row + 1, header.height,
                  ErrorText(stream->GetError(), buffer, sizeof buffer));
  }
  return Refuse("the image data ends in row %u of %u", row + 1, header.height);
}

// Called at most once in an import, by MakeBitmap or StartRows, with the whole need in one sum.
// Without a budget everything is granted.
bool RasterReader::ReserveMemory(uint64_t bytes) noexcept {
  if (!memoryBudget.is() || memoryBudget->reserve(bytes)) return true;
  return RefuseFor(ImportRefusal::Memory,
                   "the %llu bytes of memory that a %u x %u picture needs were refused",
                   static_cast<unsigned long long>(bytes), header.width, header.height);
}

bool RasterReader::ReadHeader() noexcept {
  uint8_t bytes[kHeaderSize];
  const size_t got = stream->ReadBytes(bytes, sizeof bytes);
  // Nothing read and no error means an empty file, which is not a raster. One byte up to
  // kHeaderSize - 1 is a header cut short and counts as damaged, whatever those bytes are, since
  // the magic is looked at only once the header is complete.
  if (got == 0 && !stream->HasError()) return RefuseFor(ImportRefusal::NotARaster, "empty file");
  if (got != sizeof bytes) return RefuseShortRead("header", got, sizeof bytes);
  header = raster_format::LoadHeader(bytes);
  if (header.magic != raster_format::kMagic)
    return RefuseFor(ImportRefusal::NotARaster,
                     "not a raster file (its first four bytes are %02X %02X %02X %02X)", bytes[0],
                     bytes[1], bytes[2], bytes[3]);
  // The fields are copied before CheckHeader judges them, so a caller whose file is refused there
  // still learns its size, depth and type. They may therefore hold values that the reader does not
  // support.
  report->headerRead = true;
  report->width = header.width;
  report->height = header.height;
  report->depth = header.depth;
  report->length = header.length;
  report->type = header.type;
  report->mapType = header.mapType;
  report->mapLength = header.mapLength;
  // Rounded down, as the length is not checked yet: a map length of 10 is reported as 3 entries,
  // and CheckHeader then refuses it at the palette depths.
  if (header.mapType == MapTypeCode(MapType::EqualRgb))
    report->mapEntries = header.mapLength / raster_format::kColorMapPlanes;
  return true;
}

// What passes here is what later steps take for granted: a known type and depth, a map that fits
// its buffer and at least one pixel.
bool RasterReader::CheckHeader() noexcept {
  const uint32_t type = header.type;
  if (!raster_format::IsRasterType(type)) {
    const char* name = raster_format::TypeName(type);
    if (name != nullptr) return Refuse("type %u (%s) is not supported", type, name);
    return Refuse("unknown type %u", type);
  }
  if (!raster_format::IsFileDepth(header.depth))
    return Refuse("depth %u is not supported", header.depth);
  if (header.mapType > MapTypeCode(MapType::Raw))
    return Refuse("unknown map type %u", header.mapType);
  if (header.mapType == MapTypeCode(MapType::EqualRgb) && header.mapLength != 0) {
    // Depth 24 has no palette either, but writers put maps there that other readers pass over.
    if (header.depth == 32)
      return Refuse("a colour map on a picture of depth %u, which has no palette", header.depth);
    // Asked only of depths with a palette; at depth 24 the map is skipped whole, so its length
    // need not divide into planes.
    if (raster_format::HasPalette(header.depth) &&
        header.mapLength % raster_format::kColorMapPlanes != 0)
      return Refuse("colour map length %u is not a multiple of 3", header.mapLength);
    // This bound lets ReadColorMap read the map into a buffer of kMaxColorMapLength bytes without
    // checking again.
    if (raster_format::HasPalette(header.depth) &&
        header.mapLength > raster_format::kMaxColorMapLength)
      return Refuse("colour map of %u entries, more than 256",
                    header.mapLength / raster_format::kColorMapPlanes);
  }
  // ClearUnusedBits relies on this: it changes the byte before a row's end, which an empty row
  // does not have.
  if (header.width == 0 || header.height == 0) return Refuse("picture has no pixels");
  // Scanning takes no memory, but it walks every row: the limits hold it to the time of a picture
  // that would be read.
  if (header.width > Bitmap::kMaxDimension || header.height > Bitmap::kMaxDimension)
    return RefuseFor(ImportRefusal::TooLarge, "%u x %u pixels is larger than a bitmap can be",
                     header.width, header.height);
  // Both factors are below 2^31, so the product fits in 64 bits.
  const uint64_t pixels = uint64_t{header.width} * header.height;
  // A picture of exactly maxPixels still passes.
  if (pixels > maxPixels)
    return RefuseFor(ImportRefusal::TooLarge, "%u x %u pixels is above the limit of %llu pixels",
                     header.width, header.height, static_cast<unsigned long long>(maxPixels));
  return true;
}

bool RasterReader::ReadColorMap() noexcept {
  // The same test as in CheckHeader, so a map that gets past it has a length that is a multiple of
  // 3 and within the buffer.
  const bool hasMap = header.mapType == MapTypeCode(MapType::EqualRgb) && header.mapLength != 0 &&
                      raster_format::HasPalette(header.depth);
  if (!hasMap) {
    // A map of the writer's own meaning, one the map type says is not there, or one on a depth
    // without a palette: passed over.
    const uint64_t skipped = stream->SkipBytes(header.mapLength);
    // The image data begins right after the map, so even an unused map must be passed in full;
    // fewer bytes skipped means that the file ended or failed inside it.
    if (skipped != header.mapLength)
      return RefuseShortRead("colour map", skipped, header.mapLength);
    if (header.depth == 1) {
      // Bit 1 is black.
      palette[0] = BitmapColor(255, 255, 255);
      palette[1] = BitmapColor(0, 0, 0);
      paletteCount = 2;
    } else if (raster_format::HasPalette(header.depth)) {
      // A palette filled to ReachableEntries is never short, so NoteIndices has nothing to look
      // for in a file without a map.
      paletteCount = raster_format::ReachableEntries(header.depth);
      FillGreys(palette, paletteCount);
    }
    return true;
  }
  uint8_t map[raster_format::kMaxColorMapLength];
  const size_t got = stream->ReadBytes(map, header.mapLength);
  if (got != header.mapLength) return RefuseShortRead("colour map", got, header.mapLength);
  const uint32_t entries = header.mapLength / raster_format::kColorMapPlanes;
  // At depths 1 and 4 only the first two or 16 entries can be reached.
  paletteCount = std::min(entries, raster_format::ReachableEntries(header.depth));
  // The planes lie `entries` apart, not paletteCount apart. A depth-4 file with a map of 20
  // entries keeps 16, and its entry 1 is made of bytes 1, 21 and 41.
  for (uint32_t i = 0; i < paletteCount; ++i)
    palette[i] = BitmapColor(map[i], map[entries + i], map[2 * entries + i]);
  return true;
}

bool RasterReader::MakeBitmap() noexcept {
  // Set for a scan too, because FinishReport needs it to decide whether indices past the map mean
  // anything.
  bitCount = BitCountOf(header.depth);
  const bool withAlpha = header.depth == 32 && readAlpha;
  if (scanOnly) return true;

  const uint64_t bitmapBytes = Bitmap::SizeBytesFor(header.width, header.height, bitCount);
  const uint64_t alphaBytes =
      withAlpha ? Bitmap::SizeBytesFor(header.width, header.height, 8) : uint64_t{0};
  // paletteCount is 0 at depth 32, so with alpha this is the mask's grey palette alone.
  const uint64_t paletteBytes =
      (paletteCount + (withAlpha ? raster_format::kMaxPaletteEntries : 0)) * sizeof(BitmapColor);
  const uint64_t peak = bitmapBytes + alphaBytes + paletteBytes;
  // Asked before the first allocation and for both bitmaps together, so a refusal leaves nothing
  // half made.
  if (!ReserveMemory(peak)) return false;

  bitmap = Bitmap::Create(header.width, header.height, bitCount,
                          std::span<const BitmapColor>(palette, paletteCount));
  if (withAlpha && !bitmap.IsEmpty()) {
    // The opacity mask, as the host's pictures carry it: 8 bits, grey palette, 255 opaque.
    BitmapColor greys[raster_format::kMaxPaletteEntries];
    FillGreys(greys, raster_format::kMaxPaletteEntries);
    alpha = Bitmap::Create(header.width, header.height, 8, greys);
    // Dropping the picture when its mask could not be made lets the one check below refuse for
    // either.
    if (alpha.IsEmpty()) bitmap = Bitmap();
  }
  if (bitmap.IsEmpty())
    return RefuseFor(ImportRefusal::Memory, "not enough memory for a %u x %u picture (%llu bytes)",
                     header.width, header.height, static_cast<unsigned long long>(peak));
  // RowTarget reaches every other row from this address in steps of stride, and WidePixelsToRow
  // does the same with alphaBits.
  bits = bitmap.GetScanlineForWrite(0);
  stride = bitmap.GetScanlineSize();
  if (withAlpha) alphaBits = alpha.GetScanlineForWrite(0);
  return true;
}

bool RasterReader::StartRows() noexcept {
  bitCount = BitCountOf(header.depth);
  interleavedAlpha = header.depth == 32 && readAlpha;
  ImportRowFormat format;
  format.width = header.width;
  format.height = header.height;
  format.bitCount = interleavedAlpha ? 32 : bitCount;
  // A row of at most 2^31 pixels of four bytes: 64 bits hold it.
  const uint64_t rowBytes = Bitmap::ScanlineSizeOf(header.width, format.bitCount);
  // Can be true only where size_t is narrower than 64 bits; there the cast below would cut the
  // size.
  if (rowBytes > SIZE_MAX)
    return RefuseFor(ImportRefusal::TooLarge, "a row of %u pixels is larger than memory can hold",
                     header.width);
  format.rowBytes = static_cast<size_t>(rowBytes);
  // The receiver gets the map's own count. Pixels that point past it are found only while the rows
  // go out, so it learns of them from the report, not from a longer palette.
  if (bitCount <= 8) {
    format.palette = palette;
    format.paletteCount = paletteCount;
  }
  // The rows' buffer is the host's, and one row at a time is all the import holds.
  if (!ReserveMemory(rowBytes)) return false;
  if (!rows->begin(format))
    return RefuseFor(ImportRefusal::Stopped, "the host stopped the import before the first row");
  return true;
}

// Null has two meanings: a scan, which needs no target, and a receiver that stopped. Only the
// second clears status, and that is how ReadRows tells them apart.
uint8_t* RasterReader::RowTarget(uint32_t y) noexcept {
  if (scanOnly) return nullptr;
  if (!rows.is()) return bits + stride * y;
  uint8_t* row = rows->rowBuffer(y);
  if (row == nullptr)
    RefuseFor(ImportRefusal::Stopped, "the host stopped the import in row %u of %u", y + 1,
              header.height);
  return row;
}

bool RasterReader::RowDone(uint32_t y) noexcept {
  if (!rows.is() || rows->rowDone(y)) return true;
  return RefuseFor(ImportRefusal::Stopped, "the host stopped the import in row %u of %u", y + 1,
                   header.height);
}

bool RasterReader::ReadRows() noexcept {
  decoder = raster_format::RowDecoder(header.depth, header.width, header.height,
                                      raster_format::IsEncoded(header.type));
  // Taken before LookAhead, which already consumes image data; taken later, dataBytes would miss
  // the pixels held.
  dataStart = stream->Tell();
  // Must be finished before the first row is converted, since extraByte decides which three bytes
  // of each pixel are its colour.
  if (header.depth == 32 && !LookAhead()) return false;
  // Rows of depth 1, 4, 8 and 24 are the bitmap's rows as they are, once the pad byte is dropped.
  const bool inPlace = !scanOnly && header.depth != 32;
  for (uint32_t y = 0; y < header.height; ++y) {
    RowBegun(y);
    uint8_t* row = RowTarget(y);
    // The row pointer is not tested, because a scan has null here and goes on.
    if (!status) return false;
    if (!(inPlace ? ReadRowInPlace(row) : ReadRowInChunks(row, y))) return false;
    if (!RowDone(y)) return false;
  }
  return true;
}

// size must be at most PixelBytesLeft(), as the loop watches for the end of one row only. A call
// that stops inside the row returns once size bytes are out. One that reaches the row's end goes
// on with no room left in out until the decoder counts the row as done, which takes the pad byte
// and leaves the decoder at the next row's first pixel.
bool RasterReader::Fill(uint8_t* out, size_t size) noexcept {
  const uint32_t row = decoder.RowsDone();
  size_t done = 0;
  for (;;) {
    if (done == size && (decoder.PixelBytesLeft() != 0 || decoder.RowsDone() != row)) return true;
    // A run may still have copies to give, so the decoder is asked before the stream.
    const std::span<const uint8_t> window = stream->GetWindow();
    const auto step = decoder.Decode(window.data(), window.size(), out + done, size - done);
    stream->Consume(step.consumed);
    done += step.produced;
    // More of the stream is needed only when the window was empty and the decoder neither gave a
    // byte nor ended the row. In every other case the loop can get further with what it has.
    if (!window.empty() || step.produced != 0 || decoder.RowsDone() != row) continue;
    if (stream->FillWindow()) continue;
    // Only the pad byte of the last row is missing: every pixel is there.
    if (done == size && row + 1 == header.height && !stream->HasError()) return true;
    // Reached when the stream has no more to give and pixels are missing, or when it failed, even
    // if only the pad byte was outstanding.
    return RefuseShortData(row);
  }
}

bool RasterReader::ReadRowInPlace(uint8_t* row) noexcept {
  const size_t size = static_cast<size_t>(decoder.RowPixelBytes());
  if (!Fill(row, size)) return false;
  // Cleared before NoteIndices looks at the row; stray bits after the last pixel would otherwise
  // count as palette indices.
  if (header.depth < 8) ClearUnusedBits(row + size);
  if (header.depth <= 8) NoteIndices(row, size);
  // The bitmap's 24-bit pixels are blue first, so red-first files have their outer bytes exchanged
  // in place; green stays in the middle.
  if (header.depth == 24 && raster_format::IsRedFirst(header.type)) {
    for (uint8_t* pixel = row; pixel != row + size; pixel += 3) std::swap(pixel[0], pixel[2]);
  }
  return true;
}

// Serves depth 32, whose pixels must be converted, and every depth in a scan, where row is null
// and must not be written.
bool RasterReader::ReadRowInChunks(uint8_t* row, uint32_t y) noexcept {
  const uint64_t rowBytes = decoder.RowPixelBytes();
  for (uint64_t offset = 0; offset < rowBytes;) {
    // A row of 5000 depth-32 pixels is 20000 bytes and comes as 16384 and then 3616. kChunkSize is
    // a multiple of 4, so no pixel is split between two chunks.
    const size_t size = static_cast<size_t>(std::min<uint64_t>(rowBytes - offset, kChunkSize));
    if (!(header.depth == 32 ? TakePixels(chunk_, size) : Fill(chunk_, size))) return false;
    offset += size;
    if (header.depth <= 8) {
      // Only the row's last chunk ends in unused bits; clearing them in an earlier one would wipe
      // out pixels.
      if (offset == rowBytes && header.depth < 8) ClearUnusedBits(chunk_ + size);
      NoteIndices(chunk_, size);
    } else if (!scanOnly) {
      // Only depth 32 gets here, as depth 24 is read in chunks in a scan alone. The offset passed
      // is that of the chunk's first byte.
      WidePixelsToRow(chunk_, size, row, y, offset - size);
    }
  }
  return true;
}

// rowsBegun_ is one more than the highest row announced. If LookAhead got into row 2, it is 3:
// ReadRows then passes rows 0 to 2 without a word, and row 3 is the next one reported.
void RasterReader::RowBegun(uint32_t y) noexcept {
  if (y < rowsBegun_) return;
  rowsBegun_ = y + 1;
  ReportProgress(y);
}

// Stops when the runs are used up or the picture ends, not after a number of pixels: a picture of
// one colour is decoded to its end here and held as a single run, or a few if its count fills up.
bool RasterReader::LookAhead() noexcept {
  constexpr uint32_t kBytes = raster_format::BytesPerPixel(32);
  while (!decoder.Finished() && heldRuns_ < kHeldRuns) {
    // A full row still to come means that the decoder stands at the start of a row.
    if (decoder.PixelBytesLeft() == decoder.RowPixelBytes()) RowBegun(decoder.RowsDone());
    // A pixel adds one run at most, so that the pixels of a step always find room.
    const uint64_t room = uint64_t{kHeldRuns - heldRuns_} * kBytes;
    // The row's end is a limit because Fill works within one row. With 100 runs free, room is 400
    // bytes, or 100 pixels, which fit even if no two neighbours are equal.
    const auto size =
        static_cast<size_t>(std::min({decoder.PixelBytesLeft(), uint64_t{kChunkSize}, room}));
    if (!Fill(chunk_, size)) return false;
    HoldPixels(chunk_, size / kBytes);
  }
  FindExtraByte();
  return true;
}

// The caller guarantees a free run for each pixel; the array's end is not checked here.
void RasterReader::HoldPixels(const uint8_t* pixels, size_t count) noexcept {
  constexpr uint32_t kBytes = raster_format::BytesPerPixel(32);
  for (size_t i = 0; i < count; ++i, pixels += kBytes) {
    // Only the last run can grow, so the runs keep the order of the pixels, and a colour that
    // comes back later gets a run of its own.
    HeldRun* last = heldRuns_ != 0 ? &held_[heldRuns_ - 1] : nullptr;
    if (last != nullptr && std::memcmp(last->pixel, pixels, kBytes) == 0 &&
        last->count != UINT32_MAX) {
      ++last->count;
      continue;
    }
    // Also taken when the last run's count is at UINT32_MAX: equal pixels then go on in a new run
    // rather than wrap the count to 0.
    HeldRun& run = held_[heldRuns_++];
    std::memcpy(run.pixel, pixels, kBytes);
    run.count = 1;
  }
}

void RasterReader::FindExtraByte() noexcept {
  using raster_format::kExtraByteFirst, raster_format::kExtraByteLast;
  // Comparing runs is as good as comparing pixels, since all the pixels of a run are equal. With a
  // single run both stay true, which tells nothing and leaves the byte first.
  bool firstSame = true, lastSame = true;
  for (size_t i = 1; i < heldRuns_; ++i) {
    firstSame = firstSame && held_[i].pixel[kExtraByteFirst] == held_[0].pixel[kExtraByteFirst];
    lastSame = lastSame && held_[i].pixel[kExtraByteLast] == held_[0].pixel[kExtraByteLast];
  }
  // Pixels 10 20 30 00 and 40 20 30 00 differ in their first byte and agree in the last, so the
  // byte is last, unless the type is red first.
  const bool last = lastSame && !firstSame && !raster_format::IsRedFirst(header.type);
  extraByte = last ? kExtraByteLast : kExtraByteFirst;
  // First is reported only when the pixels show it: the first byte constant, the last one not.
  // FirstUntold covers the rest: both constant, both varying, or a red-first file that looks like
  // Last.
  report->extraByte = last                     ? ExtraByte::Last
                      : firstSame && !lastSame ? ExtraByte::First
                                               : ExtraByte::FirstUntold;
}

// Gives back the held pixels in file order, then decodes on from where LookAhead stopped. size
// must be a whole number of pixels: with fewer than 4 bytes left to fill, count would be 0 and the
// loop would not end.
bool RasterReader::TakePixels(uint8_t* out, size_t size) noexcept {
  constexpr uint32_t kBytes = raster_format::BytesPerPixel(32);
  size_t done = 0;
  while (done < size && nextHeld_ < heldRuns_) {
    const HeldRun& run = held_[nextHeld_];
    // A run may span chunks and rows. From a run of 5000 pixels, a chunk of 16384 bytes takes
    // 4096, and nextHeldGiven_ keeps the place for the other 904.
    const size_t count = std::min<size_t>((size - done) / kBytes, run.count - nextHeldGiven_);
    for (size_t i = 0; i < count; ++i) std::memcpy(out + done + kBytes * i, run.pixel, kBytes);
    done += kBytes * count;
    nextHeldGiven_ += static_cast<uint32_t>(count);
    if (nextHeldGiven_ == run.count) {
      ++nextHeld_;
      nextHeldGiven_ = 0;
    }
  }
  // When held pixels fill the whole request, Fill is not called, and need not be: the pad byte of
  // a row held to its end was taken in LookAhead.
  return done == size || Fill(out + done, size - done);
}

void RasterReader::ClearUnusedBits(uint8_t* rowEnd) const noexcept {
  // The bits after the last pixel of a depth-1 or depth-4 row are not pixels: the bitmap keeps
  // them clear.
  const auto unused = static_cast<uint32_t>((8 - uint64_t{header.depth} * header.width % 8) % 8);
  // At depth 1 and width 5, 3 bits are unused and the mask is 0xF8; at depth 4 and width 3 it is
  // 0xF0. When the pixels fill the last byte, unused is 0 and the byte stays as it is.
  rowEnd[-1] &= static_cast<uint8_t>(0xFF << unused);
}

void RasterReader::NoteIndices(const uint8_t* bytes, size_t size) noexcept {
  // No index can lie past a palette that has every entry the depth can reach, so the pixels need
  // no look.
  if (paletteCount >= raster_format::ReachableEntries(header.depth)) return;
  uint32_t highest = 0;
  // At depth 1 the index is 0 or 1, so one byte that is not zero is enough to know that 1 occurs.
  if (header.depth == 1) {
    for (size_t i = 0; i < size; ++i) highest |= bytes[i] != 0 ? 1u : 0u;
  } else if (header.depth == 4) {
    // The unused low nibble after an odd width's last pixel is clear, and so never the highest.
    for (size_t i = 0; i < size; ++i)
      highest = std::max({highest, uint32_t{bytes[i]} >> 4, uint32_t{bytes[i] & 15u}});
  } else {
    for (size_t i = 0; i < size; ++i) highest = std::max<uint32_t>(highest, bytes[i]);
  }
  // Kept over all rows and chunks, as the highest index may be anywhere in the picture.
  highestIndex = std::max(highestIndex, highest);
}

void RasterReader::WidePixelsToRow(const uint8_t* chunk, size_t size, uint8_t* row, uint32_t y,
                                   uint64_t offset) noexcept {
  constexpr uint32_t kBytes = raster_format::BytesPerPixel(32);
  const bool paddingLast = extraByte == raster_format::kExtraByteLast;
  // With the padding last, the colour starts at the pixel's first byte; otherwise it comes after
  // the extra byte.
  const size_t color = paddingLast ? 0 : raster_format::ColorOffset(32);
  // In the second chunk of a wide row, offset 16384 is pixel 4096, so writing starts there and not
  // at the row's beginning.
  const size_t first = static_cast<size_t>(offset / kBytes);
  const size_t count = size / kBytes;
  const bool redFirst = raster_format::IsRedFirst(header.type);
  // The host's rows are blue, green, red, and in the receiver's rows with alpha the opacity after.
  const size_t blue = redFirst ? 2 : 0, red = redFirst ? 0 : 2;
  const size_t out = interleavedAlpha ? 4 : 3;
  uint8_t* pixels = row + out * first;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* pixel = chunk + kBytes * i + color;
    pixels[out * i] = pixel[blue];
    pixels[out * i + 1] = pixel[1];
    pixels[out * i + 2] = pixel[red];
  }
  // A byte found last is padding: the pixels are opaque.
  const auto opacityOf = [&](size_t i) -> uint8_t {
    return paddingLast ? uint8_t{255} : chunk[kBytes * i + raster_format::kExtraByteFirst];
  };
  // At most one of the two blocks runs: StartRows sets interleavedAlpha for a receiver, MakeBitmap
  // sets alphaBits for a bitmap. If neither is set, the extra byte is dropped.
  if (interleavedAlpha) {
    for (size_t i = 0; i < count; ++i) pixels[4 * i + 3] = opacityOf(i);
  }
  if (alphaBits != nullptr) {
    // The mask has a row size of its own and one byte per pixel, so its place is worked out from
    // y, whereas row already points at the right line.
    uint8_t* opacity = alphaBits + alpha.GetScanlineSize() * y + first;
    for (size_t i = 0; i < count; ++i) opacity[i] = opacityOf(i);
  }
}

bool RasterReader::GiveIndicesPastMapBlack() noexcept {
  // The bitCount test is needed because without a palette both highestIndex and paletteCount are
  // 0, which would look like an index past the map.
  if (bitCount > 8 || highestIndex < paletteCount) return true;
  // With a map of 8 entries and a highest index of 10, entries 8 to 10 become black and the bitmap
  // gets 11. The index is below what the depth can reach, so it stays inside the array.
  for (uint32_t i = paletteCount; i <= highestIndex; ++i) palette[i] = BitmapColor(0, 0, 0);
  if (!bitmap.SetPalette(std::span<const BitmapColor>(palette, highestIndex + 1)))
    return RefuseFor(ImportRefusal::Memory, "not enough memory for the palette");
  return true;
}

// Runs only after every row was read, so the stream stands at the end of the image data, and
// highestIndex and the decoder's leftover run are final.
void RasterReader::FinishReport() noexcept {
  report->dataBytes = stream->Tell() - dataStart;
  if (highestIndex >= paletteCount && bitCount <= 8) report->oddities |= kIndicesPastMap;
  if (decoder.RunLeftOver() != 0) report->oddities |= kRunPastLastRow;
  // Only where looking cannot wait: a pipe's writer may keep it open after the last row.
  if (stream->EndIsKnown() && (!stream->GetWindow().empty() || stream->FillWindow()))
    report->oddities |= kBytesAfterLastRow;

  // The length field keeps only the low 32 bits of either size.
  const auto encoded = static_cast<uint32_t>(report->dataBytes);
  const auto decoded = static_cast<uint32_t>(
      raster_format::ImageDataLength(header.depth, header.width, header.height));
  const uint32_t length = header.length;
  // The order of the tests matters: zero comes first, and a match with both sizes comes before the
  // single ones, which would hide it. If 9 bytes were consumed for 12 decoded ones, a field of 12
  // is DecodedSize and one of 9 is EncodedSize.
  report->lengthField = length == 0 ? LengthFieldHolds::Zero
                        : length == encoded && length == decoded
                            ? LengthFieldHolds::EncodedAndDecodedSize
                        : length == encoded ? LengthFieldHolds::EncodedSize
                        : length == decoded ? LengthFieldHolds::DecodedSize
                                            : LengthFieldHolds::Neither;
}

// Called as a row begins, so a picture of 4 rows reports 0, 25, 50 and 75, and never 100. The
// product is made in 64 bits, as y * 100 can pass 32.
void RasterReader::ReportProgress(uint32_t y) noexcept {
  if (!indicator.is()) return;
  indicator->setValue(static_cast<int32_t>(uint64_t{y} * 100 / header.height));
}
