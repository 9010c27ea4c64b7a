// The block scan of the run-length encoder, written once over a set of lanes (a 64-bit word, an
// SSE2 or an AVX2 register) that each encoder path supplies. Every path's file includes this and
// instantiates it with its own lanes, compiled for its own instruction set.
//
// Everything here but the three entry points has internal linkage and uses no library templates:
// the AVX2 file is compiled for AVX2, and no function of it may ever be shared with, or chosen by
// the linker for, code that runs on processors without it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/raster_format.h"

namespace run_length_scan {

// The count of the pending run when nothing is pending (RunLengthEncoder::kNothingPut).
inline constexpr int32_t kNothingPut = -1;

// Whole-register stores of a literal stretch may run this far past its end.
inline constexpr size_t kStoreSlack = 64;

// Output space a block of `size` bytes may need: two bytes for each (an escaped marker), one item
// for the run pending before it, and the stores' slack.
constexpr size_t EncodedBound(size_t size) noexcept {
  return 2 * size + raster_format::kRunItemSize + kStoreSlack;
}

// Encodes the block data[0, size), size at least 1, after the pending run (count, byte: count
// repeats of byte beyond its first, or kNothingPut) into out, which has EncodedBound(size) bytes
// of room; answers the end of what it wrote and leaves the block's last run pending in (count,
// byte), exactly as putting the bytes one by one would.
using BlockEncoder = uint8_t* (*)(const uint8_t* data, size_t size, int32_t& count, uint8_t& byte,
                                  uint8_t* out) noexcept;

uint8_t* EncodeBlockPortable(const uint8_t* data, size_t size, int32_t& count, uint8_t& byte,
                             uint8_t* out) noexcept;
uint8_t* EncodeBlockSse2(const uint8_t* data, size_t size, int32_t& count, uint8_t& byte,
                         uint8_t* out) noexcept;
uint8_t* EncodeBlockAvx2(const uint8_t* data, size_t size, int32_t& count, uint8_t& byte,
                         uint8_t* out) noexcept;

namespace {

constexpr uint8_t kMarker = raster_format::kRunMarker;
constexpr size_t kLongestRun = raster_format::kLongestRun;

// Items of the longest run, as long as more than one longest run is left: the rest is at most
// one longest run.
inline uint8_t* EmitLongestRuns(uint8_t* out, size_t& length, uint8_t value) noexcept {
  while (length > kLongestRun) {
    out[0] = kMarker;
    out[1] = static_cast<uint8_t>(kLongestRun - 1);
    out[2] = value;
    out += raster_format::kRunItemSize;
    length -= kLongestRun;
  }
  return out;
}

// The item of 1 to 256 copies of value: a run, or a literal (escaped when it is the marker). Runs
// and escaped markers come every few dozen bytes in most pictures, and which of them comes next
// cannot be foretold, so the item is put together without a branch; three bytes are always stored.
inline uint8_t* EmitShortRun(uint8_t* out, size_t length, uint8_t value) noexcept {
  const auto repeats = static_cast<unsigned>(length - 1);
  const unsigned run = repeats != 0;          // 0 or 1
  const unsigned runMask = 0u - run;          // all ones for a run
  const unsigned escaped = value == kMarker;  // 0 or 1
  out[0] = static_cast<uint8_t>((value & ~runMask) | (kMarker & runMask));
  out[1] = static_cast<uint8_t>(repeats);  // 0, the escape, for a single byte
  out[2] = value;
  return out + (1 + escaped + run * (2 - escaped));  // 1, 2 or 3
}

// The items of any number of copies of value.
inline uint8_t* EmitRun(uint8_t* out, size_t length, uint8_t value) noexcept {
  out = EmitLongestRuns(out, length, value);
  return EmitShortRun(out, length, value);
}

// The last run of a block stays pending, so that the next block can extend it; all but its last
// longest run are emitted, as the byte-by-byte step emits a longest run when one more copy comes.
inline uint8_t* KeepPending(uint8_t* out, size_t length, uint8_t value, int32_t& count,
                            uint8_t& byte) noexcept {
  out = EmitLongestRuns(out, length, value);
  count = static_cast<int32_t>(length - 1);
  byte = value;
  return out;
}

// The scan goes a window of 64 bytes at a time. For each window it takes two masks, bit j for
// byte j: equal, that the byte equals the one after it, and markers. Every item other than a
// literal starts at a byte that is equal or a marker and does not continue the run of the byte
// before it; with those starts in a mask, the items are found with bit counts and shifts alone,
// and one item's place does not wait for the one before it: where runs come every few bytes, the
// processor works on several at once.
inline constexpr size_t kWindow = 64;
// How far a full window's scan reads: the byte after the window, and a window's copy from any of
// its bytes.
inline constexpr size_t kWindowReach = 2 * kWindow;

// What goes on from one window to the next: where the items go, and a run that the window before
// left open, which holds this window's first byte and openLength bytes before it.
struct ScanState {
  uint8_t* out;
  bool open;
  uint8_t openByte;
  size_t openLength;
};

// The lanes give Load, Store and Broadcast of kWidth bytes, and EqualBits: bit i set where lane i
// of one equals lane i of the other.
template <class Lanes>
[[gnu::always_inline]] inline void WindowMasks(const uint8_t* window, uint64_t& equal,
                                               uint64_t& markers) noexcept {
  equal = 0;
  markers = 0;
  const auto marker = Lanes::Broadcast(kMarker);
  for (size_t i = 0; i < kWindow; i += Lanes::kWidth) {
    const auto here = Lanes::Load(window + i);
    equal |= uint64_t{Lanes::EqualBits(here, Lanes::Load(window + i + 1))} << i;
    markers |= uint64_t{Lanes::EqualBits(here, marker)} << i;
  }
}

template <class Lanes>
[[gnu::always_inline]] inline void CopyWindow(uint8_t* out, const uint8_t* window) noexcept {
  for (size_t i = 0; i < kWindow; i += Lanes::kWidth)
    Lanes::Store(out + i, Lanes::Load(window + i));
}

// Bits from `from` (0 to 64) up.
inline uint64_t BitsFrom(size_t from) noexcept {
  return from < kWindow ? ~uint64_t{0} << from : 0;
}

// A window whose 64 bytes and the byte after them are all in the block, read to kWindowReach.
// Inlined, so that the state stays in registers from one window to the next.
template <class Lanes>
[[gnu::always_inline]] inline void ScanFullWindow(const uint8_t* window,
                                                  ScanState& state) noexcept {
  uint64_t equal, markers;
  WindowMasks<Lanes>(window, equal, markers);
  const uint64_t ends = ~equal;  // the last byte of a run, or a byte on its own
  uint8_t* out = state.out;
  size_t done = 0;  // bytes of the window whose items are written
  if (state.open) {
    if (ends == 0) {
      state.openLength += kWindow;
      return;
    }
    done = static_cast<size_t>(__builtin_ctzll(ends)) + 1;
    out = EmitRun(out, state.openLength + done, state.openByte);
    state.open = false;
  }
  uint64_t starts = (equal | markers) & ~(equal << 1) & BitsFrom(done);
  while (starts != 0) {
    const auto at = static_cast<size_t>(__builtin_ctzll(starts));
    starts &= starts - 1;
    // The literals before the item, then the item: a run, or a marker on its own, a run of one
    // that EmitShortRun escapes.
    CopyWindow<Lanes>(out, window + done);
    out += at - done;
    const uint64_t runEnds = ends >> at;
    if (runEnds == 0) [[unlikely]] {  // the run goes on into the next window
      state.open = true;
      state.openByte = window[at];
      state.openLength = kWindow - at;
      state.out = out;
      return;
    }
    done = at + static_cast<size_t>(__builtin_ctzll(runEnds)) + 1;
    out = EmitShortRun(out, done - at, window[at]);
  }
  CopyWindow<Lanes>(out, window + done);
  state.out = out + (kWindow - done);
}

// The block's last window, of `size` bytes (1 to 64) readable to kWindowReach: its last item, the
// one that holds its last byte, is left pending.
template <class Lanes>
inline uint8_t* ScanLastWindow(const uint8_t* window, size_t size, ScanState& state, int32_t& count,
                               uint8_t& byte) noexcept {
  uint64_t equal, markers;
  WindowMasks<Lanes>(window, equal, markers);
  // Nothing is known of the bytes after the last: it ends its run, and starts an item of its own
  // unless it continues a run.
  const uint64_t last = uint64_t{1} << (size - 1);
  equal &= last - 1;
  markers &= last - 1;
  const uint64_t ends = ~equal;
  uint8_t* out = state.out;
  size_t done = 0;
  if (state.open) {
    done = static_cast<size_t>(__builtin_ctzll(ends)) + 1;
    if (done == size) return KeepPending(out, state.openLength + done, state.openByte, count, byte);
    out = EmitRun(out, state.openLength + done, state.openByte);
  }
  uint64_t starts = (equal | markers | last) & ~(equal << 1) & BitsFrom(done);
  for (;;) {
    const auto at = static_cast<size_t>(__builtin_ctzll(starts));
    starts &= starts - 1;
    CopyWindow<Lanes>(out, window + done);
    out += at - done;
    done = at + static_cast<size_t>(__builtin_ctzll(ends >> at)) + 1;
    if (done == size) return KeepPending(out, done - at, window[at], count, byte);
    out = EmitShortRun(out, done - at, window[at]);
  }
}

template <class Lanes>
uint8_t* EncodeBlock(const uint8_t* data, size_t size, int32_t& count, uint8_t& byte,
                     uint8_t* out) noexcept {
  ScanState state{out, count != kNothingPut && data[0] == byte, byte, 0};
  if (state.open)
    state.openLength = static_cast<size_t>(count) + 1;
  else if (count != kNothingPut)
    state.out = EmitRun(state.out, static_cast<size_t>(count) + 1, byte);

  size_t at = 0;
  for (; at + kWindowReach <= size; at += kWindow) ScanFullWindow<Lanes>(data + at, state);
  // The rest, under two windows, is scanned in a copy that may be read past its end.
  uint8_t rest[2 * kWindowReach];
  size_t left = size - at;
  __builtin_memcpy(rest, data + at, left);
  __builtin_memset(rest + left, 0, sizeof rest - left);
  const uint8_t* window = rest;
  for (; left > kWindow; left -= kWindow, window += kWindow) ScanFullWindow<Lanes>(window, state);
  return ScanLastWindow<Lanes>(window, left, state, count, byte);
}

}  // namespace
}  // namespace run_length_scan
