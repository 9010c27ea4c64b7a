// The status indicator through which a filter reports its progress.
#pragma once

#include <cstdint>

#include "host/component.h"

// Slot order after the base: start, end, setText, setValue.
class XStatusIndicator : public XInterface {
 public:
  static constexpr const char* kInterfaceName = "XStatusIndicator";

  virtual void start(rtl_uString* text, int32_t range) noexcept = 0;
  virtual void end() noexcept = 0;
  virtual void setText(rtl_uString* text) noexcept = 0;
  virtual void setValue(int32_t value) noexcept = 0;

 protected:
  ~XStatusIndicator() = default;
};

// Host programs derive their indicators from this one.
class StatusIndicatorBase : public CountedInterface<XStatusIndicator> {
 public:
  void setText(rtl_uString*) noexcept override {}
};
