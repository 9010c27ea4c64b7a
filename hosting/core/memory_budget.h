// A memory budget that the workers of a run share: each export reserves what it will need before
// it takes it, and waits its turn while the others hold the rest.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "host/filter_config.h"
#include "host/memory_budget.h"

namespace raster_core {

// "2952790016 bytes (2.75 GiB)", "512 bytes".
std::string DescribeBytes(uint64_t bytes);

// What a program itself takes besides the pictures it reads: its code, its libraries, the workers'
// stacks. The budget lends the rest.
inline constexpr uint64_t kProgramAllowance = uint64_t{16} << 20;

// "4G", "512M", "64K" or a number of bytes; powers of 1024. Nothing when the text is none of them.
std::optional<uint64_t> ParseMemorySize(const std::string& text);

class MemoryBudget {
 public:
  // `total` bytes for the whole process, of which `kept` are the program's own and never lent.
  MemoryBudget(uint64_t total, uint64_t kept);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

 private:
  friend class Reservation;
  // Waits until `bytes` fit, in the order of asking, and takes them.
  void Take(uint64_t bytes);
  // `bytes` more for a holder of `held`: served before anyone who holds nothing yet. Should every
  // holder be waiting to grow, none could ever go on; then the oldest of them is served beyond
  // the budget.
  void Grow(uint64_t held, uint64_t bytes);
  void Give(uint64_t bytes, bool last);
  // Throws Error (Cause::TooLarge), naming what it needs, when `bytes` could not fit even in the
  // whole budget.
  void CheckFits(uint64_t bytes) const;

  const uint64_t total_;
  const uint64_t lendable_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t lent_ = 0;
  uint64_t holders_ = 0;
  uint64_t nextTicket_ = 0;  // admissions, in the order they are asked for
  uint64_t serving_ = 0;
  uint64_t nextGrowth_ = 0;  // growths, likewise
  uint64_t servingGrowth_ = 0;
};

// What one export holds of the budget; all of it goes back when the reservation goes.
class Reservation {
 public:
  // Without a budget, reserving holds nothing and never waits.
  explicit Reservation(MemoryBudget* budget) : budget_(budget) {}
  ~Reservation();
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // Holds at least `bytes` from now on: the first time after waiting for its turn, later by
  // growing what it holds. Throws Error (Cause::TooLarge) when `bytes` alone exceed the budget.
  void HoldAtLeast(uint64_t bytes);
  uint64_t Held() const { return held_; }

 private:
  MemoryBudget* budget_;
  uint64_t held_ = 0;
};

// The budget as a filter module asks it (FilterConfigItem::SetMemoryBudget): each reserve() is
// handed to `hold`, which waits for the bytes or throws; a refusal answers false and keeps the
// error, to be thrown in place of the module's reason once the module has returned.
class ModuleBudget final : public MemoryBudgetBase {
 public:
  explicit ModuleBudget(std::function<void(uint64_t bytes)> hold) : hold_(std::move(hold)) {}
  bool reserve(uint64_t bytes) noexcept override;
  // Why the last reserve() was refused; null when none was.
  const Error* Refusal() const { return refusal_ ? &*refusal_ : nullptr; }

 private:
  std::function<void(uint64_t)> hold_;
  std::optional<Error> refusal_;
};

}  // namespace raster_core
