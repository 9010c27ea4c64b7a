// The conversions of pixel rows that take most of the time of reading or writing a PPM: blue,
// green, red turned into red, green, blue or back, and palette indices expanded into colours. Each
// has a portable form and, where the processor has the instructions, a faster one; the fastest
// the processor runs is chosen once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// A palette entry as IndicesToRgb reads it: red, green and blue in its three low bytes, in the
// order of a little-endian load (red lowest), and 0 above.
constexpr uint32_t PackedRgb(uint8_t red, uint8_t green, uint8_t blue) {
  return uint32_t{red} | uint32_t{green} << 8 | uint32_t{blue} << 16;
}

struct PixelRoutines {
  const char* name;
  // Three-byte pixels with their first and third bytes swapped. `from` and `to` are the same
  // row, or rows that do not overlap.
  void (*swapRedAndBlue)(const uint8_t* from, uint8_t* to, size_t pixels);
  // `pixels` indices into three bytes each from `table` (256 entries made by PackedRgb).
  void (*indicesToRgb)(const uint8_t* indices, uint8_t* rgb, size_t pixels, const uint32_t* table);
};

// Every set of routines this processor can run, the portable one first.
std::span<const PixelRoutines> AvailablePixelRoutines();
// The fastest of them.
const PixelRoutines& PixelRoutinesInUse();

// Three-byte pixels with their first and third bytes swapped, by the fastest routine: red, green,
// blue to blue, green, red, or back. `from` and `to` are the same row, or rows that do not overlap.
inline void SwapRedAndBlue(const uint8_t* from, uint8_t* to, size_t pixels) {
  PixelRoutinesInUse().swapRedAndBlue(from, to, pixels);
}
