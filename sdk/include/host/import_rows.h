// The row receiver: what takes the rows of an import as they are decoded, in place of the
// picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/component.h"

class BitmapColor;

// What the rows of an import are, told once before the first of them.
struct ImportRowFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  // A row's layout, as the host's bitmaps keep their rows: 1, pixels packed eight to a byte, the
  // first in the high bit, the bits after the last pixel clear; 4, two to a byte, the first in the
  // high nibble, the low nibble after an odd width's last pixel clear; 8, a palette index a byte;
  // 24, blue, green, red; 32, blue, green, red and opacity (255 opaque), only for depth-32 files
  // read with their fourth byte as opacity.
  uint16_t bitCount = 0;
  // Bytes of one row, without padding.
  size_t rowBytes = 0;
  // Bit counts 1, 4 and 8: `paletteCount` entries, the file's colour map or what its absence
  // stands for; indices past them are black. Valid until the import returns.
  const BitmapColor* palette = nullptr;
  uint32_t paletteCount = 0;
};

// Takes the rows of an import as they are decoded, in place of the picture: for a host that
// writes them on and need not hold the picture whole. Slot order after the base: begin,
// rowBuffer, rowDone. Any call may answer false or null to stop the import, which is then
// refused as stopped by the host.
class XImportRows : public XInterface {
 public:
  static constexpr const char* kInterfaceName = "XImportRows";

  // Once, after the header and colour map were read and the picture passed the pixel limit and
  // the memory budget, before any row is decoded.
  virtual bool begin(const ImportRowFormat& format) noexcept = 0;
  // Where row `y` is to be decoded: at least format.rowBytes bytes, the filter's to write until
  // rowDone(y).
  virtual uint8_t* rowBuffer(uint32_t y) noexcept = 0;
  // Row `y` is complete in the buffer that rowBuffer(y) gave. Rows come top to bottom; once the
  // last is done, the import reads on only to tell what follows the rows, and answers true.
  virtual bool rowDone(uint32_t y) noexcept = 0;

 protected:
  ~XImportRows() = default;
};

// And their receivers of imported rows from this one.
using ImportRowsBase = CountedInterface<XImportRows>;
