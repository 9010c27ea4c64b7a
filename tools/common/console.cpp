#include "tools/common/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tools/common/standard_streams.h"

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr size_t kBarWidth = 24;

size_t TerminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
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

// Long names are shortened from the front, where they say least, and never inside a character of
// several bytes.
std::string ShortenedFromTheFront(const std::string& name, size_t room) {
  if (name.size() <= room) return name;
  size_t kept = room > 3 ? room - 3 : 0;
  while (kept > 0 && (static_cast<unsigned char>(name[name.size() - kept]) & 0xC0) == 0x80) --kept;
  return "..." + name.substr(name.size() - kept);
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

Console::Console(bool drawProgress, std::vector<ConsoleInput> inputs)
    : drawProgress_(drawProgress),
      inputs_(std::move(inputs)),
      reports_(inputs_.size()),
      reported_(inputs_.size(), false),
      states_(inputs_.size()) {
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

void Console::Begin(size_t index) {
  const std::lock_guard lock(mutex_);
  active_.push_back(index);
  Redraw(true);
}

double Console::InputFraction(size_t index) const {
  const InputState& state = states_[index];
  return (state.stages[0] + state.stages[1]) / 2;
}

void Console::SetStage(size_t index, Stage stage, double fraction) {
  InputState& state = states_[index];
  double& done = state.stages[stage == Stage::Reading ? 0 : 1];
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
  SetStage(index, Stage::Reading, 1);
  SetStage(index, Stage::Writing, 1);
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

// One input: its name and its own progress. Several: the files done and the bytes of the batch,
// its progress, and the input begun last of those being worked on.
std::string Console::BarLine() const {
  const double fraction = inputs_.size() == 1 ? InputFraction(0)
                          : totalWeight_ > 0  ? doneWeight_ / totalWeight_
                                              : 0;
  // The sum of the inputs' shares may fall short of the whole by a rounding error: a batch that
  // is done shows 100 %.
  const auto percent = static_cast<unsigned>(std::clamp(fraction * 100 + 1e-6, 0.0, 100.0));
  std::string counts;
  if (inputs_.size() > 1) {
    counts.append("[").append(std::to_string(finished_)).append("/");
    counts.append(std::to_string(inputs_.size())).append(" files] ");
    if (totalBytes_ != 0)
      counts.append(BytesDone(fraction * static_cast<double>(totalBytes_), totalBytes_))
          .append(" ");
  }
  // Shorter beside the batch's counts, to leave room for a name.
  const size_t width = inputs_.size() == 1 ? kBarWidth : kBarWidth * 2 / 3;
  const size_t filled = width * percent / 100;
  std::string bar = "[";
  bar.append(filled, '#').append(width - filled, '-').append("] ");
  bar.append(std::to_string(percent)).append("%");

  std::string name;
  if (!active_.empty()) name = inputs_[active_.back()].shownName;
  std::string more;
  if (active_.size() > 1) more = " (+" + std::to_string(active_.size() - 1) + ")";
  const size_t room = TerminalColumns() - 1;
  const size_t fixed = counts.size() + bar.size() + more.size() + 1;
  name = ShortenedFromTheFront(name, room > fixed ? room - fixed : 0);
  // Appended in steps, here and above: g++ 12 warns falsely about chains of operator+.
  std::string line = inputs_.size() == 1 ? name : counts;
  if (inputs_.size() == 1) line.append(" ");
  line.append(bar);
  if (inputs_.size() > 1 && !name.empty()) line.append(" ").append(name).append(more);
  return line;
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
