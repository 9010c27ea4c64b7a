// The C boundary: whatever a call into the core throws, turned into a RAS_ERROR_* code and its
// line in a ras_error, so that nothing crosses into C (or into a host that takes codes).
#pragma once

#include <exception>
#include <new>

#include "core/error.h"
#include "forms/raster_form.h"
#include "rasterfilter/raster.h"

namespace raster_core {

// Fills in `error` (may be null) and answers `code`; allocates nothing.
int ReportError(ras_error* error, int code, int errorNumber, const char* line) noexcept;
// The code and line of what was thrown; call inside a catch block.
int ReportCurrentException(ras_error* error) noexcept;

// The form a RAS_FORM_* code names; an Error (Cause::Usage) for any other value.
RasterForm FormOfCode(ras_form form);

// Runs `call`, answering RAS_OK or the cause of what it threw.
template <class Call>
int GuardedCall(ras_error* error, Call&& call) noexcept {
  try {
    call();
  } catch (...) {
    return ReportCurrentException(error);
  }
  return ReportError(error, RAS_OK, 0, "");
}

}  // namespace raster_core
