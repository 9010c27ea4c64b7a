#include "batch/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string_view>

#include "core/quote.h"
#include "delivery/standard_streams.h"

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// The bar's cells: for one input, and beside a batch's counts; at least, where the terminal is
// narrow.
constexpr size_t kBarCells = 24;
constexpr size_t kBatchBarCells = kBarCells * 2 / 3;
constexpr size_t kLeastBarCells = 5;
// A name is shown only in so many columns or more ("...name.png").
constexpr size_t kLeastNameColumns = 12;

size_t TerminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// "12.3/45.6 MiB": `done` of `total` bytes, in the unit that suits the total.
std::string BytesDone(double done, uint64_t total) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  double divisor = 1;
  while (unit + 1 < std::size(kUnits) && static_cast<double>(total) >= divisor * 1024) {
    divisor *= 1024;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f/%.0f %s" : "%.1f/%.1f %s", done / divisor,
                static_cast<double>(total) / divisor, kUnits[unit]);
  return text;
}

// `name` as messages show it, in at most `room` columns; empty when it would not fit in
// kLeastNameColumns. A long name is cut from the front, where it says least, before it is quoted,
// so that its quotes and escapes stay whole ('...long name.png'), and never inside a character of
// several bytes. Bytes are counted as columns, which they never fall short of.
std::string ShownName(const std::string& name, size_t room) {
  std::string shown = QuoteName(name);
  if (shown.size() <= room) return shown;
  if (room < kLeastNameColumns) return {};
  size_t kept = std::min(name.size(), room);
  for (;;) {
    while (kept > 0 && (static_cast<unsigned char>(name[name.size() - kept]) & 0xC0) == 0x80)
      --kept;
    shown = QuoteName("..." + name.substr(name.size() - kept));
    if (shown.size() <= room) return shown;
    if (kept == 0) return {};
    kept -= std::min(kept, std::max<size_t>(1, shown.size() - room));
  }
}

// "[#####-----]" of `cells` cells.
std::string Bar(size_t cells, unsigned percent) {
  const size_t filled = cells * percent / 100;
  std::string bar = "[";
  bar.append(filled, '#').append(cells - filled, '-').append("]");
  return bar;
}

// The parts of the bar's line, in the order shown, of which as many are drawn as the terminal's
// width leaves room for: for one input its name, the bar and the percentage; for a batch the
// files and bytes done, the bar, the percentage and the input begun last (with the count of the
// others being worked on).
struct BarParts {
  std::string counts;  // "[3/16 files]"; empty for one input
  std::string bytes;   // "41.2/112.5 MiB"; empty for one input or inputs of no known size
  size_t fullCells = kBarCells;
  unsigned percent = 0;
  const std::string* name = nullptr;  // as given; null: none
  std::string more;                   // " (+3)"
};

// Which parts a line has, the richest first, until one fits.
struct Layout {
  bool counts, bytes, bar, name;
};

std::string Join(const std::vector<std::string>& pieces) {
  std::string line;
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    if (!line.empty()) line += ' ';
    line += piece;
  }
  return line;
}

// The line for `room` columns: the first layout whose parts fit. The bar and the name share what
// the other parts leave, the bar at most half of it when there is a name; the percentage is given
// the room of "100%" throughout, so that the bar does not change its width as it fills.
std::string FittedLine(const BarParts& parts, size_t room) {
  const bool batch = !parts.counts.empty();
  // A batch's name says more than its bytes, and its bytes more than the bar.
  static constexpr Layout kBatchLayouts[] = {
      {true, true, true, true},   {true, false, true, true},   {true, true, true, false},
      {true, false, true, false}, {true, false, false, false}, {false, false, false, false}};
  static constexpr Layout kOneLayouts[] = {
      {false, false, true, true}, {false, false, true, false}, {false, false, false, false}};
  const std::string percent = std::to_string(parts.percent) + "%";
  const size_t percentRoom = std::string_view("100%").size();
  for (const Layout& layout :
       batch ? std::span<const Layout>(kBatchLayouts) : std::span<const Layout>(kOneLayouts)) {
    const bool named = layout.name && parts.name != nullptr;
    if (layout.name && !named) continue;  // the same as the layout without it
    const std::string counts = layout.counts ? parts.counts : "";
    const std::string bytes = layout.bytes ? parts.bytes : "";
    // Columns taken by what does not stretch, the spaces between the parts among them.
    size_t fixed = Join({counts, bytes, std::string(percentRoom, '%')}).size();
    if (layout.bar) fixed += 3;  // the brackets and a space
    if (named) fixed += 1 + parts.more.size();
    const size_t leastName = named ? kLeastNameColumns : 0;
    const size_t leastCells = layout.bar ? kLeastBarCells : 0;
    if (fixed + leastCells + leastName > room) continue;
    const size_t left = room - fixed;
    const size_t cells =
        !layout.bar ? 0
        : named     ? std::clamp(left / 2, leastCells, std::min(parts.fullCells, left - leastName))
                    : std::min(parts.fullCells, left);
    const std::string bar = layout.bar ? Bar(cells, parts.percent) : "";
    const std::string name = named ? ShownName(*parts.name, left - cells) : "";
    if (named && name.empty()) continue;
    if (!batch) return Join({name, bar, percent});
    std::string line = Join({counts, bytes, bar, percent});
    if (named) line.append(" ").append(name).append(parts.more);
    return line;
  }
  return percent;
}

// Flushed at once, so that lines on the two streams keep their order. A failed write to standard
// output is kept to be told when the run ends (FlushStandardOutput).
void PrintLine(const ConsoleLine& line) {
  if (line.toStandardError) {
    std::fprintf(stderr, "%s\n", line.text.c_str());
    std::fflush(stderr);
    return;
  }
  PutStandardOutput(line.text);
  PutStandardOutput("\n");
  FlushStandardOutput();
}

class StageIndicator final : public StatusIndicatorBase {
 public:
  StageIndicator(Console& console, size_t index, Stage stage)
      : console_(console), index_(index), stage_(stage) {}

  void start(rtl_uString*, int32_t range) noexcept override {
    range_ = range > 0 ? range : 100;
    console_.Progress(index_, stage_, 0);
  }
  void setValue(int32_t value) noexcept override {
    value = std::clamp(value, 0, range_);
    console_.Progress(index_, stage_, static_cast<double>(value) / range_);
  }
  void end() noexcept override { console_.Progress(index_, stage_, 1); }

 private:
  Console& console_;
  size_t index_;
  Stage stage_;
  int32_t range_ = 100;
};

}  // namespace

Console::Console(bool drawProgress, std::vector<ConsoleInput> inputs, StageShares shares)
    : drawProgress_(drawProgress),
      inputs_(std::move(inputs)),
      shares_(shares),
      reports_(inputs_.size()),
      reported_(inputs_.size(), false),
      states_(inputs_.size()),
      columns_(drawProgress ? TerminalColumns() : 80) {
  for (const ConsoleInput& input : inputs_) totalBytes_ += input.bytes;
  // By bytes when the sizes are known, so that a large picture counts for what it takes.
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (totalBytes_ != 0) states_[i].weight = static_cast<double>(inputs_[i].bytes);
    totalWeight_ += states_[i].weight;
  }
}

Reference<XStatusIndicator> Console::MakeIndicator(size_t index, Stage stage) {
  if (!drawProgress_) return {};
  return Reference<XStatusIndicator>(new StageIndicator(*this, index, stage));
}

std::function<void(uint64_t, uint64_t)> Console::RowsListener(size_t index, Stage stage) {
  if (!drawProgress_) return {};
  return [this, index, stage](uint64_t done, uint64_t total) {
    Progress(index, stage, total == 0 ? 1.0 : static_cast<double>(done) / total);
  };
}

std::function<void(double)> Console::FractionListener(size_t index, Stage stage) {
  if (!drawProgress_) return {};
  return [this, index, stage](double fraction) { Progress(index, stage, fraction); };
}

void Console::Begin(size_t index) {
  const std::lock_guard lock(mutex_);
  active_.push_back(index);
  Redraw(true);
}

double Console::InputFraction(size_t index) const {
  const InputState& state = states_[index];
  return state.stages[0] * shares_.reading + state.stages[1] * shares_.writing +
         state.stages[2] * shares_.finishing;
}

void Console::SetStage(size_t index, Stage stage, double fraction) {
  InputState& state = states_[index];
  double& done = state.stages[static_cast<size_t>(stage)];
  fraction = std::clamp(fraction, 0.0, 1.0);
  if (fraction <= done) return;
  const double before = InputFraction(index);
  done = fraction;
  doneWeight_ += (InputFraction(index) - before) * state.weight;
}

void Console::Progress(size_t index, Stage stage, double fraction) {
  if (!drawProgress_) return;
  const std::lock_guard lock(mutex_);
  SetStage(index, stage, fraction);
  // The end of a stage is always shown, however soon it comes.
  Redraw(fraction >= 1);
}

void Console::Report(size_t index, InputReport report) {
  const std::lock_guard lock(mutex_);
  reports_[index] = std::move(report);
  reported_[index] = true;
  ++finished_;
  if (!reports_[index].written) ++failures_;
  // A failed input is done with as well: the bar moves on past it.
  for (const Stage stage : {Stage::Reading, Stage::Writing, Stage::Finishing})
    SetStage(index, stage, 1);
  std::erase(active_, index);
  if (nextToPrint_ < inputs_.size() && reported_[nextToPrint_]) ClearBar();
  while (nextToPrint_ < inputs_.size() && reported_[nextToPrint_]) {
    for (const ConsoleLine& line : reports_[nextToPrint_].lines) PrintLine(line);
    reports_[nextToPrint_] = {};
    ++nextToPrint_;
  }
  if (finished_ == inputs_.size()) {
    ClearBar();
    return;
  }
  Redraw(true);
}

size_t Console::FailureCount() const {
  const std::lock_guard lock(mutex_);
  return failures_;
}

void Console::Resized() {
  if (!drawProgress_) return;
  const std::lock_guard lock(mutex_);
  columns_ = TerminalColumns();
  if (barShown_) Redraw(true);
}

// One input: its name and its own progress. Several: the files done and the bytes of the batch,
// its progress, and the input begun last of those being worked on. As much of it as fits in the
// terminal's width less a column, since writing into the last column wraps on some terminals.
std::string Console::BarLine() const {
  const double fraction = inputs_.size() == 1 ? InputFraction(0)
                          : totalWeight_ > 0  ? doneWeight_ / totalWeight_
                                              : 0;
  BarParts parts;
  // The sum of the inputs' shares may fall short of the whole by a rounding error: a batch that
  // is done shows 100 %.
  parts.percent = static_cast<unsigned>(std::clamp(fraction * 100 + 1e-6, 0.0, 100.0));
  if (inputs_.size() > 1) {
    // Appended in steps, here and below: g++ 12 warns falsely about chains of operator+.
    parts.counts.append("[").append(std::to_string(finished_)).append("/");
    parts.counts.append(std::to_string(inputs_.size())).append(" files]");
    if (totalBytes_ != 0)
      parts.bytes = BytesDone(fraction * static_cast<double>(totalBytes_), totalBytes_);
    // Shorter beside the batch's counts, to leave room for a name.
    parts.fullCells = kBatchBarCells;
  }
  if (!active_.empty()) parts.name = &inputs_[active_.back()].name;
  if (active_.size() > 1)
    parts.more.append(" (+").append(std::to_string(active_.size() - 1)).append(")");
  return FittedLine(parts, columns_ - 1);
}

void Console::Redraw(bool force) {
  if (!drawProgress_ || active_.empty()) return;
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
