/*
 * Plays the receiver of an import's rows, then compares what it collected with the picture made
 * whole. It expects one begin, then rowBuffer and rowDone in turn for each row from 0 upwards. One
 * buffer serves all rows, and bufferFor_ holds the row it is lent for, or -1 when it is free. A
 * breach of this order is noted and the call goes on; RowsDiffer reports it ahead of any
 * difference in the pixels.
 */
#include "support/import_rows.h"

#include <algorithm>

namespace {

// Bytes past the row, which the filter must leave alone, and what every buffer is filled with
// before the filter gets it, so that a byte it does not write shows.
constexpr size_t kGuardBytes = 64;
constexpr uint8_t kFiller = 0xA5;

}  // namespace

void CollectingRows::Misuse(const std::string& what) noexcept {
  // Only the first is kept, since later ones may merely follow from it.
  if (misuse.empty()) misuse = what;
}

bool CollectingRows::begin(const ImportRowFormat& given) noexcept {
  if (++begins != 1) Misuse("begin called again");
  format = given;
  // Copied, so that later comparisons do not depend on the caller's array.
  palette.assign(given.palette, given.palette + given.paletteCount);
  buffer_.assign(given.rowBytes + kGuardBytes, kFiller);
  return !refuseBegin;
}

uint8_t* CollectingRows::rowBuffer(uint32_t y) noexcept {
  if (begins != 1) Misuse("rowBuffer before begin");
  // The number of finished rows is the next row due: after rows 0 and 1, only rowBuffer(2) is in
  // order, and only once row 1 has been handed back.
  if (y != rows.size() || bufferFor_ != -1)
    Misuse("rowBuffer(" + std::to_string(y) + ") out of order");
  // bufferFor_ is not set here, so a rowDone for a row that got no buffer counts as misuse.
  if (y == noBufferForRow) return nullptr;
  bufferFor_ = y;
  // Filled again for each row, or the bytes of the row before would hide those the filter failed
  // to write.
  std::fill(buffer_.begin(), buffer_.end(), kFiller);
  return buffer_.data();
}

bool CollectingRows::rowDone(uint32_t y) noexcept {
  if (y != bufferFor_) Misuse("rowDone(" + std::to_string(y) + ") without its buffer");
  bufferFor_ = -1;
  if (std::any_of(buffer_.begin() + static_cast<ptrdiff_t>(format.rowBytes), buffer_.end(),
                  [](uint8_t byte) { return byte != kFiller; }))
    Misuse("bytes written past row " + std::to_string(y));
  // The row is kept even when the answer is to stop: with stopAfterRow at 2, rows 0 to 2 are
  // collected.
  rows.emplace_back(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(format.rowBytes));
  return y != stopAfterRow;
}

std::string RowsDiffer(const CollectingRows& rows, const Graphic& picture) {
  const BitmapEx whole =
      picture.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false));
  const Bitmap bitmap = whole.GetBitmap(nullptr);
  const Bitmap alpha = whole.GetAlpha();
  if (!rows.misuse.empty()) return rows.misuse;
  const ImportRowFormat& format = rows.format;
  const uint16_t bitCount = alpha.IsEmpty() ? bitmap.GetBitCount() : 32;
  if (format.width != bitmap.GetWidth() || format.height != bitmap.GetHeight() ||
      format.bitCount != bitCount)
    return "rows of " + std::to_string(format.width) + " x " + std::to_string(format.height) +
           " at " + std::to_string(format.bitCount) + " bits, the picture " +
           std::to_string(bitmap.GetWidth()) + " x " + std::to_string(bitmap.GetHeight()) + " at " +
           std::to_string(bitCount);
  if (format.rowBytes != Bitmap::ScanlineSizeOf(format.width, bitCount))
    return "rows of " + std::to_string(format.rowBytes) + " bytes";
  if (rows.rows.size() != format.height)
    return std::to_string(rows.rows.size()) + " rows given of " + std::to_string(format.height);
  // Size, row length and row count have matched by now, so the indices below stay in range.
  for (uint32_t y = 0; y < format.height; ++y) {
    std::vector<uint8_t> expected(bitmap.GetScanline(y),
                                  bitmap.GetScanline(y) + bitmap.GetScanlineSize());
    if (!alpha.IsEmpty()) {
      std::vector<uint8_t> withAlpha;
      for (uint32_t x = 0; x < format.width; ++x) {
        // Three colour bytes are followed by the mask's byte. Pixel 2 comes from bytes 6 to 8 of
        // the bitmap's row, and its alpha lands in byte 11 of the expected one.
        withAlpha.insert(withAlpha.end(), expected.begin() + 3 * x, expected.begin() + 3 * x + 3);
        withAlpha.push_back(alpha.GetScanline(y)[x]);
      }
      expected = withAlpha;
    }
    if (rows.rows[y] != expected) return "row " + std::to_string(y) + " differs";
  }
  const BitmapPalette& entries = bitmap.GetPalette();
  if (rows.palette.size() > entries.size())
    return std::to_string(rows.palette.size()) + " palette entries, the picture's " +
           std::to_string(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // With 4 entries received and 16 in the picture, entries 4 to 15 must be black.
    const BitmapColor expected = i < rows.palette.size() ? rows.palette[i] : BitmapColor(0, 0, 0);
    if (!(entries[i] == expected)) return "palette entry " + std::to_string(i) + " differs";
  }
  return {};
}

std::string ReportsDiffer(const ImportReport& a, const ImportReport& b) {
  // All comparisons are made up front; the order of the table decides which difference is named
  // first.
  const std::pair<const char*, bool> fields[] = {
      {"headerRead", a.headerRead == b.headerRead},
      {"size", a.width == b.width && a.height == b.height},
      {"depth", a.depth == b.depth},
      {"length", a.length == b.length},
      {"type", a.type == b.type},
      {"map", a.mapType == b.mapType && a.mapLength == b.mapLength && a.mapEntries == b.mapEntries},
      {"extraByte", a.extraByte == b.extraByte},
      {"lengthField", a.lengthField == b.lengthField},
      {"dataBytes", a.dataBytes == b.dataBytes},
      {"oddities", a.oddities == b.oddities},
  };
  for (const auto& [name, same] : fields)
    if (!same) return std::string("the reports' ") + name + " differ";
  // Made a string so that the text is compared, even where the reasons are plain pointers.
  if (std::string(a.reason) != b.reason)
    return std::string("reasons '") + a.reason + "' and '" + b.reason + "'";
  return {};
}
