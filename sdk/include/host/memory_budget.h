// The memory budget that an import filter asks before it takes memory for a picture.
#pragma once

#include <cstdint>

#include "host/component.h"

// Asked by an import filter before it takes memory for a picture. Slot order after the base:
// reserve.
class XMemoryBudget : public XInterface {
 public:
  static constexpr const char* kInterfaceName = "XMemoryBudget";

  // Told once, before any of it is taken, the most bytes that reading the picture will hold at
  // once. It may wait until that much memory is free. False refuses the picture: the filter then
  // takes none of it.
  virtual bool reserve(uint64_t bytes) noexcept = 0;

 protected:
  ~XMemoryBudget() = default;
};

// Host programs derive their memory budgets from this one.
using MemoryBudgetBase = CountedInterface<XMemoryBudget>;
