// The import's row mode as tests see it: a receiver that keeps every row it is given and checks
// how the filter uses it, and the comparison of those rows with the picture the same file gives
// when the filter makes it whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/imaging.h"
#include "host/import_report.h"
#include "host/import_rows.h"

class CollectingRows final : public ImportRowsBase {
 public:
  bool begin(const ImportRowFormat& format) noexcept override;
  uint8_t* rowBuffer(uint32_t y) noexcept override;
  bool rowDone(uint32_t y) noexcept override;

  // What to stop at: begin answers false, rowBuffer(y) null, rowDone(y) false; -1 never.
  bool refuseBegin = false;
  int64_t noBufferForRow = -1;
  int64_t stopAfterRow = -1;

  int begins = 0;
  ImportRowFormat format;
  std::vector<BitmapColor> palette;
  std::vector<std::vector<uint8_t>> rows;
  // The first misuse seen: calls out of order, bytes written past the row.
  std::string misuse;

 private:
  void Misuse(const std::string& what) noexcept;

  std::vector<uint8_t> buffer_;
  int64_t bufferFor_ = -1;
};

// Empty when `rows` hold what `picture` holds: its size and bit count (32 for colour with an alpha
// mask), row by row its bytes (the mask's as every fourth byte), and its palette, of which the
// receiver gets the leading entries and the rest are black. Otherwise the first difference.
std::string RowsDiffer(const CollectingRows& rows, const Graphic& picture);

// Empty when the two reports say the same of a file, field by field; otherwise the first field
// that differs.
std::string ReportsDiffer(const ImportReport& a, const ImportReport& b);
