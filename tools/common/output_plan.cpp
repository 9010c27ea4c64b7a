/*
 * Settles where each input's output goes and finds inputs that would write the same file.
 * PlanOutputs keeps one entry per input, in input order, and groups the entries by the resolved
 * identity of their output. A clash is not thrown but stored as text in each entry of the group,
 * so the caller has to look at it before writing.
 */
#include "tools/common/output_plan.h"

#include <filesystem>
#include <map>

#include "host/readers/quote.h"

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
  // Reached when the path itself cannot be resolved, as for a file not yet made: resolving just
  // the folder still lets ./a.ras and a.ras agree.
  const fs::path folder = fs::weakly_canonical(absolute.parent_path(), error);
  return error ? absolute.lexically_normal().string() : (folder / absolute.filename()).string();
}

// "would write b.ras (the same file as a.ras), as a.png would too; neither is written".
std::string ClashCause(const std::vector<PlannedOutput>& planned, const std::vector<size_t>& group,
                       size_t self) {
  const PlannedOutput& job = planned[self];
  std::string same, others;
  size_t listed = 0;
  for (const size_t other : group) {
    if (other == self) continue;
    const PlannedOutput& them = planned[other];
    // Only the first differing spelling is named, to keep the line short.
    if (same.empty() && them.output != job.output)
      same = " (the same file as " + QuoteName(them.output) + ")";
    ++listed;
    // In a group of four, the three others are joined as "x, y and z": the last is reached when
    // listed + 1 equals the group's size.
    if (listed > 1) others += listed + 1 == group.size() ? " and " : ", ";
    others += QuoteName(them.input);
  }
  return "would write " + QuoteName(job.output) + same + ", as " + others + " would too; " +
         (group.size() == 2 ? "neither is written" : "none of them is written");
}

}  // namespace

std::vector<PlannedOutput> PlanOutputs(
    const std::vector<std::string>& inputs, const std::optional<std::string>& output,
    const std::function<std::string(const std::string& input)>& defaultOutput) {
  std::vector<PlannedOutput> planned;
  planned.reserve(inputs.size());
  std::map<std::string, std::vector<size_t>> writers;
  for (const std::string& input : inputs) {
    PlannedOutput job{input, output ? *output : defaultOutput(input), false, {}};
    job.toStandardOutput = job.output == "-";
    // Standard output and empty names are no files to compare, so they never clash. planned.size()
    // is the index this job gets from the push_back below, so it is taken first.
    if (!job.toStandardOutput && !job.output.empty())
      writers[IdentityOf(job.output)].push_back(planned.size());
    planned.push_back(std::move(job));
  }
  for (const auto& [identity, group] : writers) {
    if (group.size() < 2) continue;
    for (const size_t index : group) planned[index].clash = ClashCause(planned, group, index);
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
  // An input such as "pics/" has no file name to build on; the empty result tells the caller so.
  if (name.empty() || name == "." || name == "..") return {};
  // Only the last extension is replaced, so a.png and a.jpg get the same name.
  name.replace_extension(extension);
  // The input's own folder is dropped here: x/a.png and y/a.png end up at one path, which
  // PlanOutputs would report as a clash.
  if (directory) return (fs::path(*directory) / name).string();
  return (fs::path(input).parent_path() / name).string();
}
