#include "pixel_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Smaller blocks are not kept: their pages cost little.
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

// AddressSanitizer guards the blocks that malloc hands out, not mappings: its builds take every
// block from malloc, so that it sees a write past a bitmap.
#if defined(__SANITIZE_ADDRESS__)
#define RASTER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RASTER_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(RASTER_ADDRESS_SANITIZER)
constexpr bool kMapsBlocks = false;
#else
constexpr bool kMapsBlocks = true;
#endif

bool IsMapped(size_t bytes) {
  return kMapsBlocks && bytes >= kSmallestMappedPixelBlock;
}

// `bytes` of memory, all 0 when `cleared`, and new mapped pages (thus 0) when they are many.
void* AllocateBlock(size_t bytes, bool cleared) {
  if (IsMapped(bytes)) {
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    PreferLargePages(block, bytes);
    return block;
  }
  void* block =
      cleared ? std::calloc(bytes == 0 ? 1 : bytes, 1) : std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void FreeBlock(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (IsMapped(bytes))
    munmap(block, bytes);
  else
    std::free(block);
}

// A bitmap's block starts with its size, which its deleter is given no other way; the pixels
// after it are aligned as malloc aligns.
struct alignas(16) BlockHeader {
  size_t bytes;  // of the whole block, header included
};

BlockHeader* HeaderOf(uint8_t* bits) {
  return reinterpret_cast<BlockHeader*>(bits - sizeof(BlockHeader));
}

size_t CapacityOf(uint8_t* bits) {
  return HeaderOf(bits)->bytes - sizeof(BlockHeader);
}

uint8_t* NewBitmapBlock(size_t size, bool cleared) {
  if (size > SIZE_MAX - sizeof(BlockHeader)) throw std::bad_alloc();
  const size_t bytes = size + sizeof(BlockHeader);
  auto* header = static_cast<BlockHeader*>(AllocateBlock(bytes, cleared));
  header->bytes = bytes;
  return reinterpret_cast<uint8_t*>(header + 1);
}

void FreeBitmapBlock(uint8_t* bits) noexcept {
  if (bits == nullptr) return;
  BlockHeader* header = HeaderOf(bits);
  FreeBlock(header, header->bytes);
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
  for (const KeptBlock& block : blocks) FreeBitmapBlock(block.bits);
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
  const size_t capacity = CapacityOf(bits);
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
  FreeBitmapBlock(smaller);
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
  return std::unique_ptr<uint8_t[], FreeDeleter>(NewBitmapBlock(size, cleared));
}

void FreeDeleter::operator()(uint8_t* bits) const noexcept {
  if (bits != nullptr && Keep(bits)) return;
  FreeBitmapBlock(bits);
}

void* AllocatePixelMemory(size_t bytes) {
  return AllocateBlock(bytes, false);
}

void FreePixelMemory(void* block, size_t bytes) noexcept {
  FreeBlock(block, bytes);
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
    return block.keeper != own || block.capacity > reserved;
  }));
}

uint64_t KeptPixelMemoryBytes() noexcept {
  const std::lock_guard lock(keptMutex);
  uint64_t bytes = 0;
  for (const KeptBlock& block : kept) bytes += block.capacity;
  return bytes;
}
