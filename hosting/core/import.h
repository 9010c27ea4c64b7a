// One raster file read through the import module, as both programs read them: under the module
// guard, with the program's pixel limit, memory budget and progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "host/app/loaded_module.h"
#include "host/imaging.h"
#include "host/import_report.h"
#include "host/input_stream.h"
#include "host/progress.h"

// Takes the rows of an import in place of its picture (XImportRows for the program's code): any
// call may throw to stop the import, which then fails with what was thrown.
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
};

struct ImportResult {
  Graphic graphic;  // empty when scanning only or taken in rows
  ImportReport report;
};

// Reads one raster file from `source`. `input` names it in the line printed should the module end
// the program; `slot` is the worker's slot in module_guard. A refusal is a ToolError with the
// module's reason, or the budget's when it was the memory that was refused.
ImportResult ImportRaster(const ImportModule& module, StreamSource& source,
                          const ImportRequest& request, const std::string& input, size_t slot);
