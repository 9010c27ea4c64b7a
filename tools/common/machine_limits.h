// What the machine lets this process use, which the defaults of -j and --max-memory follow: the
// processors of its CPU affinity and the memory of the machine, each fewer where a cgroup (of
// either version) allows less.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The limits of the cgroups this process is in, the lowest of each cgroup's and those above it;
// none where nothing limits.
struct CgroupLimits {
  std::optional<double> processors;  // CPU time allowed, in processors: quota / period
  std::optional<uint64_t> memoryBytes;
};

// Reads them from `root`'s proc/self/cgroup and proc/self/mountinfo, and the cgroup folders that
// those name under `root`: cpu.max and memory.max (version 2), cpu.cfs_quota_us with
// cpu.cfs_period_us and memory.limit_in_bytes (version 1). An empty root is this system's own.
// What cannot be read limits nothing.
CgroupLimits ReadCgroupLimits(const std::string& root = "");

// The processors of the CPU affinity, fewer when the cgroups' quota allows less time (rounded up):
// at least 1.
unsigned UsableProcessors();

// The physical memory, or the cgroups' limit where it is lower.
uint64_t UsableMemory();
