// Where bitmaps get their pixel memory: see PixelMemoryReuse in host/imaging.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/imaging.h"

// `size` bytes of pixel memory, all 0 when `cleared`; otherwise they may hold anything, for a
// maker that writes every byte. Throws std::bad_alloc when there is none.
std::unique_ptr<uint8_t[], FreeDeleter> AllocatePixels(size_t size, bool cleared);
