// The filter configuration item: the host's settings for one filter call, with the status
// indicator, the memory budget and the row receiver it carries, and what an import filter reports
// back on it.
#pragma once

#include <cstdint>
#include <utility>

#include "host/component.h"
#include "host/import_report.h"
#include "host/import_rows.h"
#include "host/memory_budget.h"
#include "host/pixel_limit.h"
#include "host/status_indicator.h"

// The host's settings for one filter call, and what an import filter reports back on it.
class FilterConfigItem {
 public:
  FilterConfigItem() noexcept = default;
  explicit FilterConfigItem(Reference<XStatusIndicator> indicator) noexcept
      : indicator_(std::move(indicator)) {}

  Reference<XStatusIndicator> GetStatusIndicator() const noexcept { return indicator_; }
  void SetStatusIndicator(Reference<XStatusIndicator> indicator) noexcept {
    indicator_ = std::move(indicator);
  }

  // Import: pictures of more pixels than this are refused before any memory is taken for them.
  uint64_t GetMaxPixels() const noexcept { return maxPixels_; }
  void SetMaxPixels(uint64_t maxPixels) noexcept { maxPixels_ = maxPixels; }

  // Import: asked for the picture's memory before it is taken; empty, nobody is asked.
  Reference<XMemoryBudget> GetMemoryBudget() const noexcept { return memoryBudget_; }
  void SetMemoryBudget(Reference<XMemoryBudget> budget) noexcept {
    memoryBudget_ = std::move(budget);
  }

  // Import: the byte that 32-bit pixels carry besides their colour is the pixel's opacity, and the
  // picture gets it as its alpha mask (255 opaque). Off: it is padding, as most writers mean it.
  // Where the import finds that byte after the colour rather than before it, it is padding either
  // way, and the mask opaque.
  bool GetReadAlpha() const noexcept { return readAlpha_; }
  void SetReadAlpha(bool readAlpha) noexcept { readAlpha_ = readAlpha; }

  // Import: read the file through and fill the report, but make no picture: no memory is taken,
  // so the memory budget is not asked; the pixel limit applies as to a picture that is made, since
  // every row is still walked.
  bool GetScanOnly() const noexcept { return scanOnly_; }
  void SetScanOnly(bool scanOnly) noexcept { scanOnly_ = scanOnly; }

  // Import: the rows go to `rows` as they are decoded, and no picture is made: the memory asked
  // of the budget is then one row's, and the graphic is left as it was. Empty: the picture is
  // made whole. Scanning only takes precedence.
  Reference<XImportRows> GetImportRows() const noexcept { return importRows_; }
  void SetImportRows(Reference<XImportRows> rows) noexcept { importRows_ = std::move(rows); }

  // Import: filled in by each call, the reason of a refusal included.
  const ImportReport& GetImportReport() const noexcept { return importReport_; }
  ImportReport& GetImportReport() noexcept { return importReport_; }

 private:
  Reference<XStatusIndicator> indicator_;
  Reference<XMemoryBudget> memoryBudget_;
  Reference<XImportRows> importRows_;
  uint64_t maxPixels_ = kDefaultMaxPixels;
  bool readAlpha_ = false;
  bool scanOnly_ = false;
  ImportReport importReport_;
};
