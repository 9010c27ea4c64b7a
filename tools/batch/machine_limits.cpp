/*
 * Works out how many processors and how much memory this process may use, from what the kernel
 * reports in /proc and in the cgroup folders. ReadCgroupLimits pairs each line of
 * /proc/self/cgroup with the mounts of /proc/self/mountinfo that show its hierarchy, walks from
 * the process's folder up to the mount's own and keeps the lowest limits met. UsableProcessors and
 * UsableMemory cap the affinity count and the physical memory with them. The parsing helpers give
 * nullopt for what is absent or malformed, and Lower ignores it. Nothing is cached, so each call
 * reads the files again.
 */
#include "batch/machine_limits.h"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "host/imaging.h"

namespace {

// Physical memory when the system does not tell it: half of it is the budget of 1 GiB.
constexpr uint64_t kMemoryNotTold = uint64_t{2} << 30;

// Reads to the end of the stream rather than asking for a size first, since files in /proc report
// a size of 0. An empty file gives an empty string, not nullopt.
std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The result points into the caller's text and must not outlive it.
std::string_view Trimmed(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t\n");
  // Blank text has to stop here: substr with a start of npos would throw.
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\n") - start + 1);
}

template <typename Number>
std::optional<Number> NumberOf(std::string_view text) {
  text = Trimmed(text);
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number. "max" fails at its first character, "12x" stops early, and
  // a value outside Number's range sets the error; "-1" is refused when Number is unsigned.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty parts are kept: "a,,b" gives three parts, and an empty text gives one empty part rather
// than none.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    // For the last part `end` is npos, and substr cuts the huge count down to what is left.
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A path of mountinfo, whose spaces, tabs, newlines and backslashes are written as \ooo.
std::string Unescaped(std::string_view field) {
  std::string path;
  const auto octal = [&](size_t at) { return field[at] >= '0' && field[at] <= '7'; };
  for (size_t i = 0; i < field.size(); ++i) {
    // "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal digits
    // after it is kept as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      // Three here and one from the loop pass over the whole escape.
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

// A line of /proc/self/cgroup: "4:memory:/path" (version 1, its controllers) or "0::/path"
// (version 2, no controllers).
struct Membership {
  std::vector<std::string> controllers;
  std::string path;
};

std::vector<Membership> Memberships(const std::string& text) {
  std::vector<Membership> memberships;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find(':');
    // Only the first two colons separate fields, so a path may hold colons itself.
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // An empty list must stay empty, not become Split's one empty part: ReadCgroupLimits takes
    // emptiness as the mark of version 2.
    memberships.push_back(
        {controllers.empty() ? std::vector<std::string>{} : Split(controllers, ','),
         line.substr(second + 1)});
  }
  return memberships;
}

struct Mount {
  std::string root;  // the folder of the hierarchy that is mounted there
  std::string mountPoint;
  bool version2 = false;
  std::vector<std::string> options;  // of the file system: a version 1 mount's controllers
};

std::vector<Mount> CgroupMounts(const std::string& text) {
  std::vector<Mount> mounts;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory"
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    // The number of optional fields before the dash varies, so the two sides are split apart and
    // the later fields counted from the dash. In the example before[3] is "/", before[4] is
    // "/sys/fs/cgroup/memory" and after[2] is "rw,memory".
    const std::vector<std::string> before = Split(std::string_view(line).substr(0, dash), ' ');
    const std::vector<std::string> after = Split(std::string_view(line).substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    if (after[0] != "cgroup" && after[0] != "cgroup2") continue;
    mounts.push_back(
        {Unescaped(before[3]), Unescaped(before[4]), after[0] == "cgroup2", Split(after[2], ',')});
  }
  return mounts;
}

bool SharesAny(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) {
    return std::find(b.begin(), b.end(), x) != b.end();
  });
}

// The folders of the cgroup at `path` and of those above it, up to the mount's own, under `root`;
// none when the mount does not show that cgroup.
std::vector<std::string> FoldersUp(const std::string& root, const Mount& mount,
                                   const std::string& path) {
  std::string below;
  // The root "/" needs its own case, as adding a slash to it would match no path. Otherwise the
  // slash keeps "/a" from matching "/ab"; with root "/a", path "/a/b" leaves "/b".
  if (mount.root == "/") {
    below = path;
  } else if (path == mount.root || path.starts_with(mount.root + "/")) {
    below = path.substr(mount.root.size());
  } else {
    return {};
  }
  while (!below.empty() && below.back() == '/') below.pop_back();
  std::vector<std::string> folders;
  for (;;) {
    folders.push_back(root + mount.mountPoint + below);
    if (below.empty()) return folders;
    // Drops the last name with its slash: "/a/b" gives the folders for "/a/b", "/a" and the mount
    // point itself, deepest first.
    below.erase(below.rfind('/'));
  }
}

// An empty `limit` means unlimited, so the first value found is taken whatever its size.
template <typename Value>
void Lower(std::optional<Value>& limit, std::optional<Value> value) {
  if (value && (!limit || *value < *limit)) limit = value;
}

std::optional<double> Processors(std::optional<int64_t> quota, std::optional<int64_t> period) {
  // A quota of "max" arrives as nullopt and one of -1 as a negative number; both mean no limit.
  // 150000 over 100000 gives 1.5 processors.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// cpu.max: "max 100000", or the quota and the period of the time allowed.
std::optional<double> ProcessorsOfCpuMax(const std::string& folder) {
  const std::optional<std::string> text = ReadText(folder + "/cpu.max");
  if (!text) return std::nullopt;
  const std::vector<std::string> fields = Split(Trimmed(*text), ' ');
  if (fields.size() != 2) return std::nullopt;
  return Processors(NumberOf<int64_t>(fields[0]), NumberOf<int64_t>(fields[1]));
}

// cpu.cfs_quota_us is -1 without a quota.
std::optional<double> ProcessorsOfCfsQuota(const std::string& folder) {
  const std::optional<std::string> quota = ReadText(folder + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = ReadText(folder + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return Processors(NumberOf<int64_t>(*quota), NumberOf<int64_t>(*period));
}

// memory.max is "max" without a limit; memory.limit_in_bytes a number near 2^63.
std::optional<uint64_t> BytesIn(const std::string& file) {
  const std::optional<std::string> text = ReadText(file);
  if (!text) return std::nullopt;
  return NumberOf<uint64_t>(*text);
}

unsigned AffinityProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Both returns are at least 1, which the clamp in UsableProcessors relies on: its upper bound
  // must not be below 1.0. hardware_concurrency may return 0.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // More processors than the set holds.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

CgroupLimits ReadCgroupLimits(const std::string& root) {
  CgroupLimits limits;
  const std::optional<std::string> cgroups = ReadText(root + "/proc/self/cgroup");
  const std::optional<std::string> mountinfo = ReadText(root + "/proc/self/mountinfo");
  if (!cgroups || !mountinfo) return limits;
  const std::vector<Mount> mounts = CgroupMounts(*mountinfo);
  for (const Membership& membership : Memberships(*cgroups)) {
    const bool version2 = membership.controllers.empty();
    for (const Mount& mount : mounts) {
      // Both versions can be mounted at once, and a membership only makes sense in a hierarchy of
      // its own version.
      if (mount.version2 != version2) continue;
      if (!version2 && !SharesAny(membership.controllers, mount.options)) continue;
      // A limit set on a cgroup also binds those below it, so a parent's lower value counts.
      for (const std::string& folder : FoldersUp(root, mount, membership.path)) {
        if (version2) {
          Lower(limits.processors, ProcessorsOfCpuMax(folder));
          Lower(limits.memoryBytes, BytesIn(folder + "/memory.max"));
        } else {
          Lower(limits.processors, ProcessorsOfCfsQuota(folder));
          Lower(limits.memoryBytes, BytesIn(folder + "/memory.limit_in_bytes"));
        }
      }
    }
  }
  return limits;
}

unsigned UsableProcessors() {
  const unsigned affinity = AffinityProcessors();
  const std::optional<double> quota = ReadCgroupLimits().processors;
  if (!quota) return affinity;
  // A quota of 1.5 gives 2, one of 0.5 gives 1, and one of 8 with an affinity of 4 gives 4.
  // Clamping before the cast keeps the value within unsigned.
  const double allowed = std::clamp(std::ceil(*quota), 1.0, static_cast<double>(affinity));
  return static_cast<unsigned>(allowed);
}

uint64_t UsableMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when it cannot tell. Both factors are widened before they are multiplied,
  // so the product is formed in 64 bits.
  const uint64_t physical = pages > 0 && pageSize > 0
                                ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                                : kMemoryNotTold;
  // The near 2^63 value of an unlimited version 1 cgroup loses to `physical` here, so it needs no
  // test of its own.
  return std::min(physical, ReadCgroupLimits().memoryBytes.value_or(physical));
}

void MapLargeBlocksForThemselves() {
  // A threshold set by hand also stops glibc from moving it.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSmallestMappedPixelBlock));
}

uint64_t DefaultMemoryBudget() {
  return UsableMemory() / 2;
}
