#include "host/pixel_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Smaller blocks are not kept: the allocator reuses them without new pages anyway, and their
// pages cost little.
constexpr size_t kSmallestKeptBlock = size_t{4} << 20;
constexpr uintptr_t kPage = 4096;

// Large pixel buffers are filled by a reader right after they are made: in 2 MiB pages the
// kernel takes one fault where it would take 512, a saving of about a tenth of the time of
// reading and exporting a 36 MB picture. The advice covers the buffer's whole 2 MiB pages.
void PreferLargePages(void* bits, size_t size) {
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  if (size < 2 * kLargePage) return;
  const auto start = (reinterpret_cast<uintptr_t>(bits) + kLargePage - 1) & ~(kLargePage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(bits) + size) & ~(kLargePage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

struct KeptBlock {
  const void* keeper;  // the PixelMemoryReuse of the thread that kept it
  uint8_t* bits;
  size_t capacity;
};

// The blocks kept, at most one for each thread that keeps them.
std::mutex keptMutex;
std::vector<KeptBlock> kept;

thread_local const PixelMemoryReuse* threadKeeper = nullptr;

void FreeBlocks(const std::vector<KeptBlock>& blocks) {
  for (const KeptBlock& block : blocks) std::free(block.bits);
}

// Takes out of `kept` the blocks that `release` picks, to be freed outside the lock.
template <typename Pick>
std::vector<KeptBlock> TakeKept(Pick release) {
  std::vector<KeptBlock> taken;
  const std::lock_guard lock(keptMutex);
  for (auto at = kept.begin(); at != kept.end();) {
    if (release(*at)) {
      taken.push_back(*at);
      at = kept.erase(at);
    } else {
      ++at;
    }
  }
  return taken;
}

// Keeps `bits` for this thread's next bitmap when the thread keeps blocks and it is large: the
// larger of it and the block kept before.
bool Keep(uint8_t* bits) noexcept {
  if (threadKeeper == nullptr) return false;
  const size_t capacity = malloc_usable_size(bits);
  if (capacity < kSmallestKeptBlock) return false;
  uint8_t* smaller = nullptr;
  {
    const std::lock_guard lock(keptMutex);
    auto own = kept.begin();
    while (own != kept.end() && own->keeper != threadKeeper) ++own;
    if (own == kept.end()) {
      try {
        kept.push_back({threadKeeper, bits, capacity});
      } catch (const std::bad_alloc&) {
        return false;
      }
    } else if (own->capacity < capacity) {
      smaller = own->bits;
      *own = {threadKeeper, bits, capacity};
    } else {
      smaller = bits;
    }
  }
  std::free(smaller);
  return true;
}

// This thread's kept block when it holds `size` bytes, with its pages past them given back.
uint8_t* TakeOwnBlock(size_t size) {
  if (threadKeeper == nullptr) return nullptr;
  KeptBlock block{};
  {
    const std::lock_guard lock(keptMutex);
    auto own = kept.begin();
    while (own != kept.end() && own->keeper != threadKeeper) ++own;
    if (own == kept.end() || own->capacity < size) return nullptr;
    block = *own;
    kept.erase(own);
  }
  const uintptr_t start =
      (reinterpret_cast<uintptr_t>(block.bits) + size + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block.bits) + block.capacity) & ~(kPage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  return block.bits;
}

void ReleaseEveryKeptBlock() noexcept {
  FreeBlocks(TakeKept([](const KeptBlock&) { return true; }));
}

}  // namespace

std::unique_ptr<uint8_t[], FreeDeleter> AllocatePixels(size_t size, bool cleared) {
  if (size >= kSmallestKeptBlock) {
    if (uint8_t* bits = TakeOwnBlock(size)) {
      if (cleared) std::memset(bits, 0, size);
      return std::unique_ptr<uint8_t[], FreeDeleter>(bits);
    }
    // New pages are never taken while other blocks are kept: what the memory they hold was
    // reserved for may now be someone else's.
    ReleaseEveryKeptBlock();
  }
  void* bits = cleared ? std::calloc(size == 0 ? 1 : size, 1) : std::malloc(size == 0 ? 1 : size);
  if (bits == nullptr) throw std::bad_alloc();
  PreferLargePages(bits, size);
  return std::unique_ptr<uint8_t[], FreeDeleter>(static_cast<uint8_t*>(bits));
}

void FreeDeleter::operator()(uint8_t* bits) const noexcept {
  if (bits != nullptr && Keep(bits)) return;
  std::free(bits);
}

PixelMemoryReuse::PixelMemoryReuse() noexcept : outer_(threadKeeper) {
  threadKeeper = this;
}

PixelMemoryReuse::~PixelMemoryReuse() {
  const PixelMemoryReuse* self = this;
  FreeBlocks(TakeKept([self](const KeptBlock& block) { return block.keeper == self; }));
  threadKeeper = outer_;
}

void ReleaseKeptPixelMemory(uint64_t reserved) noexcept {
  const void* own = threadKeeper;
  FreeBlocks(TakeKept([own, reserved](const KeptBlock& block) {
    // A block of one bitmap's bytes is a little larger: the allocator rounds it up to a page.
    return block.keeper != own || block.capacity > reserved + kPage;
  }));
}

uint64_t KeptPixelMemoryBytes() noexcept {
  const std::lock_guard lock(keptMutex);
  uint64_t bytes = 0;
  for (const KeptBlock& block : kept) bytes += block.capacity;
  return bytes;
}
