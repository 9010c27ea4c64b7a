/*
 * Runs one import through the loaded module and turns its boolean answer into a result or an
 * exception. The request's callbacks are wrapped in adapters that the module calls through
 * noexcept methods, so what host code throws does not pass through the module. The row and budget
 * adapters keep the failure, and ImportRaster throws it once the module has returned and answered
 * false. A true answer returns the result at once, without looking at anything kept.
 */
#include "core/import.h"

#include <algorithm>
#include <exception>
#include <new>

#include "core/error.h"
#include "core/memory_budget.h"

namespace raster_core {
namespace {

// The module's progress as rows: its values run from 0 to its range, a row at a time.
class RowsIndicator final : public StatusIndicatorBase {
 public:
  explicit RowsIndicator(std::function<void(uint64_t, uint64_t)> rowsRead)
      : rowsRead_(std::move(rowsRead)) {}
  // A range of zero or less becomes 100, so the listener is never given a total of zero.
  void start(rtl_uString*, int32_t range) noexcept override { range_ = range > 0 ? range : 100; }
  void setValue(int32_t value) noexcept override {
    if (value >= 0) Tell(static_cast<uint64_t>(value));
  }
  void end() noexcept override { Tell(static_cast<uint64_t>(range_)); }

 private:
  // Values above the range are cut to it: with a range of 64, setValue(70) tells 64 of 64. What
  // the listener throws is dropped here, since leaving a noexcept caller it would end the program.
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
    // Forward's answer is not needed: if the receiver throws, row is still null, and that is what
    // the module gets.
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
      // A later exception replaces an earlier one, so the last one thrown is the one rethrown.
      thrown_ = std::current_exception();
      return false;
    }
  }

  RowReceiver& receiver_;
  const ImportReport& report_;
  std::exception_ptr thrown_;
};

Cause CauseOf(ImportRefusal refusal) {
  switch (refusal) {
    case ImportRefusal::NotARaster:
      return Cause::NotAPicture;
    case ImportRefusal::TooLarge:
      return Cause::TooLarge;
    case ImportRefusal::Memory:
      return Cause::Memory;
    case ImportRefusal::Stopped:
      return Cause::Stopped;
    // A false answer without a cause counts as damaged, like a value outside the enum.
    case ImportRefusal::None:
    case ImportRefusal::Damaged:
      break;
  }
  return Cause::Damaged;
}

}  // namespace

ImportResult ImportRaster(const ImportModule& module, StreamSource& source,
                          const ImportRequest& request) {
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

  // Held by its concrete type, beside the interface given to config, so that the kept exception
  // can be reached after the call.
  Reference<ForwardedRows> rows;
  if (request.rows != nullptr) {
    rows = Reference<ForwardedRows>(new ForwardedRows(*request.rows, config.GetImportReport()));
    config.SetImportRows(Reference<XImportRows>(rows.get()));
  }

  ImportResult result;
  bool answer = false;
  CallModule(request.aroundModule, "import",
             [&] { answer = module.Import(stream, result.graphic, &config); });
  result.report = config.GetImportReport();
  if (answer) return result;
  if (rows.is()) rows->ThrowWhatWasThrown();
  if (budget.is() && budget->Refusal() != nullptr) throw *budget->Refusal();
  const char* reason = result.report.reason;
  const std::string line = *reason != '\0' ? reason : "the import module refused the file";
  // A read error outranks the module's cause, as data that ends because a read failed can look
  // like a damaged file.
  if (stream.HasError()) throw Error(Cause::Io, line, stream.GetError());
  throw Error(CauseOf(result.report.refusal), line);
}

}  // namespace raster_core
