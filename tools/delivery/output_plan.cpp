#include "delivery/output_plan.h"

#include <filesystem>
#include <map>
#include <unordered_map>

#include "core/quote.h"

namespace fs = std::filesystem;

namespace {

// The same file, however it is named: the folder resolved, and the name too when it is a link to
// an existing file, since it is that file which gets written.
std::string IdentityOf(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return path;
  const fs::path resolved = fs::canonical(absolute, error);
  if (!error) return resolved.string();
  const fs::path folder = fs::weakly_canonical(absolute.parent_path(), error);
  return error ? absolute.lexically_normal().string() : (folder / absolute.filename()).string();
}

// Of the other inputs that would write one file, a line names this many at most and counts the
// rest: every input of a clash has its line, and lines that each named all the others would make
// the messages, and the time and memory they take, grow with the square of their number.
constexpr size_t kMostOthersNamed = 3;

// The inputs whose targets are one file, and two of the ways it was named, found once for all of
// them: the first input's name for it and the first that differs, if any does.
struct Clash {
  const std::vector<size_t>& group;
  const std::string& firstName;
  const std::string* otherName;
};

Clash ClashOf(const std::vector<PlannedOutput>& planned, const std::vector<size_t>& group) {
  const std::string& first = planned[group.front()].output;
  for (const size_t index : group)
    if (planned[index].output != first) return {group, first, &planned[index].output};
  return {group, first, nullptr};
}

// "a.png, b.png and c.png", or "a.png, b.png and 4997 other inputs": the others of `self` in
// input order.
std::string OthersOf(const std::vector<PlannedOutput>& planned, const std::vector<size_t>& group,
                     size_t self) {
  const size_t others = group.size() - 1;
  const size_t named = others <= kMostOthersNamed ? others : kMostOthersNamed - 1;
  std::string list;
  size_t listed = 0;
  for (const size_t other : group) {
    if (listed == named) break;
    if (other == self) continue;
    ++listed;
    if (listed > 1) list += listed == others ? " and " : ", ";
    list += QuoteName(planned[other].input);
  }
  if (named < others) list += " and " + std::to_string(others - named) + " other inputs";
  return list;
}

// "would write b.ras (the same file as a.ras), as a.png would too; neither is written".
std::string ClashCause(const std::vector<PlannedOutput>& planned, const Clash& clash, size_t self) {
  const PlannedOutput& job = planned[self];
  const std::string* same = job.output != clash.firstName ? &clash.firstName : clash.otherName;
  std::string cause = "would write " + QuoteName(job.output);
  if (same != nullptr) cause += " (the same file as " + QuoteName(*same) + ")";
  cause += ", as " + OthersOf(planned, clash.group, self) + " would too; ";
  cause += clash.group.size() == 2 ? "neither is written" : "none of them is written";
  return cause;
}

}  // namespace

std::vector<PlannedOutput> PlanOutputs(
    const std::vector<std::string>& inputs, const std::optional<std::string>& output,
    const std::function<std::string(const std::string& input)>& defaultOutput) {
  std::vector<PlannedOutput> planned;
  planned.reserve(inputs.size());
  std::map<std::string, std::vector<size_t>> writers;
  // Resolving a name takes a system call for each of its folders: a name given again, as in a
  // list of many inputs that all name one output, is resolved once.
  std::unordered_map<std::string, std::vector<size_t>*> writersOfName;
  for (const std::string& input : inputs) {
    PlannedOutput job{input, output ? *output : defaultOutput(input), false, {}};
    job.toStandardOutput = job.output == "-";
    if (!job.toStandardOutput && !job.output.empty()) {
      std::vector<size_t>*& group = writersOfName[job.output];
      if (group == nullptr) group = &writers[IdentityOf(job.output)];
      group->push_back(planned.size());
    }
    planned.push_back(std::move(job));
  }
  for (const auto& [identity, group] : writers) {
    if (group.size() < 2) continue;
    const Clash clash = ClashOf(planned, group);
    for (const size_t index : group) planned[index].clash = ClashCause(planned, clash, index);
  }
  return planned;
}

bool AnyToStandardOutput(const std::vector<PlannedOutput>& planned) {
  for (const PlannedOutput& job : planned)
    if (job.toStandardOutput) return true;
  return false;
}

std::string DefaultOutputName(const std::string& input, const std::optional<std::string>& directory,
                              const char* extension) {
  fs::path name = fs::path(input).filename();
  if (name.empty() || name == "." || name == "..") return {};
  name.replace_extension(extension);
  if (directory) return (fs::path(*directory) / name).string();
  return (fs::path(input).parent_path() / name).string();
}
