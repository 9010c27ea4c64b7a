// One raster file read through the import module: with a pixel limit, a memory budget, progress,
// and its rows taken as they are decoded or the picture made whole. The programs and the C API
// read every raster file so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/modules.h"
#include "host/imaging.h"
#include "host/import_report.h"
#include "host/import_rows.h"
#include "host/input_stream.h"
#include "host/pixel_limit.h"

namespace raster_core {

// Takes the rows of an import in place of its picture (XImportRows for the host's code): any call
// may throw to stop the import, which then fails with what was thrown.
class RowReceiver {
 public:
  // `report` has the header's fields.
  virtual void Begin(const ImportRowFormat& format, const ImportReport& report) = 0;
  virtual uint8_t* RowBuffer(uint32_t y) = 0;
  virtual void RowDone(uint32_t y) = 0;

 protected:
  ~RowReceiver() = default;
};

struct ImportRequest {
  uint64_t maxPixels = kDefaultMaxPixels;
  bool readAlpha = false;
  bool scanOnly = false;
  // Waits for the bytes that the module will take, or throws to refuse them; empty: no budget.
  std::function<void(uint64_t bytes)> holdMemory = {};
  // Told of the rows read, as the module reports them; empty: nobody listens.
  std::function<void(uint64_t done, uint64_t total)> rowsRead = {};
  // Set: the rows go to it as they are decoded, and the result has no picture.
  RowReceiver* rows = nullptr;
  // Empty: the module is called as it is.
  ModuleCall aroundModule = {};
};

struct ImportResult {
  Graphic graphic;  // empty when scanning only or taken in rows
  ImportReport report;
};

// Reads one raster file from `source`. A refusal is an Error with the module's reason and the
// cause it gave; a read error of the source is Cause::Io with its errno; the budget's refusal and
// what the receiver threw are thrown as they were.
ImportResult ImportRaster(const ImportModule& module, StreamSource& source,
                          const ImportRequest& request);

}  // namespace raster_core
