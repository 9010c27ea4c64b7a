/*
 * Shares a fixed number of lendable bytes among threads, with one mutex and one condition variable
 * guarding the counters. A Reservation enters through Take, asks for more through Grow and returns
 * the whole through Give when destroyed. Both waits use tickets, so requests of a kind are served
 * in the order asked, and a pending growth holds back new admissions.
 */
#include "core/memory_budget.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <new>

namespace raster_core {

std::string DescribeBytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::string text = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  if (bytes < 1024) return text;
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // The first division comes before the test, so unit 0 is already KiB: 3145728 becomes 3072, then
  // 3 with unit 1, shown as 3.00 MiB.
  for (value /= 1024; value >= 1024 && unit + 1 < std::size(kUnits); value /= 1024) ++unit;
  char scaled[32];
  std::snprintf(scaled, sizeof scaled, " (%.2f %s)", value, kUnits[unit]);
  return text + scaled;
}

std::optional<uint64_t> ParseMemorySize(const std::string& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop == text.data()) return std::nullopt;
  unsigned shift = 0;
  if (stop != end) {
    // Just one character may follow the digits, so "4GB" is refused.
    if (stop + 1 != end) return std::nullopt;
    switch (*stop) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      default:
        return std::nullopt;
    }
  }
  // Refuses what the shift would push out of 64 bits: 17179869184G is 2^34 shifted by 30, one more
  // than fits.
  if (shift != 0 && value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

MemoryBudget::MemoryBudget(uint64_t total, uint64_t kept)
    : total_(total), lendable_(total > kept ? total - kept : 0) {}

void MemoryBudget::CheckFits(uint64_t bytes) const {
  if (bytes <= lendable_) return;
  // Adds the kept part back, so that both figures in the message count the whole process: with a
  // total of 100 and 16 kept, a request for 90 is told as needing 106. A sum that wraps is shown
  // as UINT64_MAX.
  const uint64_t whole =
      total_ - lendable_ + bytes < bytes ? UINT64_MAX : total_ - lendable_ + bytes;
  throw Error(Cause::TooLarge, "needs " + DescribeBytes(whole) +
                                   " of memory; --max-memory allows " + DescribeBytes(total_));
}

void MemoryBudget::Take(uint64_t bytes) {
  CheckFits(bytes);
  std::unique_lock lock(mutex_);
  const uint64_t ticket = nextTicket_++;
  // Strictly in turn: a large picture at the head is never passed by smaller ones for ever.
  changed_.wait(lock, [&] {
    return ticket == serving_ && nextGrowth_ == servingGrowth_ && lent_ + bytes <= lendable_;
  });
  ++serving_;
  lent_ += bytes;
  ++holders_;
  changed_.notify_all();
}

void MemoryBudget::Grow(uint64_t held, uint64_t bytes) {
  CheckFits(held + bytes);
  std::unique_lock lock(mutex_);
  const uint64_t ticket = nextGrowth_++;
  // One more holder waiting to grow may be the last: the oldest is then to go on.
  changed_.notify_all();
  changed_.wait(lock, [&] {
    if (ticket != servingGrowth_) return false;
    const uint64_t waiting = nextGrowth_ - servingGrowth_;
    // With 100 lendable and two holders of 50 each asking for 10 more, the second request makes
    // waiting equal to holders_, and the first goes on with lent_ at 110.
    return lent_ + bytes <= lendable_ || waiting == holders_;
  });
  ++servingGrowth_;
  lent_ += bytes;
  changed_.notify_all();
}

void MemoryBudget::Give(uint64_t bytes, bool last) {
  const std::lock_guard lock(mutex_);
  lent_ -= bytes;
  // One holder fewer can also make every remaining holder a waiting one, so the waiters must test
  // again.
  if (last) --holders_;
  changed_.notify_all();
}

Reservation::~Reservation() {
  if (budget_ != nullptr && held_ != 0) budget_->Give(held_, true);
}

void Reservation::HoldAtLeast(uint64_t bytes) {
  if (budget_ == nullptr || bytes <= held_) return;
  if (held_ == 0) {
    budget_->Take(bytes);
  } else {
    budget_->Grow(held_, bytes - held_);
  }
  // Set only after the wait succeeded: if it throws, held_ still matches what the destructor must
  // give back.
  held_ = bytes;
}

bool ModuleBudget::reserve(uint64_t bytes) noexcept {
  try {
    hold_(bytes);
    return true;
  } catch (const Error& error) {
    refusal_.emplace(error);
  } catch (const std::bad_alloc&) {
    // No room even for the reason: the module's own is told.
  } catch (const std::exception& error) {
    refusal_.emplace(Cause::Memory, error.what());
  } catch (...) {
  }
  return false;
}

}  // namespace raster_core
