#include "tools/common/raster_import.h"

#include <algorithm>
#include <exception>

#include "tools/common/memory_budget.h"
#include "tools/common/module_guard.h"
#include "tools/common/program.h"

namespace {

// The module's progress as rows: its values run from 0 to its range, a row at a time.
class RowsIndicator final : public StatusIndicatorBase {
 public:
  explicit RowsIndicator(std::function<void(uint64_t, uint64_t)> rowsRead)
      : rowsRead_(std::move(rowsRead)) {}
  void start(rtl_uString*, int32_t range) noexcept override { range_ = range > 0 ? range : 100; }
  void setValue(int32_t value) noexcept override {
    if (value >= 0) Tell(static_cast<uint64_t>(value));
  }
  void end() noexcept override { Tell(static_cast<uint64_t>(range_)); }

 private:
  void Tell(uint64_t value) noexcept {
    try {
      rowsRead_(std::min<uint64_t>(value, static_cast<uint64_t>(range_)),
                static_cast<uint64_t>(range_));
    } catch (...) {
    }
  }

  std::function<void(uint64_t, uint64_t)> rowsRead_;
  int32_t range_ = 100;
};

// The receiver as the module calls it: what the receiver throws is kept, to be thrown again once
// the module has returned, and the module is told to stop.
class ForwardedRows final : public ImportRowsBase {
 public:
  ForwardedRows(RowReceiver& receiver, const ImportReport& report)
      : receiver_(receiver), report_(report) {}

  bool begin(const ImportRowFormat& format) noexcept override {
    return Forward([&] { receiver_.Begin(format, report_); });
  }
  uint8_t* rowBuffer(uint32_t y) noexcept override {
    uint8_t* row = nullptr;
    Forward([&] { row = receiver_.RowBuffer(y); });
    return row;
  }
  bool rowDone(uint32_t y) noexcept override {
    return Forward([&] { receiver_.RowDone(y); });
  }

  void ThrowWhatWasThrown() const {
    if (thrown_) std::rethrow_exception(thrown_);
  }

 private:
  template <class Call>
  bool Forward(Call call) noexcept {
    try {
      call();
      return true;
    } catch (...) {
      thrown_ = std::current_exception();
      return false;
    }
  }

  RowReceiver& receiver_;
  const ImportReport& report_;
  std::exception_ptr thrown_;
};

}  // namespace

ImportResult ImportRaster(const ImportModule& module, StreamSource& source,
                          const ImportRequest& request, const std::string& input, size_t slot) {
  IzStream stream(source);
  FilterConfigItem config;
  if (request.rowsRead)
    config.SetStatusIndicator(Reference<XStatusIndicator>(new RowsIndicator(request.rowsRead)));
  config.SetMaxPixels(request.maxPixels);
  config.SetReadAlpha(request.readAlpha);
  config.SetScanOnly(request.scanOnly);
  Reference<ModuleBudget> budget;
  if (request.holdMemory) {
    budget = Reference<ModuleBudget>(new ModuleBudget(request.holdMemory));
    config.SetMemoryBudget(Reference<XMemoryBudget>(budget.get()));
  }

  Reference<ForwardedRows> rows;
  if (request.rows != nullptr) {
    rows = Reference<ForwardedRows>(new ForwardedRows(*request.rows, config.GetImportReport()));
    config.SetImportRows(Reference<XImportRows>(rows.get()));
  }

  ImportResult result;
  bool answer = false;
  {
    const module_guard::InModule inModule(slot,
                                          InputLine(input, "the import module ended the program"));
    try {
      answer = module.Import(stream, result.graphic, &config);
    } catch (const std::exception& error) {
      throw ToolError(std::string("the import module failed: ") + error.what());
    } catch (...) {
      throw ToolError("the import module failed with an exception of unknown type");
    }
  }
  result.report = config.GetImportReport();
  if (answer) return result;
  if (rows.is()) rows->ThrowWhatWasThrown();
  if (budget.is() && !budget->Refusal().empty()) throw ToolError(budget->Refusal());
  const char* reason = result.report.reason;
  throw ToolError(*reason != '\0' ? reason : "the import module refused the file");
}
