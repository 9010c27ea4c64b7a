// What the fuzz targets share: a reader of the fuzz bytes and a check that stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

// A failed check is a finding: say what failed and abort, so that libFuzzer keeps the input and
// the replay test fails.
#define FUZZ_CHECK(condition, what)                                                          \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, #condition, \
                   what);                                                                    \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)

// Takes values off the front of the fuzz bytes; once they run out, every value is 0, so that any
// input, even an empty one, describes a complete case.
class FuzzBytes {
 public:
  explicit FuzzBytes(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}

  uint8_t Byte() noexcept { return next_ < bytes_.size() ? bytes_[next_++] : 0; }
  uint16_t Word() noexcept { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  std::span<const uint8_t> Rest() const noexcept { return bytes_.subspan(next_); }

 private:
  std::span<const uint8_t> bytes_;
  size_t next_ = 0;
};
