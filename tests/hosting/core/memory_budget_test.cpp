// The budget the workers share: turns, growth, and the one case where waiting could never end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "core/memory_budget.h"

namespace {

using raster_core::MemoryBudget;
using raster_core::Reservation;

using namespace std::chrono_literals;

TEST(MemoryBudget, RefusesWhatCouldNeverFit) {
  MemoryBudget budget(1000, 100);
  Reservation reservation(&budget);
  EXPECT_NO_THROW(reservation.HoldAtLeast(900));
  try {
    reservation.HoldAtLeast(901);
    ADD_FAILURE() << "no error";
  } catch (const raster_core::Error& error) {
    EXPECT_STREQ(error.what(), "needs 1001 bytes of memory; --max-memory allows 1000 bytes");
  }
  EXPECT_EQ(reservation.Held(), 900u);
}

// A second export waits until the first gives its memory back, and then goes on.
TEST(MemoryBudget, ExportsWaitTheirTurn) {
  MemoryBudget budget(100, 0);
  auto first = std::make_unique<Reservation>(&budget);
  first->HoldAtLeast(70);
  auto second = std::async(std::launch::async, [&] {
    Reservation reservation(&budget);
    reservation.HoldAtLeast(50);
  });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  first.reset();
  EXPECT_EQ(second.wait_for(60s), std::future_status::ready);
}

// Two holders that both must grow, with room for only one of them: neither can give anything back
// before it grows, so the oldest is let through rather than both waiting for ever.
TEST(MemoryBudget, HoldersThatAllMustGrowDoNotWaitForEver) {
  MemoryBudget budget(100, 0);
  auto a = std::make_unique<Reservation>(&budget);
  auto b = std::make_unique<Reservation>(&budget);
  a->HoldAtLeast(60);
  b->HoldAtLeast(30);
  // Each export, once grown, writes its file and gives everything back.
  auto growA = std::async(std::launch::async, [&] {
    a->HoldAtLeast(90);
    a.reset();
  });
  auto growB = std::async(std::launch::async, [&] {
    b->HoldAtLeast(60);
    b.reset();
  });
  EXPECT_EQ(growA.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(growB.wait_for(60s), std::future_status::ready);
}

}  // namespace
