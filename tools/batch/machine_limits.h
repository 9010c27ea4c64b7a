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

// Has the allocator map blocks of kSmallestMappedPixelBlock bytes or more for themselves and unmap
// them when they are freed, as the host's pixel memory is: the codec libraries take their large
// buffers (a progressive JPEG's coefficients, a lossless WebP's pixels, libtiff's compressed
// strips, libpng's rows) from malloc, whose threshold otherwise grows with the blocks freed and
// leaves such blocks in each worker's arena, beyond what the budget lends. Once, at the start.
void MapLargeBlocksForThemselves();

// Half of the memory that the machine, or the cgroup where it allows less, gives the process
// (UsableMemory): the default of --max-memory. The other half is left for the program's own and
// for what else runs there.
uint64_t DefaultMemoryBudget();
