/*
 * Turns the calls of export filters into one progress bar and holds back finished inputs' messages
 * until their turn. An ExportIndicator passes its calls to Begin, Progress and End, which set the
 * name and percentage and redraw; Report stores an input's lines and prints those that are due.
 * One mutex guards this state: these methods lock it, while Redraw, ClearBar and BarLine expect it
 * to be held and must not lock it again.
 */
#include "tools/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr size_t kBarWidth = 24;

size_t TerminalColumns() {
  winsize size{};
  // Standard error is asked because the bar goes there. A failed query, as when it is no terminal,
  // or a width under 20 counts as 80 columns.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
  return 80;
}

class ExportIndicator final : public StatusIndicatorBase {
 public:
  ExportIndicator(Console& console, size_t index, std::string name)
      : console_(console), index_(index), name_(std::move(name)) {}

  void start(rtl_uString*, int32_t range) noexcept override {
    // setValue divides by the range, so zero or a negative one becomes 100.
    range_ = range > 0 ? range : 100;
    console_.Begin(index_, name_);
  }
  void setValue(int32_t value) noexcept override {
    if (value < 0) value = 0;
    if (value > range_) value = range_;
    // The product is taken in 64 bits because value * 100 overflows int32_t above 21474836.
    console_.Progress(index_, static_cast<unsigned>(int64_t{value} * 100 / range_));
  }
  void end() noexcept override { console_.End(index_); }

 private:
  Console& console_;
  size_t index_;
  std::string name_;
  int32_t range_ = 100;
};

}  // namespace

Console::Console(bool drawProgress, size_t inputs)
    : drawProgress_(drawProgress), inputs_(inputs), reports_(inputs), reported_(inputs, false) {}

Reference<XStatusIndicator> Console::MakeIndicator(size_t index, const std::string& name) {
  if (!drawProgress_) return {};
  return Reference<XStatusIndicator>(new ExportIndicator(*this, index, name));
}

void Console::Begin(size_t, const std::string& name) {
  const std::lock_guard lock(mutex_);
  currentName_ = name;
  currentPercent_ = 0;
  Redraw(true);
}

void Console::Progress(size_t, unsigned percent) {
  const std::lock_guard lock(mutex_);
  currentPercent_ = percent;
  Redraw(false);
}

void Console::End(size_t) {
  const std::lock_guard lock(mutex_);
  currentPercent_ = 100;
  Redraw(true);
}

// The index must be below inputs_, and an input reports once, since finished_ counts calls. If
// three inputs finish in the order 2, 0, 1, the first call prints nothing, the second prints input
// 0, and the third prints 1 and 2.
void Console::Report(size_t index, InputReport report) {
  const std::lock_guard lock(mutex_);
  reports_[index] = std::move(report);
  reported_[index] = true;
  ++finished_;
  if (!reports_[index].written) ++failures_;
  // The bar ends without a newline, so a message would otherwise be appended to it.
  if (nextToPrint_ < inputs_ && reported_[nextToPrint_]) ClearBar();
  while (nextToPrint_ < inputs_ && reported_[nextToPrint_]) {
    for (const ConsoleLine& line : reports_[nextToPrint_].lines) {
      std::FILE* stream = line.toStandardError ? stderr : stdout;
      std::fputs(line.text.c_str(), stream);
      std::fputc('\n', stream);
      if (std::fflush(stream) != 0 && stream == stdout && standardOutputError_ == 0)
        standardOutputError_ = errno != 0 ? errno : EIO;
    }
    reports_[nextToPrint_] = {};
    ++nextToPrint_;
  }
  if (finished_ == inputs_) {
    ClearBar();
    return;
  }
  Redraw(true);
}

size_t Console::FailureCount() const {
  const std::lock_guard lock(mutex_);
  return failures_;
}

int Console::StandardOutputError() const {
  const std::lock_guard lock(mutex_);
  return standardOutputError_;
}

std::string Console::BarLine() const {
  std::string line;
  if (inputs_ > 1) {
    line.append("[").append(std::to_string(finished_)).append("/");
    line.append(std::to_string(inputs_)).append(" files] ");
  }
  const size_t filled = kBarWidth * currentPercent_ / 100;
  std::string bar = " [";
  bar.append(filled, '#').append(kBarWidth - filled, '-').append("] ");
  bar.append(std::to_string(currentPercent_)).append("%");
  // Long names are shortened from the front: the end of a name says most.
  const size_t room = TerminalColumns() - 1;
  std::string name = currentName_;
  if (line.size() + name.size() + bar.size() > room) {
    // The 3 is for the dots. With 80 columns, one input and 50%, room is 79 and bar takes 31, so
    // 45 bytes of the name are kept and the line fills 79.
    const size_t keep =
        room > line.size() + bar.size() + 3 ? room - line.size() - bar.size() - 3 : 0;
    size_t kept = std::min(keep, name.size());
    // Not from within a character of several bytes.
    while (kept > 0 && (static_cast<unsigned char>(name[name.size() - kept]) & 0xC0) == 0x80)
      --kept;
    std::string shortened = "...";
    shortened.append(name, name.size() - kept, kept);
    name = std::move(shortened);
  }
  return line + name + bar;
}

void Console::Redraw(bool force) {
  if (!drawProgress_ || currentName_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  std::fprintf(stderr, "\r\033[K%s", BarLine().c_str());
  std::fflush(stderr);
  barShown_ = true;
}

void Console::ClearBar() {
  if (!barShown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  barShown_ = false;
}
