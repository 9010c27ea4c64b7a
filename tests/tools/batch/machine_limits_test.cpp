// What the defaults of -j and --max-memory follow: the CPU affinity, and the limits of cgroups of
// either version, read from trees of the files the kernel shows.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "batch/machine_limits.h"
#include "support/fixtures.h"
#include "support/picture_files.h"
#include "support/run_program.h"

namespace {

// The files of a system, by their paths from its root.
using Files = std::map<std::string, std::string>;

// The paths have no leading slash because `root` stands in for the system's root. The map lists
// files only, so their folders are made on the way.
void WriteTree(const TempFolder& root, const Files& files) {
  for (const auto& [path, text] : files) {
    const std::filesystem::path file = root / path;
    std::filesystem::create_directories(file.parent_path());
    WriteFile(file.string(), BytesOf(text));
  }
}

// Lines as in /proc/self/mountinfo: the fourth field is the part of the hierarchy that is mounted,
// the fifth is where, and the file system's type follows the lone dash. The memory line has an
// optional field before that dash and the others have none, so the type cannot be found by
// counting fields from the left. The ext4 line is no cgroup mount and must be passed over.
constexpr const char* kHybridMounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:5 - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"
    "25 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";
// The whole hierarchy is mounted here, so a process in /batch/run has its limits under
// /sys/fs/cgroup/batch/run.
constexpr const char* kUnifiedMount = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";

// Each case lays out a small system in a folder and reads the limits from it. The lowest limit on
// the way from the process's cgroup up to the root must win: with 1 GiB on the process's own
// cgroup and 256 MiB on the one above, 256 MiB is expected.
TEST(MachineLimits, CgroupsOfEitherVersionLimitProcessorsAndMemory) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  struct Case {
    const char* what;
    Files files;
    // Quota divided by period, with the fraction kept: 150000 of 100000 gives 1.5. Unset means
    // that no limit is expected, as for "max" in version 2 or a quota of -1 in version 1.
    std::optional<double> processors;
    // Version 1 has no word for unlimited, so its huge number, 2^63 - 4096, is expected back as it
    // is and not as unset.
    std::optional<uint64_t> memoryBytes;
  };
  // In the container case the mount shows only /ctr/abc, so that prefix must come off the
  // process's path, which leaves the mount point itself. The kernel writes a space in a mount
  // point as \040, while the folder made on disk has a real space. A process outside the mounted
  // part must get no limits, even though a cpu.max lies at the mount point, and text that is no
  // valid number counts as no limit.
  const Case cases[] = {
      {"version 2, limits on the process's cgroup",
       {{"proc/self/cgroup", "0::/batch/run\n"},
        {"proc/self/mountinfo", kUnifiedMount},
        {"sys/fs/cgroup/batch/run/cpu.max", "150000 100000\n"},
        {"sys/fs/cgroup/batch/run/memory.max", "536870912\n"},
        {"sys/fs/cgroup/batch/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/batch/memory.max", "max\n"}},
       1.5,
       512 * kMiB},
      {"version 2, lower limits on a cgroup above",
       {{"proc/self/cgroup", "0::/batch/run\n"},
        {"proc/self/mountinfo", kUnifiedMount},
        {"sys/fs/cgroup/batch/run/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/batch/run/memory.max", "1073741824\n"},
        {"sys/fs/cgroup/batch/cpu.max", "50000 100000\n"},
        {"sys/fs/cgroup/batch/memory.max", "268435456\n"}},
       0.5,
       256 * kMiB},
      {"version 2 unlimited",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", kUnifiedMount},
        {"sys/fs/cgroup/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/memory.max", "max\n"}},
       std::nullopt,
       std::nullopt},
      {"version 1 beside an empty version 2 hierarchy",
       {{"proc/self/cgroup", "4:memory:/jobs/7\n1:cpu,cpuacct:/jobs/7\n0::/\n"},
        {"proc/self/mountinfo", kHybridMounts},
        {"sys/fs/cgroup/cpu,cpuacct/jobs/7/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/jobs/7/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/memory/jobs/7/memory.limit_in_bytes", "1073741824\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       2.0,
       1024 * kMiB},
      {"version 1 unlimited: the number near 2^63 is no lower than any memory",
       {{"proc/self/cgroup", "4:memory:/\n1:cpu,cpuacct:/\n"},
        {"proc/self/mountinfo", kHybridMounts},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       std::nullopt,
       uint64_t{9223372036854771712u}},
      {"a container's own cgroup mounted as the hierarchy's root, at a path with a space",
       {{"proc/self/cgroup", "0::/ctr/abc\n"},
        {"proc/self/mountinfo", "30 23 0:26 /ctr/abc /sys/fs/my\\040cgroup rw - cgroup2 none rw\n"},
        {"sys/fs/my cgroup/cpu.max", "300000 100000\n"},
        {"sys/fs/my cgroup/memory.max", "104857600\n"}},
       3.0,
       100 * kMiB},
      {"a cgroup that the mount does not show",
       {{"proc/self/cgroup", "0::/elsewhere\n"},
        {"proc/self/mountinfo", "30 23 0:26 /ctr/abc /sys/fs/cgroup rw - cgroup2 none rw\n"},
        {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       std::nullopt,
       std::nullopt},
      {"files that hold no numbers",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", kUnifiedMount},
        {"sys/fs/cgroup/cpu.max", "lots\n"},
        {"sys/fs/cgroup/memory.max", "-5\n"}},
       std::nullopt,
       std::nullopt},
      {"no cgroups", {{"proc/self/mountinfo", kUnifiedMount}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so that no files of the case before are found.
    const TempFolder root;
    WriteTree(root, c.files);
    const CgroupLimits limits = ReadCgroupLimits(root.Path());
    // Exact comparison works for these doubles, since 0.5, 1.5, 2 and 3 have exact binary forms.
    EXPECT_EQ(limits.processors, c.processors);
    EXPECT_EQ(limits.memoryBytes, c.memoryBytes);
  }
}

// A child that may run on two processors has two, whatever the machine has (fewer only by the
// cgroups' quota).
TEST(MachineLimits, ProcessorsAreThoseOfTheAffinity) {
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  // On a machine or in a container with a single processor the child can be given only that one.
  const int allowed = std::min(2, CPU_COUNT(&own));
  const std::optional<double> quota = ReadCgroupLimits().processors;
  // A quota is rounded up to whole processors, at least one: 0.5 gives 1 and 1.5 gives 2, while 3
  // is still held to the two of the affinity.
  const int expected =
      quota ? std::min(allowed, std::max(1, static_cast<int>(std::ceil(*quota)))) : allowed;
  // The affinity is narrowed in a child, so the test process keeps its own for the tests that
  // follow.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < allowed; ++cpu)
      if (CPU_ISSET(cpu, &own)) {
        // Processors are taken from the set the process already has, whose numbers need not start
        // at 0: from 4, 5 and 6 the child gets 4 and 5.
        CPU_SET(cpu, &two);
        ++taken;
      }
    // 100 marks a failed call, which the cap of 99 below keeps apart from any count. The cap also
    // keeps the count within the eight bits that an exit status passes on. _exit leaves without
    // running the exit handlers or flushing the buffers inherited from the test process.
    if (sched_setaffinity(0, sizeof two, &two) != 0) _exit(100);
    _exit(static_cast<int>(std::min(UsableProcessors(), 99u)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit, so a child ended by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), expected);
}

}  // namespace
