// The run-length encoder of the image data (raster_format.h has the items): a value of two fields,
// the pending run's byte and how often it repeats, that turns bytes put one at a time or a block
// at a time into the same items, and emits the last pending run when it is finished.
//
// A run is emitted only once the byte after it is known, so the bytes of one run may come in
// several blocks; a run of the longest length stays pending until one more byte arrives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/raster_format.h"
#include "host/stream.h"

// How a block is scanned for runs and marker bytes. The results are the same byte for byte; the
// paths differ only in speed and in the processors that have them.
enum class EncoderPath : uint8_t {
  Portable,  // plain C++, eight bytes at a time in a 64-bit word: every processor
  Sse2,      // 16 bytes at a time: every x86-64 processor
  Avx2,      // 32 bytes at a time: x86-64 processors that have AVX2
};

inline constexpr EncoderPath kEncoderPaths[] = {EncoderPath::Portable, EncoderPath::Sse2,
                                                EncoderPath::Avx2};

// "portable", "sse2", "avx2": for benchmarks and test reports.
constexpr const char* EncoderPathName(EncoderPath path) noexcept {
  switch (path) {
    case EncoderPath::Portable:
      return "portable";
    case EncoderPath::Sse2:
      return "sse2";
    case EncoderPath::Avx2:
      return "avx2";
  }
  return "unknown";
}

// Whether this processor (and this build) can take the path.
bool EncoderPathAvailable(EncoderPath path) noexcept;
// The fastest available path; the processor is asked once.
EncoderPath FastestEncoderPath() noexcept;

class RunLengthEncoder {
 public:
  // Repeats of the pending byte beyond its first occurrence, or kNothingPut.
  static constexpr int32_t kNothingPut = -1;
  static constexpr int32_t kLongestRunRepeats = raster_format::kLongestRun - 1;

  // One byte.
  void Put(OzStream& out, uint8_t value) noexcept {
    // From kNothingPut, a first byte equal to byte_ makes count_ 0: the pending run of the first
    // byte, as below. Runs are the common case wherever the encoder gains anything.
    if (value == byte_ && count_ != kLongestRunRepeats) [[likely]] {
      ++count_;
      return;
    }
    if (count_ != kNothingPut) [[likely]]
      EmitPendingRun(out);
    byte_ = value;
    count_ = 0;
  }

  // A block of bytes: the same items as putting them one by one, written into the stream's buffer
  // as they are found.
  void Put(OzStream& out, const uint8_t* data, size_t size, EncoderPath path) noexcept;

  // Emits the pending run, if any: the end of the encoded data. Nothing is pending afterwards.
  void Finish(OzStream& out) noexcept {
    if (count_ != kNothingPut) EmitPendingRun(out);
    count_ = kNothingPut;
  }

  bool HasPendingRun() const noexcept { return count_ != kNothingPut; }

 private:
  void EmitPendingRun(OzStream& out) const noexcept {
    if (count_ == 0) {
      out << byte_;
      if (byte_ == raster_format::kRunMarker) out << raster_format::kEscapedMarker;
    } else {
      out << raster_format::kRunMarker << static_cast<uint8_t>(count_) << byte_;
    }
  }

  int32_t count_ = kNothingPut;
  uint8_t byte_ = 0;
};
